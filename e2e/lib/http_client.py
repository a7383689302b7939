"""Talking to the service on 127.0.0.1: whole HTTP requests, raw byte exchanges, and whether
anything listens on the port.

Plain Python 3 and lib.product only: the i386 guest's own Python runs it too."""

import http.client
import socket
import time

from lib.product import CORS, PORT


class Response:
    """One HTTP answer: status, headers (case-insensitive names) and the body as bytes."""

    def __init__(self, status, headers, body):
        self.status = status
        self.headers = headers  # http.client.HTTPMessage: case-insensitive
        self.body = body

    @property
    def text(self):
        return self.body.decode("utf-8")


def request(method, path, port=PORT, timeout=10, headers=None):
    """One request on a new connection; answers the Response. Raises OSError when the
    connection fails or times out."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        conn.request(method, path, headers=headers or {})
        r = conn.getresponse()
        return Response(r.status, r.headers, r.read())
    finally:
        conn.close()


def assert_cors(response):
    """Raises AssertionError unless the answer carries the cross-origin headers every answer of
    the service has."""
    for name, value in CORS.items():
        got = response.headers.get(name)
        if got != value:
            raise AssertionError("header %s: expected %r, got %r" % (name, value, got))


def raw_exchange(data, port=PORT, timeout=5.0, half_close=False, must_close=False):
    """Sends raw bytes and reads until the server closes (or the time-out). With half_close the
    client then shuts its sending side, as a client that has nothing more to say does; with
    must_close a server that has not closed by the time-out fails the exchange."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(data)
        if half_close:
            s.shutdown(socket.SHUT_WR)
        return read_until_closed(s, timeout, must_close)


def read_until_closed(s, timeout, must_close=False):
    """Everything the server sends on `s` until it closes or resets (or `timeout` passes, which
    with must_close raises socket.timeout)."""
    s.settimeout(timeout)
    chunks = []
    try:
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            chunks.append(chunk)
    except ConnectionResetError:
        pass
    except socket.timeout:
        if must_close:
            raise
    return b"".join(chunks)


def port_is_free(port=PORT):
    """True when nothing listens on the port (connections in TIME_WAIT do not count)."""
    with socket.socket() as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            s.bind(("127.0.0.1", port))
        except OSError:
            return False
    return True


def wait_for_port(timeout=20.0, proc=None, port=PORT, interval=0.05):
    """Returns once a connection to the port succeeds, trying every `interval` seconds. Raises
    AssertionError after `timeout` seconds, or as soon as `proc` (the server's Popen, if given)
    has exited."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc is not None and proc.poll() is not None:
            raise AssertionError("process exited with %d before listening" % proc.returncode)
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                return
        except OSError:
            time.sleep(interval)
    raise AssertionError("nothing listens on %d after %.0f s" % (port, timeout))
