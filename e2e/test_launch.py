"""GET /launch in standalone mode: the scheme URL handed to the shell reaches the registered program.

A launch acts only for a caller the server found in its session, so the launches that reach the
program come from http_get.exe inside the prefix; this test's own client is a Linux process, which
Wine's TCP table names as nobody's, and its launches are refused."""

import time

from lib.case import PrefixTestCase
from lib.http_client import raw_exchange, request
from lib.product import COMMAND_KEY, query_component, recorded_urls, target_for
from lib.wait import wait_until
from lib.windows_client import CLIENT, windows_get, windows_send_and_exit

CLASS_KEY = "HKLM\\Software\\Classes\\qel-assistant"
RECORDER = "C:\\qel\\recorder.exe"
INVALID_URL = b"invalid url: only http/https allowed\n"
UNIDENTIFIED = b"launch refused: the caller could not be identified\n"
SETTLE_SECONDS = 1.5  # a launch reaches the recorder in about 0.2 s under Wine


class RecorderTestCase(PrefixTestCase):
    """A standalone service with the recorder registered as the scheme's handler under HKLM."""

    def setUp(self):
        super().setUp()
        self.prefix.install_fixture("recorder.exe", RECORDER)
        self.prefix.install_fixture("http_get.exe", CLIENT)
        r = self.prefix.reg("add", CLASS_KEY, "/v", "URL Protocol", "/d", "", "/f")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.prefix.reg_add("HKLM", COMMAND_KEY, '"%s" "%%1"' % RECORDER)
        self.record_file = self.prefix.host_path("C:\\qel\\recorder.log")
        self.prefix.start_standalone()

    def recorded_urls(self):
        """The URL argument of every recorded command line, in order."""
        return recorded_urls(self.record_file, RECORDER)

    def windows_get(self, path, headers=None):
        """The Response to a GET made from inside the prefix, by a caller the server can find."""
        return windows_get(self.prefix.run, path, headers=headers)[0]

    def launch_and_record(self, path):
        """Requests a launch from inside the prefix and answers the one URL the recorder got for
        it."""
        before = len(self.recorded_urls())
        r = self.windows_get(path)
        self.assertEqual((r.status, r.body), (200, b'{"ok":true}\n'))
        self.assertEqual(r.headers.get("Content-Type"), "application/json; charset=utf-8")
        self.assertCors(r)
        urls = wait_until(lambda: len(self.recorded_urls()) > before and self.recorded_urls(),
                          what="the recorder's line for " + path)
        self.assertEqual(len(urls), before + 1, urls)
        return urls[-1]


class LaunchTargetTest(RecorderTestCase):
    def test_scheme_url_reaches_the_registered_program(self):
        mixed = "HTTPS://Example.com/a b?x=1&y=2"
        unicode_path = "https://a.example/ü/日本?q=é&z=~"
        bracketed = "http://user@[::1]:8080/p%41?q=%zz"
        cases = [
            ("/launch", "qel-assistant://open"),
            ("/launch?url=" + query_component(mixed), target_for(mixed)),
            ("/launch?url=" + query_component(unicode_path), target_for(unicode_path)),
            ("/launch?url=http://h.example/a+b%20c", target_for("http://h.example/a b c")),
            # Escapes inside the address are passed on as received, not decoded.
            ("/launch?url=" + query_component(bracketed), target_for(bracketed)),
            ("/launch?url=https://first.example/&url=https://second.example/",
             target_for("https://first.example/")),
            # Pieces the form decoder drops, and an empty value: the bare scheme URL.
            ("/launch?url=https://a.example/;x", "qel-assistant://open"),
            ("/launch?url=https://a.example/%zz", "qel-assistant://open"),
            ("/launch?url=", "qel-assistant://open"),
            ("/launch?other=https://a.example/", "qel-assistant://open"),
        ]
        self.assertEqual(target_for(mixed),
                         "qel-assistant://open?url=HTTPS%3A%2F%2FExample.com%2Fa+b%3Fx%3D1%26y%3D2")
        for path, expected in cases:
            with self.subTest(path=path):
                self.assertEqual(self.launch_and_record(path), expected)


class LaunchRefusalTest(RecorderTestCase):
    def test_refused_requests_start_nothing(self):
        refused_addresses = [
            "javascript:alert(1)",
            "file:///C:/Windows/win.ini",
            "ftp://files.example/x",
            "/x",
            "//a.example/x",
            "http://a b.example/",
            "https://a.example/%zz",
            "https://a.example/%4",
            "mailto:a@example.com",
            "http://a.example:80:80/",
            "http://a.example/\x01",
        ]
        for address in refused_addresses:
            with self.subTest(address=address):
                r = request("GET", "/launch?url=" + query_component(address))
                self.assertEqual((r.status, r.body), (400, INVALID_URL))
                self.assertEqual(r.headers.get("Content-Type"), "text/plain; charset=utf-8")
                self.assertEqual(r.headers.get("X-Content-Type-Options"), "nosniff")
                self.assertCors(r)

        for method in ["POST", "HEAD", "PUT", "get"]:
            with self.subTest(method=method):
                answer = raw_exchange(("%s /launch HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                       "Content-Length: 0\r\nConnection: close\r\n\r\n"
                                       % method).encode())
                self.assertTrue(answer.startswith(b"HTTP/1.1 405 "), answer[:80])
                expected_tail = b"\r\n\r\n" if method == "HEAD" else b"\r\n\r\nmethod not allowed\n"
                self.assertTrue(answer.endswith(expected_tail), answer)
                self.assertIn(b"\r\nAccess-Control-Allow-Origin: *\r\n", answer)

        # Any process a refused request had started would record before this settles.
        self.assertEqual(self.launch_and_record("/launch"), "qel-assistant://open")
        time.sleep(SETTLE_SECONDS)
        self.assertEqual(self.recorded_urls(), ["qel-assistant://open"])


class UnidentifiedCallerTest(RecorderTestCase):
    """Only a caller the server found in its session launches: one it cannot find is refused."""

    def lookup_failures(self):
        return [m for m in self.prefix.log_messages() if m.startswith("caller lookup failed: ")]

    def test_a_linux_callers_launch_is_refused_while_its_ping_is_served(self):
        r = request("GET", "/launch?url=" + query_component("https://a.example/"))
        self.assertEqual((r.status, r.body), (403, UNIDENTIFIED))
        self.assertCors(r)
        # Nobody else is signed in: the ping is this copy's user's, without a lookup.
        self.assertEqual(request("GET", "/ping").status, 200)
        # What the lookup found: Wine names no owner for a Linux process's end.
        failures = wait_until(self.lookup_failures, what="the lookup's line")
        self.assertRegex(failures[0], r"^caller lookup failed: 127\.0\.0\.1:\d+ -> "
                                      r"127\.0\.0\.1:\d+: owning process unknown$")
        time.sleep(SETTLE_SECONDS)
        self.assertEqual(self.recorded_urls(), [])

    def test_a_caller_that_exits_before_its_lookup_launches_nothing(self):
        # The client sends its launch and ends at once; the server looks it up after.
        pid = windows_send_and_exit(self.prefix.run,
                                    "/launch?url=" + query_component("https://a.example/"))
        failures = wait_until(self.lookup_failures, what="the lookup's line")
        print("\n  caller %d, gone before its lookup: %s" % (pid, failures[0]))
        self.assertRegex(failures[0], r"^caller lookup failed: 127\.0\.0\.1:\d+ -> "
                                      r"127\.0\.0\.1:\d+: ")
        time.sleep(SETTLE_SECONDS)
        self.assertEqual(self.recorded_urls(), [])
        # A caller that stays is served as before.
        self.assertEqual(self.launch_and_record("/launch"), "qel-assistant://open")


class LaunchLengthTest(RecorderTestCase):
    """Targets longer than the bound are refused at once; Wine's shell handles the bound itself."""

    MAX_TARGET = 960
    TOO_LONG = b"invalid url: too long (max 960 characters in the app link)\n"
    HOST = "https://a.example/"

    def address_for_target_length(self, length):
        return self.HOST + "a" * (length - len(target_for(self.HOST)))

    def test_the_bound_reaches_the_program_and_longer_targets_start_nothing(self):
        at_bound = self.address_for_target_length(self.MAX_TARGET)
        self.assertEqual(len(target_for(at_bound)), self.MAX_TARGET)
        self.assertEqual(self.launch_and_record("/launch?url=" + at_bound), target_for(at_bound))

        # One over, the lengths that crashed Wine's shell (about 1,000 to 2,000) and those that
        # left a thread stuck for good (8,000 and 65,000).
        for length in [self.MAX_TARGET + 1, 997, 1100, 2100, 8000, 65000]:
            with self.subTest(length=length):
                started = time.monotonic()
                r = request("GET", "/launch?url=" + self.address_for_target_length(length),
                            timeout=10)
                self.assertEqual((r.status, r.body), (400, self.TOO_LONG))
                self.assertLess(time.monotonic() - started, 5.0)
                self.assertEqual(r.headers.get("Content-Type"), "text/plain; charset=utf-8")
                self.assertCors(r)
                self.assertEqual(request("GET", "/ping").status, 200)

        # Reserved characters count three times: an address far under the bound can be over it.
        slashes = self.HOST + "/" * ((self.MAX_TARGET - len(target_for(self.HOST))) // 3 + 1)
        self.assertLess(len(slashes), self.MAX_TARGET)
        r = request("GET", "/launch?url=" + query_component(slashes))
        self.assertEqual((r.status, r.body), (400, self.TOO_LONG))

        time.sleep(SETTLE_SECONDS)
        self.assertEqual(self.recorded_urls(), [target_for(at_bound)])


class LaunchFailureTest(PrefixTestCase):
    def assertShellFailure(self, r):
        self.assertEqual(r.status, 500)
        self.assertEqual(r.headers.get("Content-Type"), "text/plain; charset=utf-8")
        self.assertEqual(r.headers.get("X-Content-Type-Options"), "nosniff")
        self.assertCors(r)
        # The system's error text, on one line, with nothing trailing before the line feed.
        self.assertRegex(r.text, r"^launch failed: ShellExecuteW failed: \S[^\r\n]*\S\n\Z")

    def test_shell_failures_answer_500_with_the_system_text(self):
        self.prefix.install_fixture("http_get.exe", CLIENT)
        self.prefix.start_standalone()

        def launch(path):
            return windows_get(self.prefix.run, path)[0]

        with self.subTest(case="no registration"):
            self.assertShellFailure(launch("/launch"))
        with self.subTest(case="registered program missing"):
            self.prefix.reg_add("HKLM", COMMAND_KEY, '"C:\\gone\\recorder.exe" "%1"')
            self.assertShellFailure(launch("/launch?url=" + query_component("https://a.example/")))
