"""The Event Log source under Wine: registered by --install with this executable as its message
file, removed by --uninstall; and the message table really is in the executable."""

import subprocess

from lib.case import PrefixTestCase
from lib.product import SERVICE_EXE

SOURCE_KEY = "HKLM\\SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\QELAssistantService"


class EventSourceTest(PrefixTestCase):
    def query(self, value):
        """`reg query` of one value of the source's key: (exit code, output text)."""
        r = self.prefix.reg("query", SOURCE_KEY, "/v", value)
        return r.returncode, r.stdout.decode("utf-8", "replace")

    def test_install_registers_and_uninstall_removes_the_source(self):
        self.assertNotEqual(self.query("EventMessageFile")[0], 0)
        # Wine cannot set the delayed automatic start, so the install itself fails (exit 1) after
        # the source, which comes first, has been written.
        r = self.prefix.run_service_exe("--install")
        self.assertEqual(r.returncode, 1)
        code, text = self.query("EventMessageFile")
        self.assertEqual(code, 0, text)
        self.assertIn("REG_EXPAND_SZ", text)
        self.assertIn(self.prefix.exe_win, text)
        code, text = self.query("TypesSupported")
        self.assertEqual(code, 0, text)
        self.assertIn("0x7", text)

        r = self.prefix.run("cmd", "/c", self.prefix.exe_win, "--uninstall")
        self.assertEqual(r.returncode, 0)
        self.assertNotEqual(self.query("EventMessageFile")[0], 0)
        # Removing what is not there succeeds.
        r = self.prefix.run("cmd", "/c", self.prefix.exe_win, "--uninstall")
        self.assertEqual(r.returncode, 0)


class MessageTableTest(PrefixTestCase):
    def test_the_executable_carries_every_event_text(self):
        # windres reads the resources back out of the PE file and writes them as a script.
        r = subprocess.run(["x86_64-w64-mingw32-windres", "-i", SERVICE_EXE, "-O", "rc"],
                           capture_output=True, text=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("MESSAGETABLE", r.stdout)
        for text in ["is serving on %1 (%2).", "is in use by another process",
                     "could not be read as written: %1.", "unhandled exception (%1)",
                     "%1 can be changed by %2, not only by SYSTEM"]:
            self.assertIn(text, r.stdout)
