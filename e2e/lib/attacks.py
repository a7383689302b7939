"""Attacks on the loopback server that a hostile page or local program can make, and what the
server process looks like while each runs: how long a GET /ping takes to be answered, its
threads, its memory at the peak and after the attack, and its open connections.

Each attack is a function run(target) that starts the attack, samples the server while it is
under way and returns an AttackFigures. `target` supplies pid() (the server process),
open_connections() and launch_hang_path() (a /launch target whose launch never returns, or
None where the target has none).
"""

import collections
import errno
import os
import re
import selectors
import socket
import threading
import time

from lib.http_client import read_until_closed
from lib.proc import cpu_seconds, last_task_id, proc_status
from lib.product import PORT

AttackFigures = collections.namedtuple(
    "AttackFigures",
    "name ping_seconds threads peak_rss_kib after_rss_kib connections answers")


# ---- the server process -------------------------------------------------------------------------

def tcp_sockets(port=PORT, peer_ports=None):
    """(state, inode) of every TCP socket whose local end is `port` (and, given `peer_ports`, whose
    remote end is one of those ports), from the kernel's tables; the state is the kernel's
    hexadecimal code ("01" established, "0A" listening, ...)."""
    local = ":%04X" % port
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                next(f)
                rows = [line.split() for line in f]
        except FileNotFoundError:
            continue
        for fields in rows:
            if fields[1].endswith(local) and (
                    peer_ports is None or int(fields[2].rsplit(":", 1)[1], 16) in peer_ports):
                yield fields[3], fields[9]


def tcp_inodes(port=PORT, peer_ports=None):
    """Inodes of the open TCP sockets on `port` other than the listener and closed ones."""
    # 0A listening, 06 TIME_WAIT, 07 closed: not a connection the server holds.
    return {inode for state, inode in tcp_sockets(port, peer_ports)
            if state not in ("0A", "06", "07")}


def sockets_held(pids, port=PORT, peer_ports=None):
    """Server-side connections on `port` that one of `pids` holds a descriptor of (connections
    still in the listen backlog belong to no process); given `peer_ports`, only those whose
    client end is one of these ports."""
    wanted = tcp_inodes(port, peer_ports)
    held = set()
    for pid in pids:
        try:
            for fd in os.listdir("/proc/%d/fd" % pid):
                try:
                    link = os.readlink("/proc/%d/fd/%s" % (pid, fd))
                except OSError:
                    continue
                if link.startswith("socket:[") and link[8:-1] in wanted:
                    held.add(link[8:-1])
        except FileNotFoundError:
            pass
    return len(held)


class Sampler:
    """Samples threads, memory and connections of the server every `interval` seconds in the
    background; keeps the highest of each."""

    def __init__(self, target, interval=0.1):
        self.target = target
        self.interval = interval
        self.peak = {"threads": 0, "rss_kib": 0, "connections": 0}
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join()
        self.sample()

    def sample(self):
        try:
            status = proc_status(self.target.pid())
        except (FileNotFoundError, ProcessLookupError):
            return
        self.peak["threads"] = max(self.peak["threads"], status["threads"])
        self.peak["rss_kib"] = max(self.peak["rss_kib"], status["rss_kib"])
        self.peak["connections"] = max(self.peak["connections"], self.target.open_connections())

    def _run(self):
        while not self._stop.is_set():
            self.sample()
            self._stop.wait(self.interval)


# ---- the client side ----------------------------------------------------------------------------

def connect(timeout=10.0):
    s = socket.create_connection(("127.0.0.1", PORT), timeout=timeout)
    return s


def timed_ping(timeout):
    """Seconds for GET /ping on a new connection to be answered, or None when no answer came
    within `timeout` seconds."""
    started = time.monotonic()
    try:
        with connect(timeout) as s:
            s.sendall(b"GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
            data = b""
            while b"\r\n" not in data:
                chunk = s.recv(4096)
                if not chunk:
                    return None
                data += chunk
    except OSError:
        return None
    if not data.startswith(b"HTTP/1.1 200 "):
        return None
    return time.monotonic() - started


def slowest_ping(count, timeout, pause=0.2):
    """The longest of `count` timed pings; `timeout` (as "no answer") when one went unanswered."""
    worst = 0.0
    for _ in range(count):
        seconds = timed_ping(timeout)
        worst = max(worst, timeout if seconds is None else seconds)
        time.sleep(pause)
    return worst


def open_many(count, first_bytes=b"", spacing=0.0):
    """Opens `count` connections and sends each `first_bytes`; answers the sockets (those that
    failed to open under a flood are left out)."""
    sockets = []
    for _ in range(count):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        try:
            s.settimeout(10)
            s.connect(("127.0.0.1", PORT))
            if first_bytes:
                s.sendall(first_bytes)
            sockets.append(s)
        except OSError:
            s.close()
        if spacing:
            time.sleep(spacing)
    return sockets


def open_idle(count):
    """Opens `count` connections that send nothing, without waiting for each handshake: a server
    that accepts slowly leaves the rest in its backlog or retrying."""
    sockets = []
    for _ in range(count):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setblocking(False)
        if s.connect_ex(("127.0.0.1", PORT)) not in (0, errno.EINPROGRESS):
            s.close()
            continue
        sockets.append(s)
    return sockets


def close_all(sockets):
    for s in sockets:
        try:
            s.close()
        except OSError:
            pass




# ---- the attacks ----------------------------------------------------------------------------------

def measured(name, target, attack, settle=2.0, ping_count=5, ping_timeout=20.0):
    """Runs attack(sampler) -> (sockets to close, answers) while sampling; pings during it; then
    closes, lets the server settle and samples memory again."""
    with Sampler(target) as sampler:
        sockets, answers = attack()
        ping = slowest_ping(ping_count, ping_timeout)
        sampler.sample()
        close_all(sockets)
    time.sleep(settle)
    after = proc_status(target.pid())
    return AttackFigures(name, ping, sampler.peak["threads"], sampler.peak["rss_kib"],
                         after["rss_kib"], sampler.peak["connections"], answers)


def stuck_launches(target, count=200):
    """`count` launches whose shell call never returns, each on its own connection, answered or
    not, and then pings."""
    path = target.launch_hang_path()

    def attack():
        request = b"GET " + path.encode() + b" HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
        sockets = open_many(count, request, spacing=0.005)
        # How many got an answer (a refusal) within seconds instead of waiting for good.
        answered = set()
        deadline = time.monotonic() + 10
        last_news = time.monotonic()
        # Until all are answered, or none more for a second.
        while (len(answered) < len(sockets) and time.monotonic() < deadline and
               time.monotonic() - last_news < 1.0):
            for s in sockets:
                if s in answered:
                    continue
                s.setblocking(False)
                try:
                    if s.recv(4096).startswith(b"HTTP/1.1 "):
                        answered.add(s)
                        last_news = time.monotonic()
                except OSError:
                    pass
                s.setblocking(True)
            time.sleep(0.1)
        return sockets, "%d/%d answered at once" % (len(answered), len(sockets))

    return measured("stuck launches x%d" % count, target, attack)


def unfinished_heads(target, count=3000, head_kib=79):
    """`count` connections each sending `head_kib` KiB of a head that never ends."""
    head = b"GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pad: " + b"a" * (head_kib * 1024 - 40)

    def attack():
        sockets = []
        sel = selectors.DefaultSelector()
        pending = {}
        for _ in range(count):
            try:
                s = socket.socket()
                s.setblocking(False)
                s.connect_ex(("127.0.0.1", PORT))
                sockets.append(s)
                pending[s] = memoryview(head)
                sel.register(s, selectors.EVENT_WRITE)
            except OSError:
                s.close()
        deadline = time.monotonic() + 60
        while pending and time.monotonic() < deadline:
            for key, _ in sel.select(timeout=0.5):
                s = key.fileobj
                try:
                    n = s.send(pending[s])
                except (BlockingIOError, InterruptedError):
                    continue
                except OSError:
                    n = len(pending[s])
                pending[s] = pending[s][n:]
                if not len(pending[s]):
                    del pending[s]
                    sel.unregister(s)
        sel.close()
        return sockets, "%d/%d heads sent" % (count - len(pending), count)

    return measured("unfinished heads %d x %d KiB" % (count, head_kib), target, attack)


def connection_flood(target, idle=10000):
    """`idle` connections that send nothing, plus connections that pipeline requests and never
    read their answers (writing) and ones that send a malformed request and more (lingering)."""

    def attack():
        # Pre-flights: answered without touching the platform, so the writers fill their send
        # buffers without making the server work (pipelined pings have a row of their own).
        writers = open_many(50, b"OPTIONS /ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" * 2000)
        lingerers = open_many(50, b"BAD\r\n\r\n" + b"x" * 1000)
        sockets = open_idle(idle)
        # The pings measure a server that holds the flood, not the listen backlog in front of it
        # (which is first in, first out; Wine accepts about a thousand connections a second).
        opened = len(sockets) + len(writers) + len(lingerers)
        started = time.monotonic()
        while (target.open_connections() < 0.9 * min(opened, 8192) and
               time.monotonic() - started < 60):
            time.sleep(0.2)
        return writers + lingerers + sockets, "%d opened, %.1f s to accept" % (
            opened, time.monotonic() - started)

    return measured("connection flood %d" % idle, target, attack)


SMUGGLED = [
    ("TE gzip", b"GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: gzip\r\n\r\n"),
    ("TE chunked, gzip", b"GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked, gzip\r\n\r\n"),
    ("TE quoted", b'GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: "chunked"\r\n\r\n'),
    ("TE non-ASCII", b"GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunk\xc3\xa9d\r\n\r\n"),
    ("TE twice chunked", b"GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked, chunked\r\n\r\n"),
]
HIDDEN = b"OPTIONS /hidden HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"


def framing(target):
    """Requests whose Transfer-Encoding does not end in chunked, each followed by a request hidden
    in its body; and a request after empty lines. Answers the status codes seen for each."""
    results = []
    for name, data in SMUGGLED:
        with connect() as s:
            s.sendall(data + HIDDEN)
            s.shutdown(socket.SHUT_WR)
            results.append((name, statuses(read_until_closed(s, 5))))
    with connect() as s:
        s.sendall(b"\r\n\r\nGET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
        results.append(("empty lines first", statuses(read_until_closed(s, 5))))
    return results


def long_address(target, length=1500):
    """GET /launch with an http address of `length` characters (past what the shell's
    command-line substitution holds); answers the statuses and whether /ping answers after it."""
    path = b"/launch?url=https://a.example/" + b"a" * length
    try:
        with connect() as s:
            s.sendall(b"GET " + path + b" HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
            answer = statuses(read_until_closed(s, 10))
    except OSError:
        answer = []
    return answer, timed_ping(10)


STATUS_LINE = re.compile(rb"(?:^|\n)HTTP/1\.[01] (\d{3}) ")


def statuses(answer):
    """The status codes of the answers in a byte stream, in order."""
    return [int(m.group(1)) for m in STATUS_LINE.finditer(answer)]


def pipelined_pings(target, count=1000):
    """`count` GET /ping pipelined on one connection: CPU milliseconds per ping (of the target's
    cpu_pids() where it has them: under Wine the wineserver works for every socket call), and how many
    threads the server started meanwhile (the kernel's last task id in a private pid namespace,
    or None outside one)."""
    pids = target.cpu_pids() if hasattr(target, "cpu_pids") else [target.pid()]
    cpu_before = sum(cpu_seconds(p) for p in pids)
    tasks_before = last_task_id()
    started = time.monotonic()
    with connect(60) as s:
        s.sendall(b"GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" * count)
        data = b""
        while data.count(b"HTTP/1.1 200 ") < count:
            chunk = s.recv(1 << 16)
            if not chunk:
                break
            data += chunk
    seconds = time.monotonic() - started
    answered = data.count(b"HTTP/1.1 200 ")
    tasks_after = last_task_id()
    created = None if tasks_before is None else tasks_after - tasks_before
    cpu_ms = (sum(cpu_seconds(p) for p in pids) - cpu_before) * 1000.0 / max(answered, 1)
    return {"answered": answered, "seconds": seconds, "cpu_ms_per_ping": cpu_ms,
            "threads_created": created}


def format_row(f):
    return "%-34s %8s %7d %9.1f %9.1f %7d  %s" % (
        f.name, "%.2f" % f.ping_seconds, f.threads, f.peak_rss_kib / 1024.0,
        f.after_rss_kib / 1024.0, f.connections, f.answers)


HEADER = "%-34s %8s %7s %9s %9s %7s  %s" % (
    "attack", "ping s", "threads", "peak MiB", "after MiB", "conns", "")
