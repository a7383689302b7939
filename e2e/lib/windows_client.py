"""Requests made from inside Windows, by fixtures/http_get.exe: the service can find such a caller
in its TCP table, while a Linux process (this test's own client) is no Windows process and stays
unidentified. A launch acts only for an identified caller, so every launch meant to reach the
application goes through here.

Plain Python 3 and lib.product only: the i386 guest's own Python runs it too."""

import http.client
import io
import re

from lib.http_client import Response
from lib.product import PORT

CLIENT = "C:\\client\\http_get.exe"


def windows_get(run, path, headers=None, port=PORT, client=CLIENT, timeout=60):
    """(Response, client pid) of a GET of `path` made by http_get.exe; `run` runs a Windows program
    to completion and answers its CompletedProcess (bytes), as a prefix's run does. `headers` is a
    dict of extra header fields."""
    lines = ["%s: %s" % (name, value) for name, value in (headers or {}).items()]
    r = run(client, str(port), path, *lines, timeout=timeout)
    if r.returncode != 0:
        raise AssertionError("http_get exited %d: %r" % (r.returncode, r.stderr))
    pid = re.match(rb"pid (\d+)\n", r.stderr)
    if pid is None:
        raise AssertionError("http_get named no pid: %r" % r.stderr)
    head, _, body = r.stdout.partition(b"\r\n\r\n")
    status_line, _, fields = head.partition(b"\r\n")
    status = int(status_line.split(b" ", 2)[1])
    parsed = http.client.parse_headers(io.BytesIO(fields + b"\r\n\r\n"))
    return Response(status, parsed, body), int(pid.group(1))


def windows_send_and_exit(run, path, port=PORT, client=CLIENT, timeout=60):
    """Sends a GET of `path` from http_get.exe, which ends as soon as the request is sent: a caller
    that is gone before the service looks it up. Answers the client's pid."""
    r = run(client, "--exit-after-send", str(port), path, timeout=timeout)
    if r.returncode != 0:
        raise AssertionError("http_get exited %d: %r" % (r.returncode, r.stderr))
    return int(re.match(rb"pid (\d+)\n", r.stderr).group(1))
