"""Hostile input and load against the loopback server: malformed requests, slow clients, a
flood of short connections, and the table of attacks in lib/attacks.py with the bounds each must
stay within.

The same checks run against two targets: the Linux build of the server (host_server from the
host build, the product's handler chain and connection handling) and the Windows executable under
Wine. Both listen on 127.0.0.1:38247 inside this module's private network namespace (run.py).
"""

import os
import resource
import shutil
import socket
import subprocess
import threading
import time
import unittest

from lib import attacks
from lib.attacks import statuses
from lib.http_client import port_is_free, raw_exchange, request, wait_for_port
from lib.product import PORT, ROOT
from lib.wait import wait_until
from lib.wine_prefix import WinePrefix

HOST_BUILD = os.environ.get("QEL_HOST_BUILD", os.path.join(ROOT, "build", "host"))
HOST_SERVER = os.path.join(HOST_BUILD, "host_server")


def setUpModule():
    # Thousands of slow connections need as many descriptors, in this process (the client side)
    # and in the servers it starts.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def established_connections(port=PORT):
    """Established TCP connections to the port, counted on the server side."""
    return sum(1 for state, _ in attacks.tcp_sockets(port) if state == "01")


def timed_preflight(timeout=1.0):
    """An OPTIONS request on a new connection that must be answered within `timeout` seconds."""
    started = time.monotonic()
    r = request("OPTIONS", "/ping", timeout=timeout)
    return r.status, time.monotonic() - started


# Raw requests and what may come back: a set of acceptable status sequences, where () is a closed
# connection without an answer.
MALFORMED = [
    ("bad request line", b"HELLO WORLD\r\n\r\n", [(400,)]),
    ("unknown version", b"GET /ping HTTP/9.9\r\nHost: 127.0.0.1\r\n\r\n", [(400,)]),
    ("bare line feeds", b"GET /ping HTTP/1.1\nHost: 127.0.0.1\n\n", [(400,), ()]),
    ("NUL in a header value", b"GET /ping HTTP/1.1\r\nHost: a\x00b\r\n\r\n", [(400,)]),
    ("NUL in the target", b"GET /pi\x00ng HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", [(400,)]),
    ("Content-Length with chunked",
     b"POST /ping HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n"
     b"0\r\n\r\n", [(400,)]),
    ("two different lengths",
     b"POST /ping HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", [(400,)]),
    ("negative length", b"POST /ping HTTP/1.1\r\nContent-Length: -1\r\n\r\n", [(400,)]),
    ("chunk size overflow",
     b"POST /ping HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nfffffffffffffffffffff\r\n", [(400,)]),
    ("one 90 KiB header field", b"GET /ping HTTP/1.1\r\nX-Big: " + b"a" * (90 * 1024) + b"\r\n\r\n",
     [(431,)]),
    ("2000 header fields, 100 KiB in all",
     b"GET /ping HTTP/1.1\r\n" + b"".join(b"X-F%d: %s\r\n" % (i, b"v" * 40) for i in range(2000))
     + b"\r\n", [(431,)]),
    ("body over 1 MiB",
     b"POST /ping HTTP/1.1\r\nContent-Length: 2000000\r\n\r\n" + b"b" * 65536, [(413,)]),
    ("pipelined, then garbage",
     b"GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\nOPTIONS /x HTTP/1.1\r\nHost: localhost\r\n\r\n"
     b"NOT HTTP\r\n\r\nGET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", [(200, 204, 400)]),
    ("pipelined, closing in the middle",
     b"OPTIONS /a HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
     b"GET /nope HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"
     b"OPTIONS /b HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", [(204, 404)]),
    # A name that only resolves here, and the Host field's own rules.
    ("a foreign Host, pipelined on every route",
     b"OPTIONS /ping HTTP/1.1\r\nHost: loop.evil.example:38247\r\n\r\n"
     b"GET /ping HTTP/1.1\r\nHost: loop.evil.example:38247\r\n\r\n"
     b"GET /launch?url=https%3A%2F%2Fevil.example HTTP/1.1\r\nHost: loop.evil.example\r\n\r\n"
     b"GET /nope HTTP/1.1\r\nHost: loop.evil.example\r\nConnection: close\r\n\r\n",
     [(421, 421, 421, 421)]),
    ("no Host, two Hosts, an absolute target of another scheme",
     b"GET /ping HTTP/1.1\r\n\r\nGET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: 127.0.0.1\r\n\r\n"
     b"GET x://y/launch HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n",
     [(400, 400, 400)]),
    ("a head that never ends", b"GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Partial: abc", [()]),
]


class HostServer:
    """Runs host_server on the port for the class's tests."""

    @classmethod
    def setUpClass(cls):
        if not os.path.exists(HOST_SERVER):
            raise unittest.SkipTest("no host build at %s (set QEL_HOST_BUILD)" % HOST_BUILD)
        cls.server = subprocess.Popen([HOST_SERVER, str(PORT)], stdout=subprocess.DEVNULL,
                                      stderr=subprocess.DEVNULL)
        wait_for_port(timeout=10, proc=cls.server)
        time.sleep(0.5)  # the network threads start after the port is bound

    @classmethod
    def tearDownClass(cls):
        # kill, not terminate: a handler stuck in a hanging launch would hold a graceful stop.
        cls.server.kill()
        cls.server.wait(timeout=10)

    def server_pids(self):
        """The processes that hold the server's sockets."""
        return [self.server.pid]


class WineStandaloneServer:
    """Runs the Windows executable standalone in a new Wine prefix for the class's tests."""

    @classmethod
    def setUpClass(cls):
        cls.prefix = WinePrefix()
        try:
            cls.process = cls.prefix.start_standalone()
        except Exception:
            cls.prefix.close()
            raise
        # Let Wine finish starting the program's own threads before anything is measured.
        wait_until(lambda: "listening on" in cls.prefix.log_text(), what="listening line")
        time.sleep(1.0)

    @classmethod
    def tearDownClass(cls):
        cls.prefix.close()

    def server_pids(self):
        """The processes that hold the server's sockets: Wine keeps every socket's descriptor in
        its server process too."""
        return [self.process.pid] + self.prefix.wineserver_pids()


class AbuseChecks:
    """The checks; a subclass starts the target and supplies server_pid(), server_pids() and
    limits."""

    slow_connections = 2000
    fresh_connections = 10000
    # Bounds on the server process while thousands of slow clients hold connections.
    max_extra_threads = 1
    rss_limit_kib = None  # absolute bound, or None
    rss_growth_limit_kib = 8 * 1024

    def server_pid(self):
        raise NotImplementedError

    def test_malformed_requests_get_one_refusal_or_a_closed_connection(self):
        for name, data, acceptable in MALFORMED:
            with self.subTest(name):
                # The client shuts its sending side once the bytes are out; the server then ends
                # the exchange.
                answer = raw_exchange(data, timeout=10, half_close=True, must_close=True)
                self.assertIn(tuple(statuses(answer)), acceptable, answer[:300])
        # Still serving.
        self.assertEqual(request("OPTIONS", "/ping").status, 204)

    def test_a_refused_client_that_sends_one_byte_more_is_closed_after_the_short_drain(self):
        # After a refusal the server shuts its sending side and reads what the client still sends
        # for 2 s, then closes. A drain that waited for more than the one byte that came would
        # hold the connection, and the thread reading it, until the client gave up.
        with socket.create_connection(("127.0.0.1", PORT), timeout=10) as s:
            s.sendall(b"HELLO WORLD\r\n\r\n")
            answer = b""
            while True:
                chunk = s.recv(4096)
                if not chunk:
                    break
                answer += chunk
            self.assertEqual(statuses(answer), [400])
            client_port = s.getsockname()[1]
            s.sendall(b"x")
            started = time.monotonic()
            wait_until(lambda: attacks.sockets_held(self.server_pids(),
                                                    peer_ports=[client_port]) == 0,
                       timeout=8, interval=0.1, what="the server's end closed")
            self.assertLess(time.monotonic() - started, 6)
        self.assertEqual(request("OPTIONS", "/ping").status, 204)

    def test_slow_clients_do_not_lock_out_a_request(self):
        if shutil.which("slowhttptest") is None:
            self.skipTest("slowhttptest is not installed")
        before = attacks.proc_status(self.server_pid())
        n = self.slow_connections
        slow = subprocess.Popen(
            ["slowhttptest", "-H", "-c", str(n), "-r", str(max(n // 3, 50)), "-i", "5", "-l", "40",
             "-x", "16", "-p", "5", "-u", "http://127.0.0.1:%d/ping" % PORT],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            held = wait_until(lambda: established_connections() >= int(n * 0.9) and
                              established_connections(), timeout=30, interval=0.2,
                              what="%d slow connections" % n)
            under = attacks.proc_status(self.server_pid())
            for _ in range(5):
                status, seconds = timed_preflight(timeout=1.0)
                self.assertEqual(status, 204)
                self.assertLess(seconds, 1.0)
                time.sleep(0.2)
            under = max(under, attacks.proc_status(self.server_pid()), key=lambda s: s["rss_kib"])
        finally:
            slow.terminate()
            slow.wait(timeout=30)
        print("\n  %d slow connections held: threads %d -> %d, RSS %.1f -> %.1f MiB" % (
            held, before["threads"], under["threads"], before["rss_kib"] / 1024,
            under["rss_kib"] / 1024))
        self.assertLessEqual(under["threads"], before["threads"] + self.max_extra_threads)
        self.assertLessEqual(under["rss_kib"] - before["rss_kib"], self.rss_growth_limit_kib)
        if self.rss_limit_kib is not None:
            self.assertLessEqual(under["rss_kib"], self.rss_limit_kib)
        self.assertEqual(request("OPTIONS", "/ping").status, 204)

    def test_every_one_of_many_fresh_connections_is_answered(self):
        total = self.fresh_connections
        workers = 8
        answered = [0] * workers
        failures = []

        def client(index):
            data = b"OPTIONS /ping HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"
            for _ in range(index, total, workers):
                try:
                    answer = raw_exchange(data, timeout=10)
                except OSError as e:
                    failures.append(repr(e))
                    continue
                if statuses(answer) == [204]:
                    answered[index] += 1
                else:
                    failures.append(answer[:80])

        started = time.monotonic()
        threads = [threading.Thread(target=client, args=(i,)) for i in range(workers)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        print("\n  %d connections answered in %.1f s" % (sum(answered), time.monotonic() - started))
        self.assertEqual(failures[:5], [])
        self.assertEqual(sum(answered), total)


class HostAbuseTest(HostServer, AbuseChecks, unittest.TestCase):
    """Against host_server: the bounds of the benchmark apply (RSS under 8 MiB)."""

    rss_limit_kib = 8 * 1024


    def server_pid(self):
        return self.server.pid


class WineAbuseTest(WineStandaloneServer, AbuseChecks, unittest.TestCase):
    """Against the Windows executable in standalone mode under Wine.

    Wine keeps every socket as an object of its server process, and a flood of them slows it
    down far more than the executable: fewer slow clients (1000) keep the run short; the bounds on
    the executable's own threads and memory growth are the same. Fresh connections are about five
    times slower than on Linux but all 10,000 still take only about half a minute.
    """

    slow_connections = 1000
    # Wine starts a thread or two of its own when sockets first go busy.
    max_extra_threads = 2


    def server_pid(self):
        # `wine64 X.exe` becomes the process of X.exe itself.
        return self.process.pid


class AttackTableChecks:
    """Every attack of lib/attacks.py against one server, one after the other, printed as a table:
    how long GET /ping takes during the attack, the server's threads, its memory at the peak and
    after the attack, and its open connections; then each figure against its bound. A subclass
    starts the server and supplies the target methods lib/attacks.py asks for."""

    # Bounds. Liveness in seconds; memory for the 32-bit product's whole process.
    ping_seconds = 2.0
    peak_rss_kib = 64 * 1024
    # Above the idle figure before the first attack: what the allocator keeps of freed memory
    # (glibc on the host; Wine's heap, which does not give pages back) after the 8 MiB head budget
    # and thousands of connections.
    after_growth_kib = 24 * 1024
    max_connections = 8192
    # Threads beyond the idle server's: workers, the launches stuck for good (the /launch
    # bound is 4) and those of the platform.
    extra_threads = 24
    stuck_launches = 200
    launch_bound = 4
    head_connections = 3000
    flood_connections = 10000

    def launch_hang_path(self):
        return None

    def test_attacks_stay_within_their_bounds(self):
        idle = attacks.proc_status(self.pid())
        rows = []
        print("\n  idle: %d threads, %.1f MiB" % (idle["threads"], idle["rss_kib"] / 1024.0))
        print("  " + attacks.HEADER)

        def run(figures):
            rows.append(figures)
            print("  " + attacks.format_row(figures), flush=True)

        if self.launch_hang_path():
            run(attacks.stuck_launches(self, self.stuck_launches))
        run(attacks.unfinished_heads(self, self.head_connections))
        run(attacks.connection_flood(self, self.flood_connections))
        framing = attacks.framing(self)
        print("  framing: %s" % ", ".join("%s %s" % (name, got) for name, got in framing))
        pings = attacks.pipelined_pings(self, 300)
        print("  300 pipelined pings: %.1f s, %.2f ms CPU each" % (
            pings["seconds"], pings["cpu_ms_per_ping"]))
        # Last, on a fresh server (the stuck launches hold every launch place, so it would only be
        # refused as busy): where it is not mended it ends the process.
        self.restart_server()
        long_status, ping_after_long = attacks.long_address(self)
        print("  long address: %s, /ping after it %s" % (
            long_status, "%.2f s" % ping_after_long if ping_after_long is not None else "unanswered"))

        for f in rows:
            with self.subTest(f.name):
                self.assertLessEqual(f.ping_seconds, self.ping_seconds)
                self.assertLessEqual(f.threads, idle["threads"] + self.extra_threads)
                self.assertLessEqual(f.peak_rss_kib, self.peak_rss_kib)
                self.assertLessEqual(f.after_rss_kib, idle["rss_kib"] + self.after_growth_kib)
                self.assertLessEqual(f.connections, self.max_connections)
        if self.launch_hang_path():
            answered = int(rows[0].answers.split("/")[0])
            self.assertGreaterEqual(answered, self.stuck_launches - self.launch_bound)
        for name, got in framing:
            with self.subTest(name):
                self.assertEqual(got, [200] if name == "empty lines first" else [400])
        with self.subTest("long address"):
            self.assertIsNotNone(ping_after_long, "the server no longer answers")
            self.assertEqual(len(long_status), 1, "no answer to the long address")
        self.assertEqual(pings["answered"], 300)


class HostAttackTable(HostServer, AttackTableChecks, unittest.TestCase):
    """The table against host_server (a launch of https://hang.example/ never returns there)."""


    def restart_server(self):
        type(self).tearDownClass()
        type(self).setUpClass()

    def pid(self):
        return self.server.pid

    def open_connections(self):
        return attacks.sockets_held(self.server_pids())

    def launch_hang_path(self):
        return "/launch?url=https://hang.example/"


class WineAttackTable(WineStandaloneServer, AttackTableChecks, unittest.TestCase):
    """The table against the Windows executable under Wine. Wine accepts and closes sockets far
    more slowly than Linux, so the floods are smaller (the connection bound is shown on the host).
    The launches are of an 8,000-character address, which hangs in Wine's shell for good where the
    service passes it on, and is refused at once where it bounds the address's length."""

    head_connections = 2000
    flood_connections = 3000
    # Wine reads and accepts every socket through its server process, and on a machine busy with
    # other work a ping during the floods took from 1 to 9 s (20 s counts as unanswered).
    ping_seconds = 15.0


    def restart_server(self):
        # Threads stuck in the shell keep the process alive: it is killed, in the same prefix.
        self.process.kill()
        self.process.wait(timeout=30)
        wait_until(lambda: port_is_free(), timeout=30, what="the port to be free")
        type(self).process = self.prefix.start_standalone()

    def pid(self):
        return self.process.pid

    def launch_hang_path(self):
        return "/launch?url=https://a.example/" + "a" * 8000

    def open_connections(self):
        return attacks.sockets_held(self.server_pids())

    def cpu_pids(self):
        return self.server_pids()


if __name__ == "__main__":
    unittest.main()
