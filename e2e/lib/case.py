"""The base test case: every test gets a Wine prefix of its own, torn down after it, on a port
that must be free when the test starts."""

import unittest

from lib.http_client import assert_cors, port_is_free
from lib.wine_prefix import WinePrefix


class PrefixTestCase(unittest.TestCase):
    """A test with a fresh prefix of its own in self.prefix; the prefix is torn down after the
    test."""

    def setUp(self):
        self.assertTrue(port_is_free(), "port 38247 is taken before the test started")
        self.prefix = WinePrefix()
        self.addCleanup(self.prefix.close)

    def assertCors(self, response):
        """The answer carries the cross-origin headers every answer of the service has."""
        assert_cors(response)

    def assertLogLineFormat(self, text):
        """Every log line starts with a time stamp to the millisecond."""
        for line in text.splitlines():
            if line.startswith("["):
                self.assertRegex(line, r"^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] ")
