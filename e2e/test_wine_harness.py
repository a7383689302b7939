"""The harness's own reading of Wine, checked against what this Wine really prints: a rule that
no longer matches would turn Wine's occasional failure to start a program back into a failed
test."""

from lib.case import PrefixTestCase
from lib.wine_prefix import wine_could_not_start


class WineCouldNotStartTest(PrefixTestCase):
    def test_a_file_wine_cannot_start_is_recognised_and_a_real_program_is_not(self):
        with open(self.prefix.host_path("C:\\not-a-program.txt"), "wb") as f:
            f.write(b"plain text\n")
        cases = [
            ("a text file", ["C:\\not-a-program.txt"], True),
            ("a missing exe, which Wine reports otherwise", ["C:\\missing\\nothing.exe"], False),
            ("a program that fails", ["cmd", "/c", "exit 1"], False),
            ("a program that succeeds", ["cmd", "/c", "echo fine"], False),
        ]
        for what, args, expected in cases:
            with self.subTest(what):
                r = self.prefix.run(*args)
                self.assertEqual(wine_could_not_start(r.returncode, r.stdout), expected,
                                 (r.returncode, r.stdout, r.stderr))
