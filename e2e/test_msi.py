"""The Windows Installer package under Wine's msiexec: install, upgrade while serving, repair,
uninstall while serving, a refused downgrade and a failed install's rollback. The packages are
built here from the x86_64 exe (this machine runs no 32-bit code); the package is the same as the
shipped one otherwise. Each step prints its time."""

import datetime
import os
import re
import shutil
import socket
import tempfile
import threading
import time
import unittest

from lib.case import PrefixTestCase
from lib.http_client import port_is_free, request
from lib.msi import UPGRADE_CODE, build_package, table
from lib.product import PORT, SERVICE_EXE, SERVICE_NAME
from lib.wait import wait_until

STOPPED, RUNNING = 1, 4
IMAGE = "qel-assistant-service.exe"
INSTALL_DIR = "C:\\Program Files (x86)\\qel-assistant"
EVENT_SOURCE_KEY = "HKLM\\SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\QELAssistantService"
SERVICE_KEY = "HKLM\\System\\CurrentControlSet\\Services\\" + SERVICE_NAME
UNINSTALL_KEYS = ["HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall",
                  "HKLM\\Software\\Wow6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall"]
# The registration's texts, as the install command writes them.
DISPLAY_NAME = "柯贝泽服务"
DESCRIPTION = "柯贝泽配套的本地探测服务，监听本机回环地址 127.0.0.1:38247，供网页端检测和唤起主应用。"
SERVICE_STARTED = "started by SCM, entering service mode"
# The service ends a stop, a request in flight included, within 8 s of the control.
STOP_BOUND_SECONDS = 8.0
# msiexec's exit codes as a Linux parent sees them (the low 8 bits).
SUCCESS, INSTALL_FAILURE, FUNCTION_FAILED = 0, 1603 & 0xFF, 1627 & 0xFF
# Where Windows keeps its build number, which the package's launch condition reads.
CURRENT_VERSION_KEY = "HKLM\\Software\\Microsoft\\Windows NT\\CurrentVersion"
# The step that sets the failure actions with sc.exe.
SET_FAILURE_ACTIONS = "Action start %s: QelSetFailureActions."


def report(what, seconds):
    print("\n  timing: msi %s %.2f s" % (what, seconds), flush=True)


def serves():
    try:
        return request("GET", "/ping", timeout=2).status == 200
    except OSError:
        return False


class InFlight:
    """A request whose head never ends, watched by a thread that notes when the server cuts it
    (a stop waits for such a request up to its graceful deadline, then closes it unanswered)."""

    def __init__(self):
        self.sock = socket.create_connection(("127.0.0.1", PORT), timeout=120)
        self.sock.sendall(b"GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\n")
        self.cut_at = None
        self.answer = None
        self.thread = threading.Thread(target=self._watch, daemon=True)
        self.thread.start()

    def _watch(self):
        try:
            self.answer = self.sock.recv(100)
        except OSError:
            self.answer = b""
        self.cut_at = time.monotonic()
        self.cut_wall = time.time()

    def close(self):
        self.sock.close()
        self.thread.join(5)


class MsiTestCase(PrefixTestCase):
    @classmethod
    def setUpClass(cls):
        cls.packages = tempfile.mkdtemp(prefix="qel-msi-wine-")
        cls.addClassCleanup(shutil.rmtree, cls.packages, ignore_errors=True)
        builds = {"current": {}, "later": {"version": "1.1.1.0"},
                  "failing": {"force_failure": True}}
        for name, options in builds.items():
            done = build_package(SERVICE_EXE, os.path.join(cls.packages, name + ".msi"), **options)
            assert done.returncode == 0, done.stdout + done.stderr
        cls.codes = {name: {r["Property"]: r["Value"] for r in
                            table(os.path.join(cls.packages, name + ".msi"), "Property")}["ProductCode"]
                     for name in builds}

    def setUp(self):
        super().setUp()
        pkg = self.prefix.host_path("C:\\pkg")
        os.makedirs(pkg, exist_ok=True)
        for name in ("current", "later", "failing"):
            shutil.copy(os.path.join(self.packages, name + ".msi"), pkg)
        self.installed_exe = self.prefix.host_path(INSTALL_DIR + "\\" + IMAGE)
        # A new prefix of Wine 8 says it is Windows 7, which the package refuses; Windows 10 as
        # winecfg sets it has a build the package accepts, in both registry views.
        self.assertEqual(self.prefix.run("winecfg", "/v", "win10").returncode, 0)
        self.assertGreaterEqual(int(self.windows_build("32")), 14393)
        self.assertEqual(self.windows_build("32"), self.windows_build("64"))

    def windows_build(self, view):
        """CurrentBuildNumber as the `view` ("32" or "64") registry view holds it, or None."""
        r = self.prefix.reg("query", CURRENT_VERSION_KEY, "/v", "CurrentBuildNumber",
                            "/reg:" + view)
        m = re.search(r"CurrentBuildNumber\s+REG_SZ\s+(\S+)", r.stdout.decode("utf-8", "replace"))
        return m.group(1) if m else None

    def set_windows_build(self, build):
        """Writes `build` as the build number in both registry views; None deletes it."""
        for view in ("32", "64"):
            if build is None:
                args = ["reg", "delete", CURRENT_VERSION_KEY, "/v", "CurrentBuildNumber", "/f"]
            else:
                args = ["reg", "add", CURRENT_VERSION_KEY, "/v", "CurrentBuildNumber",
                        "/t", "REG_SZ", "/d", build, "/f"]
            self.assertEqual(self.prefix.run(*args, "/reg:" + view).returncode, 0)
            self.assertEqual(self.windows_build(view), build)

    def assertFailureActionsStep(self, step, ran):
        """Whether msiexec's log of `step` shows the sc.exe step run, and go on. Only its run is
        seen here, not its effect: the step names the 32-bit sc.exe (SysWOW64 for a 32-bit
        package), which this 64-bit-only Wine cannot start; Wine keeps no failure actions
        either."""
        log = self.install_log(step)
        found = re.search(SET_FAILURE_ACTIONS % r"[0-9:]+", log) is not None
        self.assertEqual(found, ran, "QelSetFailureActions in the %s log" % step)
        if ran:
            self.assertRegex(log, r"Action ended [0-9:]+: QelSetFailureActions\. Return value 1\.")

    def msiexec(self, step, *args):
        """Runs msiexec quietly with a verbose log in C:\\; answers (exit code, start, end)."""
        log = self.prefix.host_path("C:\\%s.log" % step)
        started = time.monotonic()
        r = self.prefix.run("msiexec", *args, "/qn", "/l*v", "C:\\%s.log" % step, timeout=300)
        if r.returncode == 1 and not os.path.exists(log):
            # Exit code 1 without a log of its own: Wine never ran msiexec (as the prefix's
            # run_service_exe says of the exe, seen on a loaded machine). Tried once more.
            print("\n  wine exited 1 before msiexec ran (%s); starting it once more" % step,
                  flush=True)
            r = self.prefix.run("msiexec", *args, "/qn", "/l*v", "C:\\%s.log" % step, timeout=300)
        ended = time.monotonic()
        report(step, ended - started)
        return r.returncode, started, ended

    def in_flight(self):
        held = InFlight()
        self.addCleanup(held.close)
        return held

    def last_stop_requested(self):
        """Wall-clock time of the service's last "stop requested" log line (the log's time
        stamps are local time to the millisecond)."""
        lines = [line for line in self.prefix.log_text(service=True).splitlines()
                 if line.endswith("] service mode: stop requested")]
        self.assertTrue(lines, "the service never logged a stop request")
        stamp = datetime.datetime.strptime(lines[-1][1:24], "%Y-%m-%d %H:%M:%S.%f")
        return stamp.timestamp()

    def assertCutWhileRemoving(self, held, started, ended, step):
        """The request in flight was cut, unanswered, before msiexec returned, within the
        service's stop bound of its stop request."""
        self.assertIsNotNone(held.cut_at, "the request in flight was never cut")
        self.assertEqual(held.answer, b"")
        self.assertLessEqual(held.cut_at, ended)
        in_stop = held.cut_wall - self.last_stop_requested()
        report(step + ": msiexec start to the request in flight cut", held.cut_at - started)
        report(step + ": the service's stop request to the request in flight cut", in_stop)
        self.assertLess(in_stop, STOP_BOUND_SECONDS)

    def install_log_tail(self, step):
        """The end of a step's log for a failure message, or that there is none."""
        try:
            return self.install_log(step)[-3000:]
        except FileNotFoundError:
            return "msiexec wrote no log for %s" % step

    def install_log(self, step):
        with open(self.prefix.host_path("C:\\%s.log" % step), "rb") as f:
            raw = f.read()
        return raw.decode("utf-16") if raw.startswith(b"\xff\xfe") else raw.decode("utf-8", "replace")

    def reg_value(self, key, name):
        """A string or DWORD value (DWORDs as int), or None. Read through `reg export`, whose
        file keeps text that the console output would turn into question marks."""
        exported = self.prefix.host_path("C:\\reg-export.reg")
        if os.path.exists(exported):
            os.remove(exported)
        r = self.prefix.reg("export", key, "C:\\reg-export.reg", "/y")
        if r.returncode != 0 or not os.path.exists(exported):
            return None
        with open(exported, "rb") as f:
            raw = f.read()
        text = raw.decode("utf-16") if raw.startswith(b"\xff\xfe") else raw.decode("utf-8")
        for line in text.splitlines():
            m = re.match(r'^"(.*?)"=(?:"(.*)"|dword:([0-9a-fA-F]{8}))$', line)
            if m and m.group(1).lower() == name.lower():
                if m.group(3) is not None:
                    return int(m.group(3), 16)
                return m.group(2).replace('\\"', '"').replace("\\\\", "\\")
        return None

    def registered_products(self):
        """ProductCodes registered for uninstall with the package's display name."""
        found = set()
        for root in UNINSTALL_KEYS:
            r = self.prefix.reg("query", root)
            for line in r.stdout.decode("utf-8", "replace").splitlines():
                key = line.strip()
                if key.startswith("HKEY") and key.rstrip("\\") != root.replace("HKLM", "HKEY_LOCAL_MACHINE"):
                    if self.reg_value(key, "DisplayName") == "qel-assistant-service":
                        found.add(key.rsplit("\\", 1)[-1].upper())
        return found

    def copies_running(self):
        return [n for n in self.prefix.process_names() if n.lower() == IMAGE]

    def install_files(self):
        root = self.prefix.host_path(INSTALL_DIR)
        return sorted(os.listdir(root)) if os.path.isdir(root) else None

    def assertInstalledAndServing(self, product):
        self.assertEqual(self.prefix.wait_for_service_state(RUNNING, timeout=30).state, RUNNING)
        wait_until(serves, timeout=30, what="the service to serve")
        ping = request("GET", "/ping")
        self.assertEqual(ping.status, 200)
        self.assertEqual(self.registered_products(), {self.codes[product].upper()})
        self.assertEqual(self.install_files(), ["policy-definitions", IMAGE])
        self.assertEqual(self.reg_value(EVENT_SOURCE_KEY, "TypesSupported"), 7)
        self.assertEqual(len(self.copies_running()), 1)

    def assertNothingInstalled(self):
        self.assertIsNone(self.prefix.sc_query())
        self.assertEqual(self.registered_products(), set())
        self.assertIn(self.install_files(), (None, []))
        self.assertIsNone(self.reg_value(EVENT_SOURCE_KEY, "TypesSupported"))
        self.assertEqual(self.copies_running(), [])
        self.assertTrue(port_is_free())


class MsiRoundTripTest(MsiTestCase):
    def printWhatWineMadeOfThePermissionRows(self):
        """Prints what the first installed service found about its folder and exe (logged at its
        start, so before its stop request), and what msiexec's log says of the folders' permission
        rows. Windows applies them in CreateFolders; under Wine this is an observation only."""
        messages = self.prefix.log_messages(service=True)
        first_run = messages[:messages.index("service mode: stop requested")]
        findings = [m for m in first_run if "can be changed by" in m]
        print("\n  under Wine the installed service finds: %s"
              % (findings or "its folder and exe protected"), flush=True)
        mentions = [line for line in self.install_log("install").splitlines()
                    if "LockPermissions" in line or "CreateFolders" in line]
        print("  msiexec's log on CreateFolders and the permission rows: %s" % mentions, flush=True)
        # Wine keeps a file's security descriptor, once one is set, in this extended attribute.
        try:
            stored = "%d bytes" % len(os.getxattr(self.prefix.host_path(INSTALL_DIR), "user.wine.sd"))
        except OSError as e:
            stored = "none (%s)" % e.strerror
        print("  security descriptor Wine stored for the install folder: %s" % stored, flush=True)


    def test_install_upgrade_repair_uninstall_while_serving(self):
        # Install: the service registered as the install command registers it, and running.
        print("\n  Windows build the package reads under Wine: %s" % self.windows_build("32"),
              flush=True)
        code, *_ = self.msiexec("install", "/i", "C:\\pkg\\current.msi")
        self.assertEqual(code, SUCCESS, self.install_log("install")[-3000:])
        self.assertInstalledAndServing("current")
        self.assertFailureActionsStep("install", ran=True)
        image_path = self.reg_value(SERVICE_KEY, "ImagePath")
        self.assertEqual(self.reg_value(SERVICE_KEY, "DisplayName"), DISPLAY_NAME)
        self.assertEqual(self.reg_value(SERVICE_KEY, "Description"), DESCRIPTION)
        self.assertEqual(self.reg_value(SERVICE_KEY, "Start"), 2)
        self.assertEqual(self.reg_value(SERVICE_KEY, "Type"), 0x10)
        self.assertEqual(self.reg_value(SERVICE_KEY, "ErrorControl"), 1)
        self.assertEqual(self.reg_value(SERVICE_KEY, "ObjectName"), "LocalSystem")
        print("\n  service image path as written by msiexec: %s" % image_path, flush=True)
        self.assertEqual(image_path.strip('"').lower(), (INSTALL_DIR + "\\" + IMAGE).lower())
        first_written = os.stat(self.installed_exe).st_mtime_ns
        first_inode = os.stat(self.installed_exe).st_ino
        starts = self.prefix.log_messages(service=True).count(SERVICE_STARTED)

        # Upgrade to a later package while the service serves a request that is still arriving.
        held = self.in_flight()
        code, started, ended = self.msiexec("upgrade", "/i", "C:\\pkg\\later.msi")
        self.assertEqual(code, SUCCESS, self.install_log("upgrade")[-3000:])
        self.assertCutWhileRemoving(held, started, ended, "upgrade")
        self.assertInstalledAndServing("later")
        self.assertFailureActionsStep("upgrade", ran=True)
        # The file was replaced (a new file, not the old one left in place), and the service
        # running now was started from it after the old one had stopped.
        self.assertNotEqual(os.stat(self.installed_exe).st_ino, first_inode)
        self.assertGreaterEqual(os.stat(self.installed_exe).st_mtime_ns, first_written)
        self.assertEqual(self.prefix.log_messages(service=True).count(SERVICE_STARTED), starts + 1)
        self.printWhatWineMadeOfThePermissionRows()

        # Repair after the exe went missing: the file comes back and the service runs again.
        self.assertEqual(self.prefix.sc("stop", SERVICE_NAME).returncode, 0)
        self.prefix.wait_for_service_state(STOPPED, timeout=30)
        os.remove(self.installed_exe)
        # The repair as REINSTALL properties: Wine's msiexec does nothing for /f (exit code 1).
        code, *_ = self.msiexec("repair", "/i", "C:\\pkg\\later.msi", "REINSTALL=ALL",
                                "REINSTALLMODE=omus")
        self.assertEqual(code, SUCCESS, self.install_log("repair")[-3000:])
        self.assertTrue(os.path.exists(self.installed_exe))
        self.assertInstalledAndServing("later")
        self.assertFailureActionsStep("repair", ran=True)

        # Uninstall while a request is in flight: the service stops within its bound, and
        # everything the package put there is gone.
        held = self.in_flight()
        code, started, ended = self.msiexec("uninstall", "/x", "C:\\pkg\\later.msi")
        self.assertEqual(code, SUCCESS, self.install_log("uninstall")[-3000:])
        self.assertCutWhileRemoving(held, started, ended, "uninstall")
        self.assertNothingInstalled()
        self.assertFailureActionsStep("uninstall", ran=False)
        # The diagnostic log stays, on purpose: it records the removal itself.
        self.assertTrue(os.path.exists(self.prefix.log_path()))
        stop_log = [m for m in self.prefix.log_messages() if m.startswith("service %s" % SERVICE_NAME)]
        print("\n  stop command's log: %s" % stop_log[-2:], flush=True)
        # --stop waits up to 10 s and ends the process if it has not stopped by then; the
        # service's own bound must make that unnecessary.
        self.assertIn("service %s stopped" % SERVICE_NAME, stop_log)
        self.assertNotIn("service %s: not stopped in 10s, kill processes" % SERVICE_NAME, stop_log)


class MsiRefusalTest(MsiTestCase):
    def test_downgrade_is_refused_and_leaves_the_newer_version_serving(self):
        code, *_ = self.msiexec("install-later", "/i", "C:\\pkg\\later.msi")
        self.assertEqual(code, SUCCESS, self.install_log("install-later")[-3000:])
        self.assertInstalledAndServing("later")
        code, *_ = self.msiexec("downgrade", "/i", "C:\\pkg\\current.msi")
        self.assertEqual(code, INSTALL_FAILURE, self.install_log_tail("downgrade"))
        # Refused by the launch condition on the newer version found (its message is checked in
        # the package's tables: Wine's log leaves the text out).
        log = self.install_log("downgrade")
        self.assertIn("FOUND APPLICATION: {%s}" % self.codes["later"].strip("{}").upper(), log.upper())
        self.assertIn("LaunchConditions. Return value 0.", log)
        self.assertNotIn("InstallInitialize", log)
        self.assertInstalledAndServing("later")

    def test_windows_builds_before_1607_are_refused(self):
        # Refused while the build is older than 1607's or cannot be read; the first build the
        # exe's import rule holds on installs. Wine's log leaves the condition's message out (it
        # is checked in the package's tables).
        cases = [("10586", INSTALL_FAILURE), (None, INSTALL_FAILURE), ("14393", SUCCESS)]
        for build, expected in cases:
            with self.subTest(build=build):
                self.set_windows_build(build)
                step = "build-%s" % build
                code, *_ = self.msiexec(step, "/i", "C:\\pkg\\current.msi")
                self.assertEqual(code, expected, self.install_log(step)[-3000:])
                log = self.install_log(step)
                if expected == SUCCESS:
                    self.assertIn("Property(S): QELWINDOWSBUILD = %s" % build, log)
                    self.assertInstalledAndServing("current")
                else:
                    self.assertIn("LaunchConditions. Return value 0.", log)
                    self.assertNotIn("InstallInitialize", log)
                    self.assertNothingInstalled()

    def test_failed_install_rolls_back_to_nothing_installed(self):
        code, *_ = self.msiexec("failed-install", "/i", "C:\\pkg\\failing.msi")
        # Windows answers 1603 for a failed deferred step; Wine 1627.
        self.assertIn(code, (INSTALL_FAILURE, FUNCTION_FAILED))
        log = self.install_log("failed-install")
        # The service had started before the failing step; the rollback stopped it through the
        # exe (waiting), then removed it and its file.
        started = log.index("StartServices. Return value 1.")
        failed = log.index("Action start", log.index("QelForcedFailure"))
        self.assertLess(started, failed)
        self.assertIn("QelStopServiceRollback", log[failed:])
        wait_until(lambda: self.prefix.sc_query() is None, timeout=30, what="the service's removal")
        self.assertNothingInstalled()


if __name__ == "__main__":
    unittest.main()
