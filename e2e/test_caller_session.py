"""Service mode under Wine: the service finds the Windows process that asked, and its session.

Requests come from http_get.exe, a client running inside the prefix, so the connection's owner is
a Windows process the service can look up in the TCP table. What Wine does (measured, Wine 8.0):
GetExtendedTcpTable reports the owning pid of a Wine process's end (0 for a Linux process's end);
every process runs in session 1; WTSQueryUserToken(1) answers a token whose user is
S-1-5-21-0-0-0-1000, whose hive HKEY_USERS\\<SID> is the prefix's HKEY_CURRENT_USER; and
CreateProcessAsUserW with it starts the program in session 1. So a caller's launch really starts
the application there, as that user.
"""

import json
import os
import re

from lib.case import PrefixTestCase
from lib.http_client import request
from lib.product import COMMAND_KEY, PORT
from lib.wait import wait_until

CLIENT = "C:\\client\\http_get.exe"
# Registered for the user only (HKEY_CURRENT_USER), as a per-user installer does.
USER_APP = "C:\\users\\peruser\\QEL\\qel-assistant.exe"
ADDRESS_QUERY = "https%3A%2F%2Fa.example%2Fr%3Fq%3D1%26s%3D%E4%B8%AD"
TARGET = "qel-assistant://open?url=" + ADDRESS_QUERY


class CallerSessionTest(PrefixTestCase):
    def setUp(self):
        super().setUp()
        self.prefix.install_fixture("http_get.exe", CLIENT)

    def register_for_user(self, fixture):
        self.prefix.install_fixture(fixture, USER_APP)
        self.prefix.reg_add("HKCU", COMMAND_KEY, '"%s" "%%1"' % USER_APP)

    def start_service(self):
        self.prefix.start_service()
        wait_until(lambda: "service mode: running" in self.prefix.log_messages(service=True),
                   timeout=20, what="the service's running line")

    def windows_get(self, path):
        """(status, body, client pid) of a GET made by http_get.exe inside the prefix."""
        r = self.prefix.run(CLIENT, str(PORT), path, timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        pid = re.match(rb"pid (\d+)\n", r.stderr)
        self.assertIsNotNone(pid, r.stderr)
        head, _, body = r.stdout.partition(b"\r\n\r\n")
        status = int(head.split(b" ", 2)[1])
        return status, body, int(pid.group(1))

    def recorded(self):
        path = self.prefix.host_path(USER_APP.rsplit("\\", 1)[0] + "\\recorder.log")
        try:
            with open(path, "rb") as f:
                return f.read()
        except FileNotFoundError:
            return b""

    def service_messages(self):
        return self.prefix.log_messages(service=True)

    def test_a_windows_callers_launch_starts_in_its_session_with_its_users_registration(self):
        self.register_for_user("recorder.exe")
        self.start_service()

        status, body, _ = self.windows_get("/launch?url=" + ADDRESS_QUERY)
        self.assertEqual((status, body), (200, b'{"ok":true}\n'))
        want = ('"%s" "%s"\n' % (USER_APP, TARGET)).encode("utf-8")
        self.assertEqual(wait_until(self.recorded, timeout=15, what="the recorded launch"), want)
        messages = self.service_messages()
        self.assertIn("launched main app in user session 1: " + TARGET, messages)
        self.assertFalse([m for m in messages if m.startswith("caller lookup failed")], messages)

    def test_a_start_that_fails_in_the_callers_session_names_that_session(self):
        # A file that is no program: CreateProcessAsUserW itself refuses it.
        path = self.prefix.host_path(USER_APP)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(b"not a program\n")
        self.prefix.reg_add("HKCU", COMMAND_KEY, '"%s" "%%1"' % USER_APP)
        self.start_service()

        status, body, _ = self.windows_get("/launch")
        self.assertEqual(status, 500)
        self.assertTrue(body.decode("utf-8").startswith("launch failed: 在会话 1 启动主应用失败: "),
                        body)

    def test_a_windows_callers_ping_reads_its_users_registration(self):
        self.register_for_user("versioned.exe")
        self.start_service()

        status, body, _ = self.windows_get("/ping")
        self.assertEqual(status, 200)
        self.assertEqual(json.loads(body), {"ok": True, "installed": True, "version": "3.2.1.0",
                                            "mainAppRunning": False})
        # A copy running in the caller's session counts.
        self.prefix.install_fixture("stayalive.exe", "C:\\elsewhere\\qel-assistant.exe")
        running = self.prefix.spawn("C:\\elsewhere\\qel-assistant.exe")
        wait_until(lambda: json.loads(self.windows_get("/ping")[1])["mainAppRunning"],
                   timeout=20, what="the running copy to count")
        # The copy found is checked by itself on the next ping, and once it has ended it no longer
        # counts.
        self.assertTrue(json.loads(self.windows_get("/ping")[1])["mainAppRunning"])
        running.kill()
        running.wait(timeout=10)
        wait_until(lambda: "qel-assistant.exe" not in self.prefix.process_names(),
                   what="the copy to leave the process list")
        self.assertFalse(json.loads(self.windows_get("/ping")[1])["mainAppRunning"])
        self.assertFalse([m for m in self.service_messages()
                          if m.startswith("caller lookup failed")], self.service_messages())

    def test_a_caller_wine_cannot_name_is_served_as_before_with_a_log_line(self):
        self.register_for_user("versioned.exe")
        self.start_service()

        # This test's own HTTP client is a Linux process: Wine reports no owner for its end, and
        # Wine lists no user sessions, so nobody can be told apart. The ping reads the
        # machine-wide registration only (there is none) and counts no session's processes; the
        # launch is refused.
        ping = request("GET", "/ping")
        self.assertEqual(json.loads(ping.text), {"ok": True, "installed": False, "version": "",
                                                 "mainAppRunning": False})
        launch = request("GET", "/launch")
        self.assertEqual((launch.status, launch.body),
                         (403, b"launch refused: the caller could not be identified\n"))
        # One line per connection, and each request came on its own (the lines reach the file
        # from the log's writer thread).
        failures = wait_until(
            lambda: [m for m in self.service_messages()
                     if m.startswith("caller lookup failed")][1:] and
            [m for m in self.service_messages() if m.startswith("caller lookup failed")],
            timeout=10, what="two lookup lines")
        self.assertEqual(len(failures), 2, self.service_messages())
        for line in failures:
            self.assertRegex(line, r"^caller lookup failed: 127\.0\.0\.1:\d+ -> 127\.0\.0\.1:%d: "
                                   r"owning process unknown$" % PORT)

    def test_a_name_that_only_resolves_here_is_refused_on_every_route(self):
        self.register_for_user("recorder.exe")
        self.start_service()
        misdirected = (b"misdirected request: this server is reached only as 127.0.0.1, "
                       b"localhost, [::1]\n")
        for method, path in [("OPTIONS", "/launch"), ("GET", "/ping"),
                             ("GET", "/launch?url=https%3A%2F%2Fevil.example%2F"),
                             ("GET", "/nowhere")]:
            for host in ["loop.evil.example:%d" % PORT, "127.0.0.1.evil.example"]:
                with self.subTest(method=method, path=path, host=host):
                    r = request(method, path, headers={"Host": host})
                    self.assertEqual((r.status, r.body), (421, misdirected))
                    self.assertCors(r)
        # The loopback names are served as ever, whatever the port.
        self.assertEqual(request("OPTIONS", "/ping", headers={"Host": "localhost"}).status, 204)
        # The Windows caller's own request, through the loopback address, still launches; none
        # of the refused ones reached the application.
        self.assertEqual(self.windows_get("/launch")[0], 200)
        wait_until(lambda: self.recorded(), timeout=20, what="the one launch")
        self.assertEqual(self.recorded().count(b"qel-assistant://open"), 1, self.recorded())
