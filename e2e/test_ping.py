"""GET /ping against a running standalone service: install detection, version, running flag."""

import os
import threading

from lib.case import PrefixTestCase
from lib.http_client import raw_exchange, request
from lib.product import COMMAND_KEY, ping_body
from lib.wait import wait_until

CLASS_KEY = "Software\\Classes\\qel-assistant"
BESIDE_SERVICE = "C:\\qel\\qel-assistant.exe"


class PingTestCase(PrefixTestCase):
    def setUp(self):
        super().setUp()
        self.prefix.start_standalone()

    def ping(self):
        r = request("GET", "/ping")
        self.assertEqual(r.status, 200, r.body)
        return r.body

    def assertPing(self, installed, version, running=False):
        self.assertEqual(self.ping(), ping_body(installed, version, running))


class PingAnswerFormTest(PingTestCase):
    def test_empty_machine_answer_and_refused_methods(self):
        for path in ["/ping", "/ping?installed=true&x"]:  # the query is ignored
            with self.subTest(path=path):
                r = request("GET", path)
                self.assertEqual(r.status, 200)
                self.assertEqual(r.body,
                                 b'{"ok":true,"installed":false,"version":"","mainAppRunning":false}\n')
                self.assertEqual(r.headers.get("Content-Type"), "application/json; charset=utf-8")
                self.assertCors(r)

        # Only the exact method GET is served; HEAD gets the same refusal without its body.
        for method in ["POST", "HEAD", "PUT", "DELETE", "get"]:
            with self.subTest(method=method):
                answer = raw_exchange(("%s /ping HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0"
                                       "\r\nConnection: close\r\n\r\n" % method).encode())
                head, sep, body = answer.partition(b"\r\n\r\n")
                self.assertTrue(sep, answer)
                lines = head.decode("latin-1").split("\r\n")
                self.assertRegex(lines[0], r"^HTTP/1\.1 405 ")
                headers = dict(line.split(": ", 1) for line in lines[1:])
                self.assertEqual(headers.get("Content-Type"), "text/plain; charset=utf-8")
                self.assertEqual(headers.get("X-Content-Type-Options"), "nosniff")
                self.assertNotIn("Allow", headers)
                self.assertEqual(headers.get("Access-Control-Allow-Origin"), "*")
                self.assertEqual(headers.get("Access-Control-Allow-Methods"), "GET, OPTIONS")
                self.assertEqual(headers.get("Access-Control-Allow-Headers"), "Content-Type")
                self.assertEqual(body, b"" if method == "HEAD" else b"method not allowed\n")


class PingInstallTest(PingTestCase):
    def test_file_beside_service_tracks_each_replacement_and_wins_over_registration(self):
        # Each install writes a new file, so every step has a new modification time.
        steps = [("versioned.exe", "3.2.1.0"), ("versioned2.exe", "4.0.2.7"),
                 ("unversioned.exe", ""), ("versioned.exe", "3.2.1.0")]
        for fixture, version in steps:
            with self.subTest(fixture=fixture):
                self.prefix.install_fixture(fixture, BESIDE_SERVICE)
                self.assertPing(True, version)
                self.assertPing(True, version)  # a second look answers the same

        self.prefix.install_fixture("versioned2.exe", "C:\\registered\\qel-assistant.exe")
        self.prefix.reg_add("HKCU", COMMAND_KEY, '"C:\\registered\\qel-assistant.exe" "%1"')
        self.assertPing(True, "3.2.1.0")
        os.remove(self.prefix.host_path(BESIDE_SERVICE))
        self.assertPing(True, "4.0.2.7")

    def test_registration_under_either_root(self):
        prefix = self.prefix
        prefix.install_fixture("versioned.exe", "C:\\app dir\\qel-assistant.exe")
        prefix.install_fixture("versioned2.exe", "C:\\user app\\qel-assistant.exe")
        prefix.install_fixture("unversioned.exe", "C:\\plain\\qel-assistant.exe")
        app_dir = '"C:\\app dir\\qel-assistant.exe" "%1"'
        user_app = '"C:\\user app\\qel-assistant.exe" "%1"'
        cases = [
            # (HKCU value, HKLM value, installed, version)
            (None, app_dir, True, "3.2.1.0"),
            (app_dir, None, True, "3.2.1.0"),
            (user_app, app_dir, True, "4.0.2.7"),
            ('  "C:\\app dir\\qel-assistant.exe"   ', None, True, "3.2.1.0"),
            # A registration naming a missing file under HKCU is final.
            ('"C:\\missing\\qel-assistant.exe" "%1"', app_dir, False, ""),
            # Unquoted: cut at the first space.
            (None, "C:\\app dir\\qel-assistant.exe %1", False, ""),
            (None, "C:\\plain\\qel-assistant.exe --open %1", True, ""),
            (None, "C:\\plain\\qel-assistant.exe", True, ""),
            (None, None, False, ""),
        ]
        for hkcu, hklm, installed, version in cases:
            with self.subTest(hkcu=hkcu, hklm=hklm):
                for root, value in [("HKCU", hkcu), ("HKLM", hklm)]:
                    prefix.reg_delete_key(root, CLASS_KEY)
                    if value is not None:
                        prefix.reg_add(root, COMMAND_KEY, value)
                self.assertPing(installed, version)


class PingRunningTest(PingTestCase):
    def test_running_flag_follows_the_image_name_only(self):
        prefix = self.prefix
        # Installed elsewhere; the running copy lives in another directory and counts all the same.
        prefix.install_fixture("versioned.exe", BESIDE_SERVICE)

        prefix.install_fixture("stayalive.exe", "C:\\decoy\\qel-assistant.exe.bak")
        prefix.spawn("C:\\decoy\\qel-assistant.exe.bak")
        wait_until(lambda: "qel-assistant.exe.bak" in prefix.process_names(),
                   what="the .bak process in the process list")
        self.assertPing(True, "3.2.1.0", running=False)

        prefix.install_fixture("stayalive.exe", "C:\\elsewhere\\QEL-ASSISTANT.EXE")
        running = prefix.spawn("C:\\elsewhere\\QEL-ASSISTANT.EXE")
        wait_until(lambda: "QEL-ASSISTANT.EXE" in prefix.process_names(),
                   what="the upper-case image in the process list")
        self.assertPing(True, "3.2.1.0", running=True)

        running.kill()
        running.wait(timeout=10)
        wait_until(lambda: "QEL-ASSISTANT.EXE" not in prefix.process_names(),
                   what="the upper-case image to leave the process list")
        self.assertPing(True, "3.2.1.0", running=False)


class PingConcurrencyTest(PingTestCase):
    def test_parallel_pings_all_get_the_full_answer(self):
        self.prefix.install_fixture("versioned.exe", BESIDE_SERVICE)
        self.prefix.install_fixture("stayalive.exe", "C:\\run\\qel-assistant.exe")
        self.prefix.spawn("C:\\run\\qel-assistant.exe")
        expected = ping_body(True, "3.2.1.0", True)
        wait_until(lambda: self.ping() == expected, what="the running flag")
        # A new file: the first parallel wave meets an empty-for-this-file version cache.
        self.prefix.install_fixture("versioned.exe", BESIDE_SERVICE)

        threads_count, rounds = 40, 3
        start = threading.Barrier(threads_count)
        answers = [[] for _ in range(threads_count)]

        def worker(slot):
            start.wait()
            for _ in range(rounds):
                try:
                    r = request("GET", "/ping", timeout=30)
                    answers[slot].append((r.status, r.body))
                except OSError as e:
                    answers[slot].append(("error", repr(e)))

        threads = [threading.Thread(target=worker, args=(i,)) for i in range(threads_count)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(timeout=120)
        flat = [a for slot in answers for a in slot]
        self.assertEqual(len(flat), threads_count * rounds)
        wrong = [a for a in flat if a != (200, expected)]
        self.assertEqual(wrong, [])
