"""The leftover sweep of a command started through the executable's 8.3 short path, under Wine.

A process started through a short path sees its own path in the short form, and Wine lists it
under that short name; the service and standalone copies run under the long file name. The sweep
must compare with the long form, or `--uninstall` succeeds while the copies keep running.
"""

import re

from lib.case import PrefixTestCase
from lib.http_client import request
from lib.product import SERVICE_NAME
from lib.wait import wait_until

IMAGE = "qel-assistant-service.exe"


def short_name(prefix, directory, long_name):
    """The 8.3 alias `dir /x` shows for `long_name`, or None when the file has none."""
    listing = prefix.run("cmd", "/c", "dir", "/x", directory).stdout.decode("utf-8", "replace")
    for line in listing.splitlines():
        fields = line.split()
        if len(fields) >= 2 and fields[-1] == long_name:
            alias = fields[-2]
            if re.fullmatch(r"[A-Z0-9_~$!#%&'()@^`{}-]{1,8}(\.[A-Z0-9_~-]{1,3})?", alias) and \
                    alias != long_name.upper():
                return alias
    return None


class ShortPathSweepTest(PrefixTestCase):
    def test_uninstall_through_the_short_path_ends_every_copy(self):
        alias = short_name(self.prefix, "C:\\qel", IMAGE)
        if alias is None:
            self.skipTest("this prefix gives the executable no short name")
        short_path = "C:\\qel\\" + alias

        standalone = self.prefix.start_standalone()
        self.prefix.start_service()
        self.assertEqual(self.prefix.process_names().count(IMAGE), 2)

        # Started directly (not through cmd, which would find the long name itself).
        r = self.prefix.run(short_path, "--uninstall")
        self.assertEqual(r.returncode, 0, r.stderr)
        messages = self.prefix.log_messages()
        self.assertIn("service %s deleted" % SERVICE_NAME, messages)
        swept = [m for m in messages if m.startswith("terminated leftover process pid=")]
        self.assertEqual(len(swept), 2, messages)
        for line in swept:
            self.assertTrue(line.endswith("(%s)" % IMAGE), line)

        wait_until(lambda: standalone.poll() is not None, timeout=10,
                   what="the standalone copy to end")
        wait_until(lambda: self.prefix.sc_query() is None, timeout=10,
                   what="the service to be removed")
        self.assertNotIn(IMAGE, self.prefix.process_names())
        with self.assertRaises(OSError):
            request("GET", "/ping", timeout=2)
