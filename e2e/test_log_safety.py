"""The log file under ProgramData never writes or truncates through a planted link.

Users can create the qel-assistant directory and files in it before the service does, and the
service writes there as LocalSystem. Under Wine two kinds of link can be planted from the Linux
side: a hard link (the file shows two links) and a symbolic link for the whole log directory
(Wine reports it as a reparse point). A symbolic link for the file itself is not reported as a
reparse point by Wine, so that case is left to Windows. The Linux side can also rename the checked
directory away and plant a link in its place between the check and the open, which the fixture
log_open.exe (the product's open, paused in between) lets a test do on cue.
"""

import os
import subprocess
import time

from lib.case import PrefixTestCase
from lib.http_client import request
from lib.wait import wait_until

LIMIT = 1048576


class LogLinkTest(PrefixTestCase):
    def setUp(self):
        super().setUp()
        self.log = self.prefix.log_path()
        self.log_dir = os.path.dirname(self.log)
        os.makedirs(os.path.dirname(self.log_dir), exist_ok=True)
        self.victim_dir = os.path.join(self.prefix.drive_c, "victim")
        os.makedirs(self.victim_dir)

    def log_something(self):
        """Runs the executable standalone, which logs two lines at start."""
        self.prefix.start_standalone()
        self.assertEqual(request("OPTIONS", "/ping").status, 204)
        time.sleep(0.5)  # the lines are written before the port answers; leave a margin

    def trim_at_start(self):
        r = self.prefix.run_service_exe("no-such-word")  # any process trims the log first
        self.assertEqual(r.returncode, 2)

    def test_a_hard_linked_log_file_is_left_alone(self):
        victim = os.path.join(self.victim_dir, "precious.txt")
        os.makedirs(self.log_dir)
        with open(victim, "wb") as f:
            f.write(b"x" * (LIMIT + 1))
        os.link(victim, self.log)

        self.trim_at_start()
        self.assertEqual(os.path.getsize(victim), LIMIT + 1)
        self.log_something()
        with open(victim, "rb") as f:
            self.assertEqual(f.read(), b"x" * (LIMIT + 1))

        # Control: once the link is gone the same steps trim and write the log.
        os.remove(self.log)
        with open(self.log, "wb") as f:
            f.write(b"x" * (LIMIT + 1))
        self.trim_at_start()
        self.assertEqual(os.path.getsize(self.log), 0)

    def test_a_linked_log_directory_is_left_alone(self):
        victim = os.path.join(self.victim_dir, "qel-assistant-service.log")
        with open(victim, "wb") as f:
            f.write(b"y" * (LIMIT + 1))
        os.symlink(self.victim_dir, self.log_dir)

        self.trim_at_start()
        self.log_something()
        self.assertEqual(sorted(os.listdir(self.victim_dir)), ["qel-assistant-service.log"])
        with open(victim, "rb") as f:
            self.assertEqual(f.read(), b"y" * (LIMIT + 1))

    def test_control_a_plain_log_directory_gets_the_lines(self):
        self.log_something()
        self.assertIn("listening on 127.0.0.1:38247", self.prefix.log_text())


class LogDirectorySwapTest(PrefixTestCase):
    def test_the_file_is_opened_in_the_checked_directory_not_through_its_path(self):
        self.prefix.install_fixture("log_open.exe", "C:\\qel\\log_open.exe")
        log_dir = os.path.join(self.prefix.drive_c, "ProgramData", "qel-assistant")
        moved_dir = log_dir + "-checked"
        victim_dir = os.path.join(self.prefix.drive_c, "victim")
        os.makedirs(log_dir)
        os.makedirs(victim_dir)
        ready = os.path.join(self.prefix.drive_c, "ready")
        go = os.path.join(self.prefix.drive_c, "go")
        opener = self.prefix.spawn("C:\\qel\\log_open.exe", "C:\\ProgramData\\qel-assistant",
                                   "C:\\ready", "C:\\go", "qel-assistant-service.log")
        wait_until(lambda: os.path.exists(ready), timeout=30, what="the directory check")

        # Between the check and the open: the checked directory goes, a link takes its place.
        os.rename(log_dir, moved_dir)
        os.symlink(victim_dir, log_dir)
        open(go, "wb").close()
        try:
            code = opener.wait(timeout=60)
        except subprocess.TimeoutExpired:
            opener.kill()
            raise
        self.assertIn(code, (0, 1))
        self.assertEqual(os.listdir(victim_dir), [])
        # The file is created in the directory that was checked, or (when Wine cannot tell the
        # details of a file in a renamed directory through its handle) the open refuses: never
        # through the new link. (Wine has been seen to drop the bytes written to a file in a
        # directory renamed under it, so only the file's place is asserted.)
        if code == 0:
            self.assertEqual(os.listdir(moved_dir), ["qel-assistant-service.log"])
