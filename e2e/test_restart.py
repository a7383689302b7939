"""Restarts while browsers still hold connections, and the bound on a service stop, under Wine.

Windows keeps a port bound with exclusive address use from being bound again until the
connections accepted on the old socket have ended; the listener binds plainly so that a quick
restart serves at once. Wine does not model that rule (a rebind succeeds either way), so these
tests pin down what Wine can show: a second instance is still refused with 10048, and a new
instance serves within a bound while the old one's connections are still held by the client.
"""

import socket
import threading
import time

from lib.case import PrefixTestCase
from lib.http_client import request
from lib.product import PORT, RUNNING, SERVICE_NAME, STOPPED
from lib.wait import wait_until

LISTEN = "127.0.0.1:%d" % PORT
# A new instance must answer this soon after the old one was ended.
RESTART_BOUND_SECONDS = 2.0
# From the stop control to the stopped status, a request still in flight included.
STOP_BOUND_SECONDS = 8.0
# The graceful part of the stop leaves room in those 8 s for the unwinding and the last status.
GRACEFUL_BOUND_SECONDS = 7.0
PING = b"GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"


def report(what, seconds):
    print("\n  timing: %s %.2f s" % (what, seconds), flush=True)


class HeldConnections:
    """Client connections that stay open across a restart: idle keep-alive connections that each
    had one answer, and one that the client half-closed after its answer."""

    def __init__(self, idle=3):
        self.sockets = []
        for _ in range(idle + 1):
            s = socket.create_connection(("127.0.0.1", PORT), timeout=10)
            s.sendall(PING)
            answer = s.recv(65536)
            assert answer.startswith(b"HTTP/1.1 200"), answer[:60]
            self.sockets.append(s)
        self.sockets[-1].shutdown(socket.SHUT_WR)

    def close(self):
        for s in self.sockets:
            s.close()


def serves():
    try:
        return request("GET", "/ping", timeout=2).status == 200
    except OSError:
        return False


class Restart:
    """Times a new instance from its launch, and from its first log line, to its first answer.

    The launch of a Wine process alone takes from a tenth of a second to several seconds on a
    loaded machine, so the bound applies to the instance's own part: from the line it logs on
    entry to serving."""

    def __init__(self, prefix, entry_line, service=False):
        self.prefix = prefix
        self.entry_line = entry_line
        self.service = service
        self.entries_before = self.entries()
        self.launched = time.monotonic()

    def entries(self):
        return self.prefix.log_messages(service=self.service).count(self.entry_line)

    def wait_until_served(self, proc=None, bound=20.0):
        entered = None
        while time.monotonic() - self.launched < bound:
            if proc is not None and proc.poll() is not None:
                raise AssertionError("the new instance exited with %d" % proc.returncode)
            if entered is None and self.entries() > self.entries_before:
                entered = time.monotonic()
            if entered is not None and serves():
                served = time.monotonic()
                return served - self.launched, served - entered
            time.sleep(0.02)
        raise AssertionError("nothing served within %.0f s" % bound)


class StandaloneRestartTest(PrefixTestCase):
    def test_second_instance_is_refused_with_10048_and_exits_1(self):
        first = self.prefix.start_standalone()
        second = self.prefix.run_service_exe(timeout=60)
        self.assertEqual(second.returncode, 1)
        failures = [m for m in self.prefix.log_messages() if m.startswith("standalone listen")]
        self.assertEqual(len(failures), 1, self.prefix.log_messages())
        self.assertIn("listen tcp %s: bind: " % LISTEN, failures[0])
        # WSAEADDRINUSE, not any other bind error: Wine has no text for it and shows the code,
        # Windows shows its text ("Only one usage of each socket address ...").
        self.assertTrue("10048" in failures[0] or "socket address" in failures[0], failures[0])
        self.assertIsNone(first.poll())
        self.assertTrue(serves())

    def test_instance_ended_by_the_sweep_is_replaced_at_once_despite_held_connections(self):
        old = self.prefix.start_standalone()
        held = HeldConnections()
        self.addCleanup(held.close)
        # The leftover sweep of a command process ends every other copy, as an upgrade does.
        swept = self.prefix.run_service_exe("--uninstall")
        self.assertEqual(swept.returncode, 0)
        wait_until(lambda: old.poll() is not None, timeout=10, what="the old instance to end")
        self.assertTrue(any(m.startswith("terminated leftover process pid=")
                            for m in self.prefix.log_messages()), self.prefix.log_messages())

        restart = Restart(self.prefix, "standalone mode (spawned by app or user)")
        new = self.prefix.start_standalone(wait=False)
        from_launch, from_entry = restart.wait_until_served(new)
        report("standalone restart, 4 held connections: launch to serving", from_launch)
        report("standalone restart, 4 held connections: entry line to serving", from_entry)
        self.assertLess(from_entry, RESTART_BOUND_SECONDS)
        self.assertIsNone(new.poll())
        self.assertNotIn("standalone listen", self.prefix.log_text())


class ServiceRestartTest(PrefixTestCase):
    def service_messages(self):
        return self.prefix.log_messages(service=True)

    def test_stop_and_start_with_held_connections_serves_again_at_once(self):
        self.prefix.start_service()
        wait_until(serves, timeout=20, what="the service to serve")
        held = HeldConnections()
        self.addCleanup(held.close)

        self.prefix.sc("stop", SERVICE_NAME)
        self.prefix.wait_for_service_state(STOPPED, timeout=30)
        restart = Restart(self.prefix, "started by SCM, entering service mode", service=True)
        self.assertEqual(self.prefix.sc("start", SERVICE_NAME).returncode, 0)
        from_launch, from_entry = restart.wait_until_served()
        report("service restart, 4 held connections: sc start to serving", from_launch)
        report("service restart, 4 held connections: entry line to serving", from_entry)
        self.assertLess(from_entry, RESTART_BOUND_SECONDS)
        self.assertEqual(self.prefix.sc_query().state, RUNNING)
        messages = self.service_messages()
        self.assertEqual(messages.count("service mode: listening on " + LISTEN), 2, messages)
        self.assertNotIn("service mode: port %s in use, another instance is serving" % LISTEN,
                         messages)


class ServiceStopBoundTest(PrefixTestCase):
    def test_stop_with_a_request_in_flight_ends_within_8_seconds(self):
        self.prefix.start_service()
        wait_until(serves, timeout=20, what="the service to serve")
        # A request whose head never ends: the graceful shutdown waits for it to its deadline
        # (the server's own read time-out is longer than the stop bound), then cuts it.
        stuck = socket.create_connection(("127.0.0.1", PORT), timeout=30)
        self.addCleanup(stuck.close)
        stuck.sendall(b"GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\n")
        time.sleep(0.5)

        # Every `sc` run costs a Wine process launch (seconds on a loaded machine), so the stop
        # is timed from the service's own "stop requested" line, seen by polling the log file.
        launched = time.monotonic()
        stopper = threading.Thread(target=self.prefix.sc, args=("stop", SERVICE_NAME))
        stopper.start()
        self.addCleanup(stopper.join)
        wait_until(lambda: "service mode: stop requested" in self.prefix.log_messages(service=True),
                   timeout=30, interval=0.02, what="the stop to reach the service")
        requested = time.monotonic()
        try:
            self.assertEqual(stuck.recv(100), b"")  # cut, not answered
        except ConnectionResetError:
            pass
        cut = time.monotonic()
        stopped_seen = None
        while stopped_seen is None and time.monotonic() - requested < 30:
            asked = time.monotonic()
            query = self.prefix.sc_query()
            if query is not None and query.state == STOPPED:
                stopped_seen, stopped = asked, query
        self.assertIsNotNone(stopped_seen, "the service did not stop")

        report("service stop: control to the request in flight cut", cut - requested)
        report("service stop: control to the stopped status (query start)",
               stopped_seen - requested)
        report("service stop: sc stop launch to the stopped status (query start)",
               stopped_seen - launched)
        self.assertEqual(stopped.win32_exit_code, 0)
        self.assertLess(cut - requested, GRACEFUL_BOUND_SECONDS)
        self.assertLess(stopped_seen - requested, STOP_BOUND_SECONDS)
