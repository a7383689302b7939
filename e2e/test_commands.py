"""The command words run for real against Wine's service manager."""

from lib.case import PrefixTestCase
from lib.http_client import port_is_free
from lib.product import RUNNING, SERVICE_NAME, STOPPED, USAGE
from lib.wait import wait_until

IMAGE = "qel-assistant-service.exe"


class CommandTestCase(PrefixTestCase):
    def command(self, *args, **kwargs):
        """Runs the exe with a command word; answers (result, command-log lines it added)."""
        before = len(self.prefix.log_messages())
        r = self.prefix.run_service_exe(*args, **kwargs)
        return r, self.prefix.log_messages()[before:]

    def start_standalone(self):
        """A standalone copy, once it serves and has written its log lines."""
        listening = self.prefix.log_messages().count("listening on 127.0.0.1:38247")
        p = self.prefix.start_standalone()
        wait_until(lambda: self.prefix.log_messages().count("listening on 127.0.0.1:38247") >
                   listening, what="the standalone copy's log lines")
        return p

    def assertOutput(self, r, code, stdout=b"", stderr=b""):
        self.assertEqual((r.returncode, r.stdout, r.stderr), (code, stdout, stderr))

    def create_and_start_by_command(self):
        """Registers the service with `sc create` and starts it with the command word."""
        self.prefix.sc_create_service()
        r, logged = self.command("--start")
        self.assertOutput(r, 0)
        self.assertEqual(logged, ["service %s started" % SERVICE_NAME])


class WordsTest(CommandTestCase):
    def test_help_and_unknown_words_print_usage_without_logging_or_acting(self):
        cases = [("-?", 0), ("/H", 0), ("HELP", 0),
                 ("foo", 2), ("--helpme", 2), ("", 2), ("-", 2), ("/", 2), ("install ", 2)]
        for word, code in cases:
            with self.subTest(word=word):
                r, logged = self.command(word)
                self.assertOutput(r, code, stderr=USAGE)
                self.assertEqual(logged, [])
        self.assertIsNone(self.prefix.sc_query())

    def test_status_spellings_print_one_state_line(self):
        spellings = ["--status", "--STATUS", "/status", "-/-status"]
        for word in spellings:
            with self.subTest(word=word, installed=False):
                r, logged = self.command(word)
                self.assertOutput(r, 0, stdout=b"not installed\n")
                self.assertEqual(logged, ["service %s: not installed" % SERVICE_NAME])

        self.create_and_start_by_command()
        for word in spellings:
            with self.subTest(word=word, installed=True):
                r, logged = self.command(word, "ignored")
                self.assertOutput(r, 0, stdout=b"state=4\n")
                self.assertEqual(logged, ["service %s: state=4" % SERVICE_NAME])


class StartStopTest(CommandTestCase):
    def test_start_and_stop_are_idempotent(self):
        r, logged = self.command("--stop")
        self.assertOutput(r, 0)
        self.assertEqual(logged, ["service %s not installed, nothing to stop" % SERVICE_NAME])

        self.create_and_start_by_command()
        self.assertEqual(self.prefix.sc_query().state, RUNNING)

        r, logged = self.command("--start")
        self.assertOutput(r, 0)
        self.assertEqual(logged, ["service %s already running" % SERVICE_NAME])

        r, logged = self.command("--stop")
        self.assertOutput(r, 0)
        self.assertEqual(logged, ["service %s stopped" % SERVICE_NAME])
        self.assertEqual(self.prefix.sc_query(), (STOPPED, 0))
        self.assertEqual(self.prefix.log_messages(service=True)[-1], "service mode: stop requested")

        r, logged = self.command("--stop")
        self.assertOutput(r, 0)
        self.assertEqual(logged, [])
        r, _ = self.command("--status")
        self.assertOutput(r, 0, stdout=b"state=1\n")


class SuspendedFailureActionsTest(CommandTestCase):
    SERVICE_KEY = "HKLM\\SYSTEM\\CurrentControlSet\\Services\\" + SERVICE_NAME
    RECORD = "SuspendedFailureActions"

    def record(self):
        """The record's `reg query` line, or None when the value is not there."""
        r = self.prefix.reg("query", self.SERVICE_KEY, "/v", self.RECORD)
        if r.returncode != 0:
            return None
        lines = [line.strip() for line in r.stdout.decode("utf-8", "replace").splitlines()]
        return next(line for line in lines if line.startswith(self.RECORD))

    def test_a_stop_puts_back_the_actions_a_forced_end_left_suspended(self):
        # What a forced end leaves when the service manager never reported the stop: the actions
        # taken away, and the record of what they were under the service's own key.
        self.prefix.sc_create_service()
        r = self.prefix.reg("add", self.SERVICE_KEY, "/v", self.RECORD, "/t", "REG_SZ",
                            "/d", "reset=86400 actions=1:30000,1:120000,1:60000", "/f")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIsNotNone(self.record())

        r, logged = self.command("--stop")
        self.assertOutput(r, 0)
        self.assertEqual(logged, ["service %s: failure actions suspended by an earlier forced end "
                                  "put back" % SERVICE_NAME])
        self.assertIsNone(self.record())
        # Nothing more to put back.
        r, logged = self.command("--stop")
        self.assertOutput(r, 0)
        self.assertEqual(logged, [])


class UninstallTest(CommandTestCase):
    def run_uninstall(self):
        # Through cmd, which reports the real exit code: a process ended by TerminateProcess
        # shows 0 to its Linux parent but 1 to a Windows one.
        before = len(self.prefix.log_messages())
        r = self.prefix.run("cmd", "/c", self.prefix.exe_win, "--uninstall")
        return r, self.prefix.log_messages()[before:]

    def assertSweptOnce(self, logged, count):
        swept = [m for m in logged if m.startswith("terminated leftover process pid=")]
        self.assertEqual(len(swept), count, logged)
        self.assertEqual(len(set(swept)), count, logged)
        for m in swept:
            self.assertRegex(m, r"^terminated leftover process pid=\d+ \(%s\)$" % IMAGE)

    def test_uninstall_removes_running_service_and_ends_every_other_copy(self):
        # The standalone copy takes the port first, so the service runs idle beside it.
        standalone = self.start_standalone()
        self.prefix.sc_create_service()
        r, _ = self.command("--start")
        self.assertOutput(r, 0)

        r, logged = self.run_uninstall()
        self.assertEqual(r.returncode, 0, "the command process ended itself")
        self.assertEqual(logged[0], "service %s deleted" % SERVICE_NAME)
        self.assertSweptOnce(logged, 2)
        standalone.wait(timeout=10)
        wait_until(lambda: self.prefix.sc_query() is None, timeout=10,
                   what="the service to be removed")
        wait_until(port_is_free, timeout=10, what="the port to be released")
        r, _ = self.command("--status")
        self.assertOutput(r, 0, stdout=b"not installed\n")

        # Removing again succeeds, and still ends a standalone copy.
        standalone = self.start_standalone()
        r, logged = self.run_uninstall()
        self.assertEqual(r.returncode, 0)
        self.assertEqual(logged[0], "service %s not installed" % SERVICE_NAME)
        self.assertSweptOnce(logged, 1)
        standalone.wait(timeout=10)


class InstallTest(CommandTestCase):
    def test_install_rolls_back_when_delayed_start_cannot_be_set(self):
        # Wine refuses the delayed automatic start, so the fresh registration must be undone.
        # The failure line quotes the word as typed, before dashes and case are normalised.
        for word in ["--install", "/\u0130NSTALL"]:
            with self.subTest(word=word):
                r, logged = self.command(word)
                self.assertOutput(r, 1)
                self.assertEqual(len(logged), 1, logged)
                prefix = 'command "%s" failed: 创建服务失败: ' % word
                self.assertTrue(logged[0].startswith(prefix), logged)
                self.assertGreater(len(logged[0]), len(prefix), "the cause is missing")
                self.assertIsNone(self.prefix.sc_query())
                r, _ = self.command("--status")
                self.assertOutput(r, 0, stdout=b"not installed\n")
        self.assertEqual(self.prefix.log_messages(service=True), [])
        self.assertTrue(port_is_free())
