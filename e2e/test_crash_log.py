"""An unhandled exception leaves one line in the diagnostic log and ends the process with its code.

The service cannot be made to crash on purpose, so the fixture crasher.exe links the service's own
filter (src/win32/crash_log.cpp) and faults after installing it.
"""

import os
import re

from lib.case import PrefixTestCase

CRASHER = "C:\\qel\\crasher.exe"
LOG = "C:\\ProgramData\\qel-assistant\\qel-assistant-service.log"
ACCESS_VIOLATION = 0xC0000005
CRASH_LINE = re.compile(r"^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] "
                        r"crash: unhandled exception 0xC0000005 at address 0x[0-9A-F]+$")


class CrashLogTest(PrefixTestCase):
    def setUp(self):
        super().setUp()
        self.prefix.install_fixture("crasher.exe", CRASHER)
        self.log = self.prefix.host_path(LOG)
        os.makedirs(os.path.dirname(self.log), exist_ok=True)
        with open(self.log, "wb") as f:
            f.write(b"[2026-12-15 09:05:07.042] listening on 127.0.0.1:38247\n")

    def crash(self, *args):
        """Runs the crasher through cmd, which shows the whole exit code; answers it."""
        command = " ".join([CRASHER, LOG] + list(args)) + " & echo exit=%errorlevel%"
        r = self.prefix.run("cmd", "/c", command, timeout=60)
        m = re.search(rb"exit=(-?\d+)", r.stdout)
        self.assertIsNotNone(m, (r.stdout, r.stderr))
        return int(m.group(1)) & 0xFFFFFFFF

    def crash_lines(self):
        with open(self.log, "rb") as f:
            lines = f.read().decode("utf-8").split("\n")
        self.assertEqual(lines[-1], "", "the log ends with a whole line")
        return lines[1:-1]  # after the line written in setUp

    def test_one_line_with_the_code_and_the_process_ends_with_it(self):
        for args in [(), ("two-threads",)]:
            with self.subTest(args=args):
                before = len(self.crash_lines())
                self.assertEqual(self.crash(*args), ACCESS_VIOLATION)
                # Two threads faulting at once still give one line.
                lines = self.crash_lines()[before:]
                self.assertEqual(len(lines), 1, lines)
                self.assertRegex(lines[0], CRASH_LINE)
