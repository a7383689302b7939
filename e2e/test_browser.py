"""The web page module and the demo page in real browsers, against the service under Wine.

Every case runs in Debian's Chromium and in Debian's Firefox ESR, both driven by
e2e/browser/browser.mjs (puppeteer-core; DevTools protocol for Chromium, WebDriver BiDi for
Firefox); e2e/browser/setup.sh installs them. The pages are served from a second loopback port, so
they are another origin than the service; the public-site cases serve them over https under a
name the browser resolves to loopback, with that address and port declared public.

The browsers run on the Linux side, so Wine's TCP table names no owner for their connections and
the service cannot identify them: their launches are refused ("launch refused: the caller could
not be identified"), which shows what the web kit does then, while their pings are served. What
the service hands the application for an identified caller is checked from http_get.exe inside
the prefix.
"""

import functools
import http.server
import json
import os
import queue
import shutil
import socket
import ssl
import subprocess
import tempfile
import threading
import time
import unittest
import urllib.parse

from lib.case import PrefixTestCase
from lib.product import COMMAND_KEY, PORT, ROOT
from lib.wait import wait_until
from lib.windows_client import CLIENT, windows_get

WEB = os.path.join(ROOT, "web")
DRIVER_DIR = os.path.join(ROOT, "e2e", "browser")
SCREENSHOTS = os.path.join(ROOT, "build", "browser")
# The public site's name; the browsers resolve it to 127.0.0.1.
PUBLIC_HOST = "shop.test"
APP_DIR = "C:\\qel"
REPLY_TIMEOUT = 90

# A page with no module code of its own: it includes the module with a script tag and uses the
# global it sets from a classic script.
CLASSIC_PAGE = """<!doctype html>
<meta charset="utf-8">
<title>classic script</title>
<script type="module" src="qel-assistant.js"></script>
<pre id="out">waiting</pre>
<script>
  document.addEventListener("DOMContentLoaded", function () {
    QelAssistant.detect().then(function (result) {
      document.getElementById("out").textContent = JSON.stringify(result);
    });
  });
</script>
"""

# Addresses whose encoding is checked against the service's own launch target: non-ASCII text
# (several UTF-8 bytes each), space, '+', '%', the characters encodeURIComponent leaves alone
# (!'()*), the unreserved ones that stay, and an upper-case scheme.
ADDRESSES = [
    "https://例え.jp/a b/ü?q=1+2&r=%3F~x*y'z(!)#片段",
    "HTTP://Example.com:8080/path_with-dots.~/?a=b&c=d;e",
]
INVALID_MESSAGE = "invalid url: only http/https allowed"
UNIDENTIFIED_MESSAGE = "launch refused: the caller could not be identified"
NOT_IDENTIFIED_SHOWN = "Not opened: the service could not tell who asked."


def expected_app_url(address):
    """The main application's URL for an address: query-component encoding of its UTF-8 bytes."""
    return "qel-assistant://open?url=" + urllib.parse.quote_plus(address, safe="")


class _QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


def make_certificate(directory):
    """A self-signed certificate for PUBLIC_HOST: (certificate file, key file)."""
    cert, key = os.path.join(directory, "cert.pem"), os.path.join(directory, "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                    "-subj", "/CN=" + PUBLIC_HOST, "-addext", "subjectAltName=DNS:" + PUBLIC_HOST,
                    "-keyout", key, "-out", cert], check=True, capture_output=True)
    return cert, key


class PageServer:
    """Serves the web folder plus test pages from a free loopback port; with public=True over
    https, as the site PUBLIC_HOST."""

    def __init__(self, public=False):
        self.root = tempfile.mkdtemp(prefix="qel-pages-")
        for name in ("qel-assistant.js", "demo.html"):
            os.symlink(os.path.join(WEB, name), os.path.join(self.root, name))
        with open(os.path.join(self.root, "classic.html"), "w", encoding="utf-8") as f:
            f.write(CLASSIC_PAGE)
        with open(os.path.join(self.root, "blank.html"), "w", encoding="utf-8") as f:
            f.write("<!doctype html><title>blank</title>")
        handler = functools.partial(_QuietHandler, directory=self.root)
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
        self.port = self.server.server_address[1]
        self.origin = "http://127.0.0.1:%d" % self.port
        if public:
            tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            tls.load_cert_chain(*make_certificate(self.root))
            self.server.socket = tls.wrap_socket(self.server.socket, server_side=True)
            self.origin = "https://%s:%d" % (PUBLIC_HOST, self.port)
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()
        shutil.rmtree(self.root)


class Browser:
    """One browser.mjs process driving `kind` ("chromium" or "firefox"); each method is one
    command of its line protocol."""

    def __init__(self, kind):
        if not os.path.isdir(os.path.join(DRIVER_DIR, "node_modules", "puppeteer-core")):
            raise AssertionError("browser driver not installed: run e2e/browser/setup.sh")
        self.log = tempfile.TemporaryFile(mode="w+")
        self.proc = subprocess.Popen(["node", "browser.mjs", kind], cwd=DRIVER_DIR, text=True,
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=self.log)
        self.replies = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            self.replies.put(line)
        self.replies.put(None)

    def _send(self, cmd, **args):
        self.proc.stdin.write(json.dumps(dict(args, cmd=cmd)) + "\n")
        self.proc.stdin.flush()
        try:
            line = self.replies.get(timeout=REPLY_TIMEOUT)
        except queue.Empty:
            line = None
        if line is None:
            raise AssertionError("browser driver gave no answer to %s\n%s" % (cmd, self.stderr()))
        reply = json.loads(line)
        if not reply["ok"]:
            raise AssertionError("browser %s failed: %s\n%s" % (cmd, reply["error"], self.stderr()))
        return reply["value"]

    def stderr(self):
        self.log.seek(0)
        return self.log.read()[-4000:]

    def launch(self, public_origin=None, permission=None):
        """Starts the browser; public_origin ("127.0.0.1:PORT") is taken for a public address,
        and PUBLIC_HOST resolves to 127.0.0.1."""
        self._send("launch", publicOrigin=public_origin, permission=permission,
                   resolveToLoopback=PUBLIC_HOST)

    def goto(self, url):
        self._send("goto", url=url)

    def evaluate(self, expression):
        return self._send("evaluate", expression=expression)

    def wait_for(self, expression, timeout_ms=30000):
        return self._send("waitFor", expression=expression, timeoutMs=timeout_ms)

    def fill(self, selector, value):
        self._send("fill", selector=selector, value=value)

    def click(self, selector):
        self._send("click", selector=selector)

    def set_checked(self, selector, checked):
        if self.evaluate("document.querySelector(%s).checked" % json.dumps(selector)) != checked:
            self.click(selector)

    def screenshot(self, path):
        self._send("screenshot", path=path)

    def requests(self, prefix):
        return self._send("requests", prefix=prefix)

    def close(self):
        try:
            if self.proc.poll() is None:
                self._send("close")
            self.proc.wait(timeout=30)
        except (AssertionError, OSError, subprocess.TimeoutExpired):
            self.proc.kill()
            self.proc.wait()
        finally:
            self.proc.stdin.close()
            self.log.close()


class BrowserTestCase(PrefixTestCase):
    """A prefix, a page server and a driver for the browser BROWSER; helpers that read the demo
    page. The cases are mixed into one class per browser at the end of this file."""

    BROWSER = None
    PUBLIC_PAGES = False

    def setUp(self):
        super().setUp()
        self.pages = PageServer(public=self.PUBLIC_PAGES)
        self.addCleanup(self.pages.close)
        self.browser = Browser(self.BROWSER)
        self.addCleanup(self.browser.close)

    def screenshot_path(self, name):
        return os.path.join(SCREENSHOTS, self.BROWSER, name)

    def open_demo(self):
        self.browser.goto(self.pages.origin + "/demo.html")
        return self.shown_status()

    def recheck(self):
        self.browser.click("#refresh")
        return self.shown_status()

    def shown_status(self):
        """What the demo shows once its check finished: (status, version, running)."""
        self.browser.wait_for("document.getElementById('status').dataset.state !== 'checking'")
        return tuple(self.browser.evaluate(
            "['status-text', 'version', 'running'].map(id => document.getElementById(id).textContent)"))

    def launch_from_demo(self, address, fallback=False):
        """Submits an address on the demo page; answers the result text it shows."""
        self.browser.fill("#address", address)
        self.browser.set_checked("#fallback", fallback)
        self.browser.evaluate("document.getElementById('result').textContent = ''")
        self.browser.click("#launch")
        return self.browser.wait_for(
            "(t => t !== '' && t !== 'Sending…' && t)(document.getElementById('result').textContent)")

    def module_call(self, call):
        """Evaluates `call` (an expression using `m`, the module) in the page; answers its value."""
        return self.browser.evaluate(
            "import('/qel-assistant.js').then(m => %s)" % call)


class DetectionCases:
    def test_status_follows_installation_and_running_app(self):
        self.prefix.start_standalone()
        self.browser.launch()
        self.assertEqual(self.open_demo(), ("Not installed", "—", "No"))

        self.prefix.install_fixture("versioned.exe", APP_DIR + "\\qel-assistant.exe")
        self.assertEqual(self.recheck(), ("Installed", "3.2.1.0", "No"))

        # The same answer for a page whose own code is a classic script.
        self.browser.goto(self.pages.origin + "/classic.html")
        shown = self.browser.wait_for(
            "(t => t !== 'waiting' && t)(document.getElementById('out').textContent)")
        self.assertEqual(json.loads(shown), {"state": "ok", "installed": True,
                                             "version": "3.2.1.0", "mainAppRunning": False})

        # Any process with the application's image name counts as the running application.
        elsewhere = self.prefix.install_fixture("stayalive.exe", "C:\\other\\qel-assistant.exe")
        self.prefix.spawn(elsewhere)
        self.open_demo()
        wait_until(lambda: self.recheck()[2] == "Yes", timeout=30, interval=0.2,
                   what="the running application to show")
        self.assertEqual(self.shown_status(), ("Installed", "3.2.1.0", "Yes"))
        self.browser.screenshot(self.screenshot_path("demo-installed.png"))

    def test_unreachable_service_is_reported_and_fallback_opens_the_app_url(self):
        self.browser.launch()
        self.assertEqual(self.open_demo(), ("Not reachable", "—", "—"))

        self.assertEqual(self.launch_from_demo(ADDRESSES[0]),
                         "Not sent: the service is not reachable.")
        self.assertEqual(self.browser.requests("qel-assistant:"), [])

        self.assertEqual(self.launch_from_demo(ADDRESSES[0], fallback=True),
                         "The service was not reachable; asked the browser to open the app.")
        self.assertEqual(self.browser.requests("qel-assistant:"), [expected_app_url(ADDRESSES[0])])

        # The fallback refuses what the service would refuse, and opens nothing.
        self.assertEqual(self.launch_from_demo("javascript:alert(1)", fallback=True),
                         "Error 400: " + INVALID_MESSAGE)
        self.assertEqual(len(self.browser.requests("qel-assistant:")), 1)

    def test_detect_settles_at_its_time_out_when_the_service_never_answers(self):
        # Connections complete (the kernel accepts them) but no answer ever comes.
        with socket.socket() as silent:
            silent.bind(("127.0.0.1", PORT))
            silent.listen(16)
            self.browser.launch()
            self.browser.goto(self.pages.origin + "/demo.html")
            outcome = self.module_call(
                "Promise.race([m.detect({timeoutMs: 1500}),"
                " new Promise(r => setTimeout(() => r('still pending'), 15000))])")
            self.assertEqual(outcome, {"state": "unreachable"})
            outcome = self.module_call(
                "Promise.race([m.launch('https://example.com/', {timeoutMs: 1500, fallback: true}),"
                " new Promise(r => setTimeout(() => r('still pending'), 15000))])")
            # No fallback after a time-out: the service may still be starting the application.
            self.assertEqual(outcome, {"ok": False, "status": 0,
                                       "message": "no answer from the service within 1500 ms"})
            self.assertEqual(self.browser.requests("qel-assistant:"), [])


class LaunchCases:
    def register_recorder(self):
        self.prefix.install_fixture("recorder.exe", APP_DIR + "\\recorder.exe")
        key = "HKLM\\Software\\Classes\\qel-assistant"
        r = self.prefix.reg("add", key, "/v", "URL Protocol", "/d", "", "/f")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.prefix.reg_add("HKLM", COMMAND_KEY, '"%s\\recorder.exe" "%%1"' % APP_DIR)
        return self.prefix.host_path(APP_DIR + "\\recorder.log")

    def recorded_lines(self, log):
        try:
            with open(log, encoding="utf-8") as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def test_an_unidentified_browsers_launch_falls_back_to_the_link_the_service_hands_over(self):
        log = self.register_recorder()
        self.prefix.install_fixture("http_get.exe", CLIENT)
        self.prefix.start_standalone()
        self.browser.launch()
        # The registered command's program is the installed application; it has no version.
        self.assertEqual(self.open_demo(), ("Installed", "unknown", "No"))

        for count, address in enumerate(ADDRESSES, start=1):
            with self.subTest(address=address):
                # The service opens nothing for a caller it cannot identify, and says so.
                self.assertEqual(self.launch_from_demo(address), NOT_IDENTIFIED_SHOWN)
                self.assertEqual(self.module_call("m.launch(%s)" % json.dumps(address)),
                                 {"ok": False, "status": 403, "message": UNIDENTIFIED_MESSAGE,
                                  "unidentified": True})
                self.assertEqual(self.browser.requests("qel-assistant:"),
                                 [expected_app_url(a) for a in ADDRESSES[:count - 1]])
                # With the fallback the browser itself is sent to the application's own link.
                self.assertEqual(self.launch_from_demo(address, fallback=True),
                                 "The service could not tell who asked; asked the browser to "
                                 "open the app.")
                self.assertEqual(self.browser.requests("qel-assistant:")[-1],
                                 expected_app_url(address))
                # That link is the one the service hands the application for a caller it finds.
                answer, _ = windows_get(self.prefix.run,
                                        "/launch?url=" + urllib.parse.quote_plus(address, safe=""))
                self.assertEqual((answer.status, answer.body), (200, b'{"ok":true}\n'))
                lines = wait_until(lambda: len(self.recorded_lines(log)) >= count and
                                   self.recorded_lines(log), what="the recorder's line")
                received = lines[count - 1].rsplit(" ", 1)[-1].strip('"')
                self.assertEqual(received, expected_app_url(address))
                # The page's own encoder gives what the service gave.
                self.assertEqual(self.module_call("m.appUrl(%s)" % json.dumps(address)), received)

        for address in ["javascript:alert(1)", "ftp://example.com/"]:
            with self.subTest(address=address):
                self.assertEqual(self.launch_from_demo(address), "Error 400: " + INVALID_MESSAGE)
                self.assertEqual(
                    self.module_call("m.launch(%s)" % json.dumps(address)),
                    {"ok": False, "status": 400, "message": INVALID_MESSAGE})
        self.assertEqual(len(self.recorded_lines(log)), len(ADDRESSES))


class LoopbackPermissionCases:
    """A page of a public site may reach loopback only with the loopback permission.

    Undecided, headless Chromium refuses at once and records "denied"; Firefox holds the request
    for the user's answer, which never comes, so only the time-out ends it. Either way it is
    blocked, not unreachable."""

    PUBLIC_PAGES = True

    def launch_public(self, setting=None):
        permission = {"origin": self.pages.origin, "setting": setting} if setting else None
        self.browser.launch(public_origin="127.0.0.1:%d" % self.pages.port, permission=permission)
        # The setting is in force before the first request (a page that makes none keeps it).
        self.browser.goto(self.pages.origin + "/blank.html")
        state = self.browser.evaluate(
            "navigator.permissions.query({name: 'loopback-network'}).then(s => s.state)")
        self.assertEqual(state, setting or "prompt")

    def test_permission_decides_between_blocked_and_shown_status(self):
        # Granted, with nothing listening: not reachable, not blocked.
        self.launch_public("granted")
        self.assertEqual(self.open_demo(), ("Not reachable", "—", "—"))

        self.prefix.start_standalone()
        # Denied, and undecided (refused at once, or held until the time-out): blocked.
        for setting in ["denied", None]:
            with self.subTest(permission=setting):
                self.launch_public(setting)
                self.assertEqual(self.open_demo(), ("Blocked by the browser", "—", "—"))
                self.browser.screenshot(self.screenshot_path("demo-blocked.png"))
                self.assertEqual(self.module_call("m.detect()"), {"state": "blocked"})
                self.assertEqual(
                    self.module_call("m.launch('https://example.com/', {timeoutMs: 3000})"),
                    {"ok": False, "status": 0,
                     "message": "the browser blocked the request to the service"})

        self.launch_public("granted")
        self.assertEqual(self.open_demo(), ("Not installed", "—", "No"))


class PolicyCases:
    """An administrator's policy names the sites that may use the service: a page of an allowed
    origin detects and launches as before; a page of any other origin sees the policy state, and
    its launches start nothing."""

    register_recorder = LaunchCases.register_recorder
    recorded_lines = LaunchCases.recorded_lines

    POLICY_KEY = "HKLM\\SOFTWARE\\Policies\\QELAssistant"
    SITE_REFUSED = ("refused by administrator policy: "
                    "this site may not use the service (AllowedOrigins)")

    def allow_origins(self, origins):
        r = self.prefix.reg("add", self.POLICY_KEY, "/v", "AllowedOrigins",
                            "/t", "REG_MULTI_SZ", "/d", "\\0".join(origins), "/f")
        self.assertEqual(r.returncode, 0, r.stderr)

    def test_allowed_origin_detects_and_launches_and_another_sees_the_policy(self):
        log = self.register_recorder()
        self.prefix.start_standalone()
        # The page's origin in another spelling: capitals and the explicit default port do not
        # matter, only scheme, host and port.
        self.allow_origins(["https://intranet.example.com",
                            self.pages.origin.replace("http://", "HTTP://")])
        self.browser.launch()
        self.assertEqual(self.open_demo(), ("Installed", "unknown", "No"))
        # The allowed page's launch passes the policy and meets the caller check, which this
        # Linux-side browser cannot pass.
        self.assertEqual(self.launch_from_demo("https://example.com/"), NOT_IDENTIFIED_SHOWN)

        self.allow_origins(["https://intranet.example.com"])
        self.assertEqual(self.recheck(), ("Not allowed for this site", "—", "—"))
        self.browser.screenshot(self.screenshot_path("demo-policy.png"))
        self.assertEqual(self.module_call("m.detect()"),
                         {"state": "policy", "message": self.SITE_REFUSED})
        self.assertEqual(self.module_call("m.launch('https://example.com/', {fallback: true})"),
                         {"ok": False, "status": 403, "message": self.SITE_REFUSED,
                          "policy": True})
        self.assertEqual(self.launch_from_demo("https://example.com/"),
                         "Not allowed by your organisation's policy: "
                         "this site may not use the service (AllowedOrigins).")
        # Refused, with no fallback to the application's own link.
        self.assertEqual(self.browser.requests("qel-assistant:"), [])
        time.sleep(2)
        self.assertEqual(self.recorded_lines(log), [])


class ForeignNameCases:
    """A public site's page reaches the service through a name of the site's own that resolves to
    127.0.0.1 (its own DNS, or a rebinding one). Such a navigation or image carries that name in
    Host and, as the name is not a loopback one, neither Origin nor any Sec-Fetch-* field. The
    service answers every request under such a name 421, with or without a policy; the same
    site's pages, once allowed, still detect and launch through 127.0.0.1 as the web kit does."""

    PUBLIC_PAGES = True
    register_recorder = LaunchCases.register_recorder
    recorded_lines = LaunchCases.recorded_lines
    allow_origins = PolicyCases.allow_origins
    POLICY_KEY = PolicyCases.POLICY_KEY
    MISDIRECTED = "misdirected request: this server is reached only as 127.0.0.1, localhost, [::1]"

    def page_text_at(self, host):
        """The text of the page once the tab shows `host`; navigations in flight are waited out."""
        def shown():
            try:
                return self.browser.evaluate(
                    "location.host === %s && document.readyState === 'complete' && "
                    "document.body && document.body.textContent" % json.dumps(host))
            except AssertionError:
                return None  # the page went away under the evaluation
        return wait_until(shown, timeout=30, interval=0.2, what="the page at " + host)

    def test_a_name_of_the_sites_own_that_resolves_here_opens_and_reads_nothing(self):
        log = self.register_recorder()
        self.prefix.start_standalone()
        self.allow_origins(["https://intranet.example.com"])
        # The browser lets the page reach loopback: what stops it is the service.
        self.browser.launch(public_origin="127.0.0.1:%d" % self.pages.port,
                            permission={"origin": self.pages.origin, "setting": "granted"})
        self.browser.goto(self.pages.origin + "/blank.html")
        own_name = "loop.%s:%d" % (PUBLIC_HOST, PORT)
        launch = "http://%s/launch?url=%s" % (
            own_name, urllib.parse.quote("https://%s/x" % PUBLIC_HOST, safe=""))

        # An image (which the browser may also refuse as mixed content): it shows nothing.
        outcome = self.browser.evaluate(
            "new Promise(r => { const i = new Image(); i.onload = () => r('load');"
            " i.onerror = () => r('error'); i.src = %s; })" % json.dumps(launch))
        self.assertEqual(outcome, "error")

        # The page sends itself there; the service answers the name, not the request.
        self.browser.evaluate("setTimeout(() => { location.href = %s; }, 0), true"
                              % json.dumps(launch))
        self.assertEqual(self.page_text_at(own_name).strip(), self.MISDIRECTED)
        # A script now running under that name (as after DNS rebinding) is same-origin with it,
        # and reads no answer of the service's.
        read = self.browser.evaluate(
            "fetch('/ping').then(r => r.text().then(t => r.status + ' ' + t.trim()))")
        self.assertEqual(read, "421 " + self.MISDIRECTED)
        time.sleep(2)
        self.assertEqual(self.recorded_lines(log), [])

        # The site itself, once allowed, detects through the loopback address, and its launch
        # reaches the caller check (which this Linux-side browser cannot pass).
        self.allow_origins([self.pages.origin])
        self.assertEqual(self.open_demo(), ("Installed", "unknown", "No"))
        self.assertEqual(self.launch_from_demo("https://example.com/"), NOT_IDENTIFIED_SHOWN)
        self.assertEqual(self.browser.requests("qel-assistant:"), [])
        self.assertEqual(self.recorded_lines(log), [])


class ChromiumCase(BrowserTestCase):
    BROWSER = "chromium"


class FirefoxCase(BrowserTestCase):
    BROWSER = "firefox"


class ChromiumDetectionTest(DetectionCases, ChromiumCase):
    pass


class FirefoxDetectionTest(DetectionCases, FirefoxCase):
    pass


class ChromiumLaunchTest(LaunchCases, ChromiumCase):
    pass


class FirefoxLaunchTest(LaunchCases, FirefoxCase):
    pass


class ChromiumLoopbackPermissionTest(LoopbackPermissionCases, ChromiumCase):
    pass


class FirefoxLoopbackPermissionTest(LoopbackPermissionCases, FirefoxCase):
    pass


class ChromiumPolicyTest(PolicyCases, ChromiumCase):
    pass


class FirefoxPolicyTest(PolicyCases, FirefoxCase):
    pass


class ChromiumForeignNameTest(ForeignNameCases, ChromiumCase):
    pass


class FirefoxForeignNameTest(ForeignNameCases, FirefoxCase):
    pass


class PackageTest(unittest.TestCase):
    """The web folder as an npm package: its declarations fit the module, and its tarball holds
    only what a page needs. TypeScript comes from e2e/browser's locked packages, which also link
    the package in as a consumer's project would."""

    SHIPPED = ["README.md", "demo.html", "package.json", "qel-assistant.d.ts", "qel-assistant.js"]
    VALUES = ["APP_SCHEME", "DEFAULT_DETECT_TIMEOUT_MS", "DEFAULT_LAUNCH_TIMEOUT_MS",
              "INVALID_ADDRESS_MESSAGE", "POLICY_REFUSAL_PREFIX", "SERVICE_ORIGIN",
              "UNIDENTIFIED_CALLER_MESSAGE", "appUrl", "detect", "launch", "queryEscape"]

    def run_tool(self, args, cwd):
        result = subprocess.run(args, cwd=cwd, capture_output=True, text=True, timeout=300)
        self.assertEqual(result.returncode, 0, "%s\n%s%s" % (args, result.stdout, result.stderr))
        return result.stdout

    def test_declarations_fit_the_module(self):
        # The typed usage file compiles, and every misuse it marks is rejected.
        self.run_tool(["node", "node_modules/typescript/bin/tsc", "-p", "types"], DRIVER_DIR)

        report = json.loads(self.run_tool(["node", "types/exports.mjs", WEB], DRIVER_DIR))
        self.assertEqual(report["declared"], sorted(self.VALUES + ["default"]))
        self.assertEqual(report["module"], report["declared"])
        self.assertEqual(report["defaultKeys"], self.VALUES)
        self.assertEqual(report["mismatches"], [])

    def test_tarball_holds_only_the_module_its_declarations_readme_and_demo(self):
        packed = json.loads(self.run_tool(["npm", "pack", "--dry-run", "--json"], WEB))
        self.assertEqual(len(packed), 1)
        self.assertEqual((packed[0]["name"], packed[0]["version"]), ("qel-assistant", "1.1.0"))
        self.assertEqual(sorted(f["path"] for f in packed[0]["files"]), self.SHIPPED)

        # Every path the manifest names is in the tarball.
        with open(os.path.join(WEB, "package.json"), encoding="utf-8") as f:
            manifest = json.load(f)
        named = [manifest["main"], manifest["types"]] + [
            target for entry in manifest["exports"].values()
            for target in (entry.values() if isinstance(entry, dict) else [entry])]
        for target in named:
            with self.subTest(target=target):
                self.assertIn(os.path.normpath(target), self.SHIPPED)
