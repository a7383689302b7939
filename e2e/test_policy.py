"""An administrator's policy under HKLM\\SOFTWARE\\Policies, written with `reg add` while the server
runs: a restriction reaches the next request, one removed is lifted within 10 s (once the reading
without it has held for the service's settle interval), and a refused /launch starts nothing."""

import time

from lib.case import PrefixTestCase
from lib.http_client import request
from lib.wait import wait_until
from test_launch import SETTLE_SECONDS, RecorderTestCase

POLICY_KEY = "HKLM\\SOFTWARE\\Policies\\QELAssistant"
INTRANET = "https://intranet.example.com"
PREFIX = b"refused by administrator policy: "
SITE_REFUSED = PREFIX + b"this site may not use the service (AllowedOrigins)\n"
LAUNCH_OFF = PREFIX + b"opening the application is turned off (LaunchDisabled)\n"
HOST_REFUSED = PREFIX + b"the address's host may not be opened (AllowedTargetHosts)\n"
FROM_INTRANET = {"Origin": INTRANET}
FROM_ELSEWHERE = {"Origin": "https://evil.test", "Sec-Fetch-Site": "cross-site"}
NAVIGATION = {"Sec-Fetch-Site": "cross-site", "Sec-Fetch-Mode": "navigate",
              "Sec-Fetch-Dest": "document"}
LOCAL_PROGRAM = {"QEL-Local-Program": "1"}
# A removed restriction is lifted once the reading without it has held for 5 s; 10 s bounds it
# as a check that it happens at all, not of how fast.
LIFTED_WITHIN = 10.0


class PolicyTest(RecorderTestCase):
    """The standalone server with the recorder as the application; the policy changes under it."""

    def set_policy(self, name, kind, data):
        r = self.prefix.reg("add", POLICY_KEY, "/v", name, "/t", kind, "/d", data, "/f")
        self.assertEqual(r.returncode, 0, r.stderr)

    def get(self, path, headers=None):
        # A launch acts only for a caller found in this copy's session: a Windows program's.
        if path.startswith("/launch"):
            r = self.windows_get(path, headers)
        else:
            r = request("GET", path, headers=headers)
        self.assertCors(r)
        return r.status, r.body

    def assertRefused(self, path, headers, answer):
        status, body = self.get(path, headers)
        self.assertEqual((status, body), answer)

    def test_a_policy_written_while_serving_applies_to_the_next_request(self):
        ping_ok = self.get("/ping", FROM_ELSEWHERE)
        self.assertEqual(ping_ok[0], 200)
        self.assertEqual(self.launch_and_record("/launch"), "qel-assistant://open")

        self.set_policy("AllowedOrigins", "REG_MULTI_SZ", "https://*.example.org\\0" + INTRANET)
        self.assertRefused("/ping", FROM_ELSEWHERE, (403, SITE_REFUSED))
        self.assertRefused("/launch", FROM_ELSEWHERE, (403, SITE_REFUSED))
        self.assertRefused("/launch", NAVIGATION, (403, SITE_REFUSED))
        self.assertEqual(self.get("/ping", FROM_INTRANET), ping_ok)
        self.assertEqual(self.get("/ping", {"Origin": "https://a.example.org"}), ping_ok)
        self.assertEqual(self.get("/launch", FROM_INTRANET), (200, b'{"ok":true}\n'))
        # A local program that says so is served; a request with no browser header at all (a
        # navigation to a name that resolves here, an old engine) is not.
        self.assertEqual(self.get("/launch", LOCAL_PROGRAM), (200, b'{"ok":true}\n'))
        self.assertRefused("/launch", None, (403, SITE_REFUSED))

        self.set_policy("AllowedTargetHosts", "REG_MULTI_SZ", "portal.example.com")
        self.assertRefused("/launch?url=https%3A%2F%2Fevil.test%2F", FROM_INTRANET,
                           (400, HOST_REFUSED))
        self.assertEqual(self.get("/launch?url=https%3A%2F%2Fportal.example.com%2Fa",
                                  FROM_INTRANET), (200, b'{"ok":true}\n'))

        self.set_policy("LaunchDisabled", "REG_DWORD", "1")
        self.assertRefused("/launch", FROM_INTRANET, (403, LAUNCH_OFF))
        self.assertEqual(self.get("/ping", FROM_INTRANET), ping_ok)

        self.prefix.reg_delete_key("HKLM", "SOFTWARE\\Policies\\QELAssistant")
        wait_until(lambda: self.get("/ping", FROM_ELSEWHERE) == ping_ok, timeout=LIFTED_WITHIN,
                   what="the removed policy to be lifted")

        # Exactly the three allowed launches reached the application after the first.
        wait_until(lambda: len(self.recorded_urls()) >= 4, what="the allowed launches")
        time.sleep(SETTLE_SECONDS)
        self.assertEqual(self.recorded_urls(), [
            "qel-assistant://open", "qel-assistant://open", "qel-assistant://open",
            "qel-assistant://open?url=https%3A%2F%2Fportal.example.com%2Fa"])

    def test_a_malformed_value_is_read_strictly_and_logged_once(self):
        self.set_policy("AllowedOrigins", "REG_SZ", INTRANET)
        self.set_policy("LaunchDisabled", "REG_SZ", "0")
        for _ in range(3):
            self.assertRefused("/launch", FROM_INTRANET, (403, SITE_REFUSED))
            self.assertRefused("/launch", LOCAL_PROGRAM, (403, LAUNCH_OFF))
        time.sleep(SETTLE_SECONDS)
        self.assertEqual(self.recorded_urls(), [])
        policy_lines = [m for m in self.prefix.log_messages() if m.startswith("policy: ")]
        self.assertEqual(policy_lines, [
            "policy: AllowedOrigins is not a REG_MULTI_SZ value, so nothing is allowed",
            "policy: LaunchDisabled is not a REG_DWORD of 0 or 1, so launching is off",
        ])


class PolicyRemovalTest(PrefixTestCase):
    """A restriction added with `reg add` refuses the very next request; removed, by its value or
    with the whole key, it is lifted within 10 s, and not by the first read that finds it gone
    (which cannot tell a removal from Group Policy's rewrite in progress)."""

    def ping_status(self):
        return request("GET", "/ping", headers=FROM_ELSEWHERE).status

    def test_added_refuses_the_next_request_and_removed_is_lifted_within_10_s(self):
        self.prefix.start_standalone()
        removals = [
            ("the value deleted", ("/v", "AllowedOrigins", "/f")),
            ("the key deleted", ("/f",)),
        ]
        for name, removal in removals:
            with self.subTest(name):
                self.assertEqual(self.ping_status(), 200)
                r = self.prefix.reg("add", POLICY_KEY, "/v", "AllowedOrigins", "/t",
                                    "REG_MULTI_SZ", "/d", INTRANET, "/f")
                self.assertEqual(r.returncode, 0, r.stderr)
                r = request("GET", "/ping", headers=FROM_ELSEWHERE)
                self.assertEqual((r.status, r.body), (403, SITE_REFUSED))

                r = self.prefix.reg("delete", POLICY_KEY, *removal)
                self.assertEqual(r.returncode, 0, r.stderr)
                removed = time.monotonic()
                self.assertEqual(self.ping_status(), 403)
                wait_until(lambda: self.ping_status() == 200,
                           timeout=max(0.1, removed + LIFTED_WITHIN - time.monotonic()),
                           what="the removed policy to be lifted")
                print("\n  timing: %s, lifted %.2f s after the removal"
                      % (name, time.monotonic() - removed), flush=True)


class PrivateNetworkPreflightTest(PrefixTestCase):
    def test_the_private_network_question_is_answered_only_when_asked(self):
        self.prefix.start_standalone()
        preflight = {"Origin": INTRANET, "Access-Control-Request-Method": "GET"}
        asked = dict(preflight, **{"Access-Control-Request-Private-Network": "true"})
        for headers, answer in [(asked, "true"), (preflight, None)]:
            with self.subTest(asked=answer is not None):
                r = request("OPTIONS", "/launch", headers=headers)
                self.assertEqual((r.status, r.body), (204, b""))
                self.assertCors(r)
                self.assertEqual(r.headers.get("Access-Control-Allow-Private-Network"), answer)
        # Under a site list the question is answered yes for a listed site only; the pre-flight
        # itself starts nothing either way.
        r = self.prefix.reg("add", POLICY_KEY, "/v", "AllowedOrigins", "/t",
                            "REG_MULTI_SZ", "/d", "https://other.example.com", "/f")
        self.assertEqual(r.returncode, 0, r.stderr)
        r = request("OPTIONS", "/launch", headers=asked)
        self.assertEqual((r.status, r.headers.get("Access-Control-Allow-Private-Network")),
                         (204, None))
        listed = dict(asked, Origin="https://other.example.com")
        r = request("OPTIONS", "/launch", headers=listed)
        self.assertEqual((r.status, r.headers.get("Access-Control-Allow-Private-Network")),
                         (204, "true"))
