"""The executable's entry, log and loopback server, run for real under Wine."""

import os
import re

from lib.case import PrefixTestCase
from lib.http_client import raw_exchange, request
from lib.product import USAGE
from lib.wait import wait_until


class UsageTest(PrefixTestCase):
    def test_unknown_words_print_usage_and_exit_2_without_logging(self):
        for word in ["foo", "--helpme", ""]:
            with self.subTest(word=word):
                r = self.prefix.run_service_exe(word)
                self.assertEqual(r.returncode, 2)
                self.assertEqual(r.stderr, USAGE)
                self.assertEqual(r.stdout, b"")
        self.assertEqual(self.prefix.log_messages(), [])

    def test_help_words_print_usage_and_exit_0(self):
        for word in ["-?", "/h", "--help"]:
            with self.subTest(word=word):
                r = self.prefix.run_service_exe(word, "ignored")
                self.assertEqual(r.returncode, 0)
                self.assertEqual(r.stderr, USAGE)
                self.assertEqual(r.stdout, b"")
        self.assertEqual(self.prefix.log_messages(), [])


class StandaloneTest(PrefixTestCase):
    def test_serves_preflights_and_404_and_logs_its_start(self):
        self.prefix.start_standalone()
        messages = wait_until(lambda: len(self.prefix.log_messages()) >= 2 and
                              self.prefix.log_messages(), what="two log lines")
        self.assertEqual(messages[:2], ["standalone mode (spawned by app or user)",
                                        "listening on 127.0.0.1:38247"])
        self.assertLogLineFormat(self.prefix.log_text())

        for path in ["/ping", "/launch", "/", "/anything/else"]:
            with self.subTest(method="OPTIONS", path=path):
                r = request("OPTIONS", path)
                self.assertEqual(r.status, 204)
                self.assertCors(r)
                self.assertEqual(r.body, b"")
                self.assertIsNone(r.headers.get("Content-Length"))
        for path in ["/", "/ping/"]:
            with self.subTest(method="GET", path=path):
                r = request("GET", path)
                self.assertEqual(r.status, 404)
                self.assertEqual(r.body, b"404 page not found\n")
                self.assertEqual(r.headers.get("Content-Type"), "text/plain; charset=utf-8")
                self.assertCors(r)

        # A malformed request is answered 400 and the server keeps serving.
        answer = raw_exchange(b"NOT HTTP AT ALL\r\n\r\n")
        self.assertTrue(answer.startswith(b"HTTP/1.1 400"), answer[:60])
        self.assertEqual(request("OPTIONS", "/ping").status, 204)

    def test_second_instance_fails_to_bind_and_exits_1(self):
        first = self.prefix.start_standalone()
        second = self.prefix.run_service_exe(timeout=60)
        self.assertEqual(second.returncode, 1)
        lines = self.prefix.log_messages()
        failure = [l for l in lines if l.startswith("standalone listen 127.0.0.1:38247 failed: ")]
        self.assertEqual(len(failure), 1, lines)
        self.assertTrue(failure[0].endswith("(maybe another instance is running)"), failure[0])
        self.assertIsNone(first.poll())
        self.assertEqual(request("OPTIONS", "/x").status, 204)


class LogTrimTest(PrefixTestCase):
    def test_oversized_log_is_emptied_at_start_and_exact_limit_kept(self):
        path = self.prefix.log_path()
        os.makedirs(os.path.dirname(path), exist_ok=True)
        for size, expected_kept in [(1048577, False), (1048576, True)]:
            with self.subTest(size=size):
                with open(path, "wb") as f:
                    f.write(b"x" * size)
                r = self.prefix.run_service_exe("foo")  # any process trims at start
                self.assertEqual(r.returncode, 2)
                self.assertEqual(os.path.getsize(path), size if expected_kept else 0)

    def test_log_lands_under_ProgramData(self):
        self.prefix.start_standalone()
        wait_until(lambda: "listening on" in self.prefix.log_text(), what="listening line")
        self.assertTrue(re.search(r"\] standalone mode", self.prefix.log_text()))
