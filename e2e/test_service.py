"""Service mode under Wine's service manager: start, serving, session launch, stop, shared port."""

import json
import re
import time

from lib.case import PrefixTestCase
from lib.http_client import port_is_free, request
from lib.product import PORT, RUNNING, SERVICE_NAME, STOPPED
from lib.wait import wait_until

# The service shuts its server down within 8 s; the rest is room for Wine's service manager.
STOP_BOUND_SECONDS = 8 + 4
# Outside the service manager the process must go standalone at once, not after the dispatcher's
# own ~10 s connection time-out.
STANDALONE_START_BOUND_SECONDS = 5
LISTEN = "127.0.0.1:%d" % PORT
# The service's finding, once it runs, that others than the system's accounts can change its exe,
# its folder or a folder above. In a Wine prefix that is always so (the Unix user's Windows account
# owns C:\ and C:\qel and may write there), so the tests below compare the other lines without it,
# and ServiceModeTest checks it itself.
UNPROTECTED_LINE = re.compile(r"^service mode: (.*) can be changed by (.*), not only by SYSTEM, "
                              r"Administrators or TrustedInstaller$")


class ServiceTestCase(PrefixTestCase):
    def stop_service_and_time_it(self):
        started = time.monotonic()
        self.prefix.sc("stop", SERVICE_NAME)
        stopped = self.prefix.wait_for_service_state(STOPPED, timeout=30)
        return stopped, time.monotonic() - started

    def service_messages(self):
        return [m for m in self.prefix.log_messages(service=True) if not UNPROTECTED_LINE.match(m)]


class ServiceModeTest(ServiceTestCase):
    def test_scm_start_serves_launches_in_session_and_stops_with_exit_code_0(self):
        self.prefix.install_fixture("versioned.exe", "C:\\qel\\qel-assistant.exe")
        self.prefix.start_service()
        wait_until(lambda: "service mode: running" in self.service_messages(),
                   what="the service's running line")

        ping = request("GET", "/ping")
        self.assertEqual(ping.status, 200)
        self.assertEqual(json.loads(ping.text),
                         {"ok": True, "installed": True, "version": "3.2.1.0",
                          "mainAppRunning": False})
        # The client is a Linux process Wine names no owner for, and Wine lists no user
        # sessions: the service cannot tell who asks, so it launches for nobody.
        launch = request("GET", "/launch")
        self.assertEqual((launch.status, launch.body),
                         (403, b"launch refused: the caller could not be identified\n"))
        self.assertCors(launch)

        stopped, seconds = self.stop_service_and_time_it()
        self.assertEqual(stopped.win32_exit_code, 0)
        self.assertLess(seconds, STOP_BOUND_SECONDS)
        wait_until(port_is_free, timeout=10, what="the port to be released")

        # The drive's root, the exe's folder and the exe are owned by the prefix's user: each is
        # reported, from the root down, and the service served all the same.
        found = [UNPROTECTED_LINE.match(m) for m in self.prefix.log_messages(service=True)]
        folder = self.prefix.exe_win.rsplit("\\", 1)[0]
        self.assertEqual([m.group(1) for m in found if m],
                         [folder.split("\\", 1)[0] + "\\", folder, self.prefix.exe_win])
        for m in filter(None, found):
            self.assertRegex(m.group(2), r"^S-1-5-21-[0-9-]+$")

        messages = self.service_messages()
        self.assertEqual(messages[0], "started by SCM, entering service mode", messages)
        # This test's client is a Linux process, whose end of a connection Wine reports without an
        # owner: each routed request is served as before, with one line saying so.
        lookups = [m for m in messages if m.startswith("caller lookup failed: ")]
        self.assertEqual(len(lookups), 2, messages)  # one per connection
        for line in lookups:
            self.assertTrue(line.endswith(": owning process unknown"), line)
        # The serving thread logs its own line after reporting the bind, so it may land on either
        # side of Execute's lines; it always precedes the stop (a request was answered).
        self.assertEqual([m for m in messages if m != "listening on " + LISTEN and m not in lookups],
                         ["started by SCM, entering service mode",
                          "service mode: listening on " + LISTEN,
                          "service mode: running",
                          "service mode: stop requested"], messages)
        self.assertEqual(messages.count("listening on " + LISTEN), 1, messages)
        self.assertLess(messages.index("listening on " + LISTEN),
                        messages.index("service mode: stop requested"))
        self.assertLogLineFormat(self.prefix.log_text(service=True))
        # Nothing ran outside the service manager.
        self.assertEqual(self.prefix.log_messages(), [])


class SharedPortTest(ServiceTestCase):
    def test_service_idles_beside_a_standalone_copy_that_holds_the_port(self):
        started = time.monotonic()
        standalone = self.prefix.start_standalone()
        standalone_start_seconds = time.monotonic() - started
        self.assertLess(standalone_start_seconds, STANDALONE_START_BOUND_SECONDS,
                        "a standalone start waited for the service dispatcher")
        wait_until(lambda: self.prefix.log_messages()[:2] == [
            "standalone mode (spawned by app or user)", "listening on " + LISTEN],
            what="the standalone start lines")

        self.prefix.start_service()
        messages = wait_until(lambda: "service mode: running" in self.service_messages() and
                              self.service_messages(), what="the service's running line")
        self.assertEqual(messages, ["started by SCM, entering service mode",
                                    "service mode: port %s in use, another instance is serving"
                                    % LISTEN,
                                    "service mode: running"])
        self.assertEqual(self.prefix.sc_query().state, RUNNING)

        stopped, seconds = self.stop_service_and_time_it()
        self.assertEqual(stopped.win32_exit_code, 0)
        self.assertLess(seconds, STOP_BOUND_SECONDS)
        self.assertEqual(self.service_messages()[-1], "service mode: stop requested")

        # The standalone copy was never disturbed and still answers.
        self.assertIsNone(standalone.poll())
        self.assertEqual(request("GET", "/ping").status, 200)
        self.assertNotIn("standalone listen", self.prefix.log_text())

    def test_service_takes_the_port_over_once_the_standalone_copy_ends(self):
        standalone = self.prefix.start_standalone()
        self.prefix.start_service()
        wait_until(lambda: "service mode: running" in self.service_messages(),
                   what="the service's running line")
        self.assertEqual(self.service_messages()[1],
                         "service mode: port %s in use, another instance is serving" % LISTEN)

        standalone.kill()
        standalone.wait(timeout=10)
        ended = time.monotonic()
        # The service tries again every 3 s: it serves within 10 s of the port coming free.
        wait_until(lambda: "service mode: listening on " + LISTEN in self.service_messages(),
                   timeout=10, what="the service to take the port over")
        ping = request("GET", "/ping")
        self.assertEqual(ping.status, 200)
        self.assertLess(time.monotonic() - ended, 10)
        self.assertEqual(self.prefix.sc_query().state, RUNNING)

        stopped, seconds = self.stop_service_and_time_it()
        self.assertEqual(stopped.win32_exit_code, 0)
        self.assertLess(seconds, STOP_BOUND_SECONDS)
