"""Checks of the shipped Windows Installer package in the i386 guest: the i686 package installs
silently, the service it registers answers /ping, and its removal leaves nothing behind.

Runs after the other guest checks, in their prefix: guest_checks.py calls add_checks once its
own checks are done and hands over its own module for the shared helpers (it runs as __main__,
so importing it here would make a second copy with its own CheckFailed). Those checks leave a
service of the same name registered with `sc create`; the first check here removes it, as an
administrator would before deploying the package.
"""

import os
import time

from lib.http_client import port_is_free
from lib.product import PORT, SERVICE_NAME

g = None  # the guest_checks module, set by add_checks

PACKAGE = "qel-assistant-service.msi"
PACKAGE_WIN = "C:\\pkg\\" + PACKAGE
INSTALLED_EXE = "C:\\Program Files\\qel-assistant\\qel-assistant-service.exe"
IMAGE = "qel-assistant-service.exe"
CURRENT_VERSION_KEY = "HKLM\\Software\\Microsoft\\Windows NT\\CurrentVersion"
# The package refuses Windows builds before Windows 10 1607's.
MINIMUM_BUILD = 14393


def msiexec(step, *args):
    """Runs msiexec silently with a verbose log; answers (exit code, seconds)."""
    started = time.monotonic()
    r = g.run_wine("msiexec", *args, "/qn", "/l*v", "C:\\pkg\\%s.log" % step,
                   timeout=2 * g.PROGRAM_SECONDS)
    seconds = time.monotonic() - started
    print("msi %s: exit %d after %.1f s" % (step, r.code, seconds), flush=True)
    return r.code, seconds


def windows_build():
    """The CurrentBuildNumber the package reads, or None."""
    r = g.run_wine("reg", "query", CURRENT_VERSION_KEY, "/v", "CurrentBuildNumber")
    for line in r.stdout.decode("utf-8", "replace").splitlines():
        parts = line.split()
        if len(parts) == 3 and parts[0] == "CurrentBuildNumber":
            return parts[2]
    return None


def log_text(step):
    """msiexec's log of `step`; "(no log)" when it wrote none."""
    try:
        with open(g.host_path("C:\\pkg\\%s.log" % step), "rb") as f:
            raw = f.read()
    except FileNotFoundError:
        return "(no log)"
    return raw.decode("utf-16") if raw.startswith(b"\xff\xfe") else raw.decode("utf-8", "replace")


def log_tail(step):
    return log_text(step)[-1500:]


class MsiChecks:
    def __init__(self, suite):
        self.suite = suite

    def service_state(self):
        state = self.suite.service_state()
        return state[0] if state else None

    def prepare(self):
        os.makedirs(g.host_path("C:\\pkg"), exist_ok=True)
        with open(os.path.join(g.PAYLOAD, PACKAGE), "rb") as src, \
                open(g.host_path(PACKAGE_WIN), "wb") as dst:
            dst.write(src.read())
        if self.service_state() is not None:
            r = self.suite.sc("delete", SERVICE_NAME)
            g.expect_equal(r.code, 0, "sc delete of the earlier checks' service (%r)" % r)
            g.wait_until(lambda: self.service_state() is None, g.PROGRAM_SECONDS,
                         what="the earlier service to go", interval=2)
        g.expect(port_is_free(), "something still listens on %d" % PORT)

    def refuses_an_old_windows_build(self):
        # Wine 8's new prefix says it is Windows 7 (build 7601): the package refuses it and
        # installs nothing. Then the prefix says Windows 10, which the package accepts.
        build = windows_build()
        g.expect(build is not None and int(build) < MINIMUM_BUILD, "the prefix's build %r" % build)
        code, _ = msiexec("old-build", "/i", PACKAGE_WIN)
        g.expect(code != 0, "msiexec /i on build %s exit code %d" % (build, code))
        g.expect("QELWINDOWSBUILD = %s" % build in log_text("old-build"),
                 "the build read (log: %s)" % log_tail("old-build"))
        g.expect(not os.path.exists(g.host_path(INSTALLED_EXE)), INSTALLED_EXE + " installed")
        g.expect_equal(self.service_state(), None, "service state after the refusal")
        r = g.run_wine("winecfg", "/v", "win10")
        g.expect_equal(r.code, 0, "winecfg /v win10 (%r)" % r)
        build = windows_build()
        g.expect(build is not None and int(build) >= MINIMUM_BUILD, "Windows 10's build %r" % build)

    def installs_and_answers(self):
        code, _ = msiexec("install", "/i", PACKAGE_WIN)
        g.expect_equal(code, 0, "msiexec /i exit code (log: %s)" % log_tail("install"))
        g.expect(os.path.exists(g.host_path(INSTALLED_EXE)), "no " + INSTALLED_EXE)
        g.wait_until(lambda: self.service_state() == g.RUNNING, g.PROGRAM_SECONDS,
                     what="state RUNNING", interval=2)
        g.wait_for_port(timeout=g.PROGRAM_SECONDS, interval=g.POLL_SECONDS)
        r = g.request("GET", "/ping")
        g.expect_equal(r.status, 200, "GET /ping status")
        g.expect(b'"ok":true' in r.body, "GET /ping body %r" % r.body)
        # The failure actions' sc.exe step ran and went on; Wine keeps no failure actions, so
        # what its sc answers is only printed.
        g.expect("Action ended" in log_text("install") and
                 "QelSetFailureActions. Return value 1." in log_text("install"),
                 "the failure actions' step in the install log")
        r = g.run_wine("sc", "failure", SERVICE_NAME, "reset=", "86400", "actions=",
                       "restart/30000/restart/120000/restart/60000")
        print("msi: Wine's sc failure exits %d" % r.code, flush=True)

    def uninstalls_clean(self):
        code, _ = msiexec("uninstall", "/x", PACKAGE_WIN)
        g.expect_equal(code, 0, "msiexec /x exit code (log: %s)" % log_tail("uninstall"))
        g.wait_until(lambda: self.service_state() is None, g.PROGRAM_SECONDS,
                     what="the service to go", interval=2)
        g.expect(not os.path.exists(g.host_path(INSTALLED_EXE)), INSTALLED_EXE + " left behind")
        folder = os.path.dirname(g.host_path(INSTALLED_EXE))
        left = os.listdir(folder) if os.path.isdir(folder) else []
        g.expect_equal(left, [], "files left in the install folder")
        g.wait_until(port_is_free, 60, what="the port to be released", interval=g.POLL_SECONDS)
        r = g.run_wine("wmic", "process", "get", "name")
        raw = r.stdout
        text = raw.decode("utf-16") if raw.startswith(b"\xff\xfe") else raw.decode("utf-8", "replace")
        running = [line.strip() for line in text.splitlines() if line.strip().lower() == IMAGE]
        g.expect_equal(running, [], "copies of the service still running")


def add_checks(suite, guest_checks):
    global g
    g = guest_checks
    if not os.path.exists(os.path.join(g.PAYLOAD, PACKAGE)):
        def missing():
            raise g.CheckFailed("no %s in the payload" % PACKAGE)
        suite.check("msi: the package is in the payload", missing)
        return
    checks = MsiChecks(suite)
    suite.check("msi: the earlier service removed, the package in place", checks.prepare)
    suite.check("msi: a Windows build before 1607's is refused", checks.refuses_an_old_windows_build)
    suite.check("msi: msiexec /i /qn installs, the service answers /ping", checks.installs_and_answers)
    suite.check("msi: msiexec /x /qn removes service, files, process and port",
                checks.uninstalls_clean)
