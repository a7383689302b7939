"""Checks of the i686 product under 32-bit Wine, run inside the i386 guest in one boot.

Runs in the guest's own Python, from the unpacked payload: the product exe, the i686 fixtures,
this file and the tree's e2e/lib as lib/, of which it imports only the modules that need nothing
beyond the standard library (the product's texts, the waits, the HTTP client, the prefix's
layout). Every check is reported on the console as it ends ("QEL-CHECK PASS|FAIL name (s):
reason") and all of them, with times and reasons, go to $QEL_RESULTS/results.json for the host.

Under full emulation every Wine process start costs seconds, so the checks share one prefix and
one standalone server, and run in an order where each builds on the state the previous one left.
Output of Wine programs always goes to files, never to pipes: Wine's background processes
(services.exe above all) inherit the standard handles of the program that started them and would
hold a pipe open for as long as they live.
"""

import json
import os
import re
import shutil
import subprocess
import sys
import time
import traceback

from lib import http_client, product
from lib.http_client import assert_cors, port_is_free, wait_for_port
from lib.prefix_layout import PrefixLayout, parse_sc_query
from lib.prefix_layout import wine_env as prefix_env
from lib.product import (PORT, RUNNING, SERVICE_NAME, STOPPED, USAGE, ping_body, query_component,
                         target_for)
from lib.wait import wait_until
from lib.windows_client import CLIENT, windows_get

PAYLOAD = os.path.dirname(os.path.abspath(__file__))
PREFIX = os.environ.get("QEL_PREFIX", "/opt/qel/prefix")
RESULTS = os.environ.get("QEL_RESULTS", "/results")
LAYOUT = PrefixLayout(PREFIX, os.path.join(PAYLOAD, "fixtures"))
DRIVE_C = LAYOUT.drive_c
APP_DIR = os.path.join(DRIVE_C, "qel")
EXE_WIN = "C:\\qel\\qel-assistant-service.exe"
# One Wine program start in the guest takes 5 to 45 s; a loaded host makes it slower still.
PROGRAM_SECONDS = 240
# An answer takes up to seconds under emulation.
REQUEST_SECONDS = 60
# Every poll takes emulated CPU from the Wine processes it waits for: twice a second at most.
POLL_SECONDS = 0.5
LOG_LINE = re.compile(r"^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] \S")
LISTENING = "listening on 127.0.0.1:%d" % PORT
RECORDER_WIN = "C:\\qel\\recorder.exe"
SCHEME_REG = r"""Windows Registry Editor Version 5.00

[HKEY_LOCAL_MACHINE\Software\Classes\qel-assistant]
"URL Protocol"=""

[HKEY_LOCAL_MACHINE\Software\Classes\qel-assistant\shell\open\command]
@="\"C:\\qel\\recorder.exe\" \"%1\""
"""
# Wine's service manager gives a starting service this long (milliseconds, a string value) to
# connect to it, and ends the process otherwise. Its own default is 10 s; under emulation the
# product takes 5 to 10 s from process creation to its dispatcher on a quiet host and much longer
# on a loaded one, so with the default the start is a race.
SERVICE_PIPE_TIMEOUT_MS = "300000"


class CheckFailed(AssertionError):
    """A check's expectation not met; the shared helpers raise AssertionError, which counts the
    same."""


def expect(condition, reason):
    if not condition:
        raise CheckFailed(reason)


def expect_equal(actual, expected, what):
    if actual != expected:
        raise CheckFailed("%s: expected %r, got %r" % (what, expected, actual))


def uptime():
    with open("/proc/uptime") as f:
        return float(f.read().split()[0])


# ---- Wine ----

def wine_env():
    return prefix_env(PREFIX)


def wineserver():
    for candidate in ["/usr/lib/wine/wineserver32", "/usr/lib/wine/wineserver",
                      shutil.which("wineserver") or ""]:
        if candidate and os.path.exists(candidate):
            return candidate
    raise CheckFailed("no wineserver found")


class Outcome:
    def __init__(self, code, stdout, stderr):
        self.code, self.stdout, self.stderr = code, stdout, stderr

    def __repr__(self):
        return "exit %r, stdout %r, stderr %r" % (self.code, self.stdout[:300], self.stderr[:300])


_runs = [0]


def run_wine(*args, timeout=PROGRAM_SECONDS):
    """Runs a Windows program to completion, its output through files; answers an Outcome."""
    _runs[0] += 1
    base = os.path.join(RESULTS, "runs", "%02d" % _runs[0])
    os.makedirs(os.path.dirname(base), exist_ok=True)
    with open(base + ".cmd", "w") as f:
        f.write(" ".join(args) + "\n")
    started = time.monotonic()
    with open(base + ".out", "wb") as out, open(base + ".err", "wb") as err:
        try:
            code = subprocess.run(["wine"] + list(args), env=wine_env(), stdin=subprocess.DEVNULL,
                                  stdout=out, stderr=err, timeout=timeout).returncode
        except subprocess.TimeoutExpired:
            raise CheckFailed("%s did not end within %d s" % (" ".join(args), timeout))
    with open(base + ".cmd", "a") as f:
        f.write("exit %d after %.1f s, ended at uptime %.1f s\n"
                % (code, time.monotonic() - started, uptime()))
    with open(base + ".out", "rb") as out, open(base + ".err", "rb") as err:
        return Outcome(code, out.read(), err.read())


def run_completed(*args, timeout=PROGRAM_SECONDS):
    """run_wine, answered as a CompletedProcess."""
    r = run_wine(*args, timeout=timeout)
    return subprocess.CompletedProcess(args, r.code, r.stdout, r.stderr)


def spawn_wine(*args, name):
    """Starts a Windows program that keeps running; its output goes to files under results."""
    os.makedirs(os.path.join(RESULTS, "runs"), exist_ok=True)
    out = open(os.path.join(RESULTS, "runs", name + ".out"), "wb")
    err = open(os.path.join(RESULTS, "runs", name + ".err"), "wb")
    try:
        return subprocess.Popen(["wine"] + list(args), env=wine_env(), stdin=subprocess.DEVNULL,
                                stdout=out, stderr=err)
    finally:
        out.close()
        err.close()


host_path = LAYOUT.host_path
install_fixture = LAYOUT.install_fixture
log_path = LAYOUT.log_path
log_bytes = LAYOUT.log_bytes
log_messages = LAYOUT.log_messages


def set_service_pipe_timeout():
    """Writes the service manager's connect time-out into the prefix's machine registry file.

    Wine's services.exe reads it once, when it starts, so it goes in before any Wine process."""
    path = os.path.join(PREFIX, "system.reg")
    with open(path, encoding="utf-8") as f:
        lines = f.read().split("\n")
    header = "[System\\\\CurrentControlSet\\\\Control]"
    value = '"ServicesPipeTimeout"="%s"' % SERVICE_PIPE_TIMEOUT_MS
    lines = [line for line in lines if not line.startswith('"ServicesPipeTimeout"=')]
    for i, line in enumerate(lines):
        if line.split(" ")[0] == header:
            at = i + 1
            while at < len(lines) and lines[at].startswith("#"):
                at += 1
            lines.insert(at, value)
            break
    else:
        lines += ["", header, value]
    with open(path, "w", encoding="utf-8") as f:
        f.write("\n".join(lines))


# ---- HTTP ----

def request(method, path, timeout=REQUEST_SECONDS):
    return http_client.request(method, path, timeout=timeout)


# ---- the checks, in order ----

class Suite:
    def __init__(self):
        self.results = []
        self.standalone = None
        self.server = wineserver()

    def check(self, name, function):
        started = time.monotonic()
        try:
            function()
            passed, reason = True, ""
        except AssertionError as e:
            passed, reason = False, str(e)
        except Exception as e:  # a fault in the check itself still ends as a result
            passed, reason = False, "%s: %s" % (type(e).__name__, e)
            traceback.print_exc()
        seconds = time.monotonic() - started
        self.results.append({"name": name, "passed": passed, "reason": reason,
                             "seconds": round(seconds, 1)})
        print("QEL-CHECK %s %s (%.1f s)%s" % ("PASS" if passed else "FAIL", name, seconds,
                                              ": " + reason if reason else ""), flush=True)

    # -- set-up --
    def prepare(self):
        set_service_pipe_timeout()
        os.makedirs(APP_DIR, exist_ok=True)
        shutil.copy(os.path.join(PAYLOAD, "qel-assistant-service.exe"), APP_DIR)
        install_fixture("recorder.exe", RECORDER_WIN)
        install_fixture("http_get.exe", CLIENT)
        with open(host_path("C:\\qel\\scheme.reg"), "w", encoding="utf-8", newline="\r\n") as f:
            f.write(SCHEME_REG)
        # A persistent server: without it Wine's server, and every service with it, quits a
        # moment after the last ordinary program ends (the service is gone as soon as `sc start`
        # returns), and every later program pays for a whole new Wine start, minutes here.
        code = subprocess.run([self.server, "-p"], env=wine_env(), timeout=60).returncode
        expect_equal(code, 0, "wineserver -p")
        # The first program starts Wine's own background processes (services.exe and friends).
        r = run_wine("cmd", "/c", "exit")
        expect_equal(r.code, 0, "the first Wine program")

    # -- command words --
    def unknown_word(self):
        r = run_wine(host_path(EXE_WIN), "--bogus")
        expect_equal(r.code, 2, "exit code")
        expect_equal(r.stderr, USAGE, "standard error")
        expect_equal(r.stdout, b"", "standard output")
        expect_equal(log_messages(), [], "log lines")

    def status_not_installed(self):
        r = run_wine(host_path(EXE_WIN), "--status")
        expect_equal((r.code, r.stdout, r.stderr), (0, b"not installed\n", b""), "outcome")
        expect_equal(log_messages(), ["service %s: not installed" % SERVICE_NAME], "log lines")

    # -- standalone server --
    def standalone_starts(self):
        before = len(log_messages())
        started = time.monotonic()
        self.standalone = spawn_wine(host_path(EXE_WIN), name="standalone")
        wait_for_port(timeout=PROGRAM_SECONDS, proc=self.standalone, interval=POLL_SECONDS)
        expect(self.standalone.poll() is None,
               "the standalone server exited with %r" % self.standalone.poll())
        print("standalone answering after %.1f s" % (time.monotonic() - started), flush=True)
        messages = wait_until(lambda: len(log_messages()) >= before + 2 and log_messages(),
                              timeout=30, interval=POLL_SECONDS, what="two log lines")
        expect_equal(messages[before:before + 2],
                     ["standalone mode (spawned by app or user)", LISTENING], "log lines")

    def options_preflight(self):
        for path in ["/ping", "/launch"]:
            r = request("OPTIONS", path)
            expect_equal(r.status, 204, "OPTIONS %s status" % path)
            expect_equal(r.body, b"", "OPTIONS %s body" % path)
            assert_cors(r)

    def ping_not_installed(self):
        r = request("GET", "/ping")
        expect_equal((r.status, r.body), (200, ping_body(False, "", False)), "answer")
        expect_equal(r.headers.get("Content-Type"), "application/json; charset=utf-8",
                     "Content-Type")
        assert_cors(r)

    def ping_installed_versions(self):
        # The version comes out of each file's own resource, read by the 32-bit product.
        for fixture, version in [("versioned.exe", "3.2.1.0"), ("versioned2.exe", "4.0.2.7"),
                                 ("unversioned.exe", ""), ("versioned.exe", "3.2.1.0")]:
            install_fixture(fixture, "C:\\qel\\qel-assistant.exe")
            r = request("GET", "/ping")
            expect_equal((r.status, r.body), (200, ping_body(True, version, False)),
                         "answer with " + fixture)

    def main_app_running(self):
        install_fixture("stayalive.exe", "C:\\elsewhere\\qel-assistant.exe")
        app = spawn_wine("C:\\elsewhere\\qel-assistant.exe", name="stayalive")
        try:
            running = ping_body(True, "3.2.1.0", True)
            wait_until(lambda: request("GET", "/ping").body == running, timeout=PROGRAM_SECONDS,
                       interval=1, what="mainAppRunning true")
        finally:
            app.kill()
            app.wait(timeout=60)
        idle = ping_body(True, "3.2.1.0", False)
        wait_until(lambda: request("GET", "/ping").body == idle, timeout=60, interval=1,
                   what="mainAppRunning false")

    def recorded_urls(self):
        """The URL argument of every command line the recorder wrote."""
        return product.recorded_urls(host_path("C:\\qel\\recorder.log"), RECORDER_WIN)

    def launch_hands_over_url(self):
        r = run_wine("regedit", "/S", "C:\\qel\\scheme.reg")
        expect_equal(r.code, 0, "regedit import")
        address = "https://a.example/ü/日本 x?q=é&z=~"
        # From a Windows program in the guest: a launch acts only for a caller the service found,
        # and this check's own client is no Windows process.
        r, _ = windows_get(run_completed, "/launch?url=" + query_component(address),
                           timeout=PROGRAM_SECONDS)
        expect_equal((r.status, r.body), (200, b'{"ok":true}\n'), "answer")
        assert_cors(r)
        urls = wait_until(self.recorded_urls, timeout=PROGRAM_SECONDS, interval=POLL_SECONDS,
                          what="the recorder's line")
        expect_equal(urls, [target_for(address)],
                     "recorded URLs")

    def launch_refused(self):
        before = self.recorded_urls()
        for address in ["javascript:alert(1)", "file:///C:/Windows/win.ini"]:
            r = request("GET", "/launch?url=" + query_component(address))
            expect_equal((r.status, r.body), (400, b"invalid url: only http/https allowed\n"),
                         "answer for " + address)
            assert_cors(r)
        # A launch takes a few seconds here; anything a refusal had started would show by now.
        time.sleep(15)
        expect_equal(self.recorded_urls(), before, "recorded URLs")

    def second_instance(self):
        before = len(log_messages())
        r = run_wine(host_path(EXE_WIN))
        expect_equal(r.code, 1, "exit code")
        failures = [m for m in log_messages()[before:]
                    if m.startswith("standalone listen 127.0.0.1:%d failed: " % PORT)]
        expect(len(failures) == 1 and failures[0].endswith("(maybe another instance is running)"),
               "log lines %r" % log_messages()[before:])
        expect(self.standalone.poll() is None, "the first instance ended")
        expect_equal(request("OPTIONS", "/ping").status, 204, "the first instance's answer")

    def standalone_ends(self):
        self.standalone.kill()
        self.standalone.wait(timeout=60)
        wait_until(port_is_free, timeout=60, interval=POLL_SECONDS, what="the port to be released")

    # -- service mode --
    def sc(self, *args):
        return run_wine("sc", *args)

    def service_state(self):
        """(state, Win32 exit code) as `sc query` shows them, or None."""
        r = self.sc("query", SERVICE_NAME)
        return parse_sc_query(r.stdout) if r.code == 0 else None

    def service_runs_and_answers(self):
        r = self.sc("create", SERVICE_NAME, "binpath=", EXE_WIN)
        expect_equal(r.code, 0, "sc create (%r)" % r)
        started = time.monotonic()
        r = self.sc("start", SERVICE_NAME)
        expect_equal(r.code, 0, "sc start (%r)" % r)
        wait_until(lambda: (self.service_state() or (0,))[0] == RUNNING, timeout=PROGRAM_SECONDS,
                   interval=2, what="state RUNNING")
        wait_for_port(timeout=PROGRAM_SECONDS, interval=POLL_SECONDS)
        print("service answering after %.1f s" % (time.monotonic() - started), flush=True)
        r = request("GET", "/ping")
        expect_equal((r.status, r.body), (200, ping_body(True, "3.2.1.0", False)), "answer")
        messages = log_messages(service=True)
        expect(messages[:1] == ["started by SCM, entering service mode"]
               and "service mode: running" in messages, "service log lines %r" % messages)
        r = run_wine(host_path(EXE_WIN), "--status")
        expect_equal((r.code, r.stdout), (0, b"state=4\n"), "--status while running")

    def service_stops_with_exit_code_0(self):
        r = self.sc("stop", SERVICE_NAME)
        expect_equal(r.code, 0, "sc stop (%r)" % r)
        state = wait_until(lambda: (lambda s: s if s and s[0] == STOPPED else None)(
            self.service_state()), timeout=120, interval=2, what="state STOPPED")
        expect_equal(state, (STOPPED, 0), "state and Win32 exit code")
        wait_until(port_is_free, timeout=60, interval=POLL_SECONDS, what="the port to be released")
        expect_equal(log_messages(service=True)[-1], "service mode: stop requested",
                     "last service log line")

    def log_format(self):
        for service in (False, True):
            data = log_bytes(service)
            expect(data, "no log at " + log_path(service))
            expect(b"\r" not in data, "carriage return in the log")
            expect(data.endswith(b"\n"), "the log does not end with a line feed")
            for line in data.decode("utf-8").split("\n")[:-1]:
                expect(LOG_LINE.match(line), "log line %r" % line)

    def run(self):
        print("QEL-BOOTED %.1f" % uptime(), flush=True)
        self.check("Wine ready in the guest", self.prepare)
        self.check("unknown word: usage on standard error, exit 2", self.unknown_word)
        self.check("--status before install: not installed", self.status_not_installed)
        self.check("standalone start: serves and logs its mode", self.standalone_starts)
        self.check("OPTIONS: 204 with the three CORS headers", self.options_preflight)
        self.check("GET /ping: not installed", self.ping_not_installed)
        self.check("GET /ping: installed, version from each file's resource",
                   self.ping_installed_versions)
        self.check("GET /ping: mainAppRunning follows the stay-alive fixture", self.main_app_running)
        self.check("GET /launch: the encoded URL reaches the recorder", self.launch_hands_over_url)
        self.check("GET /launch: refused addresses answer 400, start nothing", self.launch_refused)
        self.check("second instance: exit 1 and the listen failure line", self.second_instance)
        self.check("standalone end: the port is released", self.standalone_ends)
        self.check("service: sc create + sc start, running and answering",
                   self.service_runs_and_answers)
        self.check("service: sc stop, STOPPED with exit code 0", self.service_stops_with_exit_code_0)
        self.check("log format: time-stamped UTF-8 lines, LF only", self.log_format)
        import guest_msi  # the Windows Installer package's checks, last: they need the prefix
        guest_msi.add_checks(self, sys.modules[__name__])

    def finish(self):
        if self.standalone and self.standalone.poll() is None:
            self.standalone.kill()
        subprocess.run([self.server, "-k"], env=wine_env(), timeout=60)
        for service in (False, True):
            if os.path.exists(log_path(service)):
                shutil.copy(log_path(service), os.path.join(
                    RESULTS, "service.log" if service else "standalone.log"))
        with open(os.path.join(RESULTS, "results.json"), "w", encoding="utf-8") as f:
            json.dump({"booted_seconds": BOOTED, "checks": self.results}, f, ensure_ascii=False,
                      indent=1)


BOOTED = uptime()

if __name__ == "__main__":
    os.makedirs(RESULTS, exist_ok=True)
    suite = Suite()
    try:
        suite.run()
    finally:
        suite.finish()
    failed = sum(1 for r in suite.results if not r["passed"])
    print("QEL-GUEST-DONE %d passed, %d failed" % (len(suite.results) - failed, failed), flush=True)
    sys.exit(1 if failed else 0)
