"""End-to-end harness: runs the x86_64 Windows build under wine64 and talks to it over real HTTP.

Every test module runs in a private network namespace (see run.py), so the fixed port 38247 is
free, nothing else on the machine can take it, and modules can run side by side. Each test gets
its own Wine prefix, copied from one template made per run, with its own persistent wineserver;
the service exe and the fixtures are copied into the prefix's drive C.
"""

import http.client
import os
import shutil
import socket
import subprocess
import tempfile
import time
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.environ.get("QEL_WIN64_BUILD", os.path.join(ROOT, "build", "win64"))
SERVICE_EXE = os.path.join(BUILD, "qel-assistant-service.exe")
FIXTURES = os.path.join(BUILD, "fixtures")
WINE = "/usr/lib/wine/wine64"
WINESERVER = "/usr/lib/wine/wineserver64"
PORT = 38247
SERVICE_NAME = "QELAssistantService"
CORS = {
    "Access-Control-Allow-Origin": "*",
    "Access-Control-Allow-Methods": "GET, OPTIONS",
    "Access-Control-Allow-Headers": "Content-Type",
}
USAGE = (
    "qel-assistant-service 用法:\n"
    "  qel-assistant-service.exe               运行服务（SCM 拉起时为服务模式，否则为 standalone 模式）\n"
    "  qel-assistant-service.exe --install     注册 Windows 服务（需管理员，幂等，重复执行为更新配置）\n"
    "  qel-assistant-service.exe --start       启动服务\n"
    "  qel-assistant-service.exe --stop        停止服务（幂等）\n"
    "  qel-assistant-service.exe --uninstall   停止并删除服务（需管理员，幂等）\n"
    "  qel-assistant-service.exe --status      查询服务状态\n"
    "  qel-assistant-service.exe --help        显示本帮助\n"
).encode("utf-8")

_TEMPLATE = os.environ.get("QEL_WINE_TEMPLATE")


def template_prefix():
    """A booted Wine prefix to copy; made once per process unless run.py made one already."""
    global _TEMPLATE
    if _TEMPLATE and os.path.isdir(_TEMPLATE):
        return _TEMPLATE
    base = tempfile.mkdtemp(prefix="qel-wine-template-")
    prefix = os.path.join(base, "prefix")
    env = wine_env(prefix)
    subprocess.run([WINE, "wineboot", "-i"], env=env, check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=300)
    subprocess.run([WINESERVER, "-w"], env=env, timeout=120)
    _TEMPLATE = prefix
    return prefix


def wine_env(prefix, extra=None):
    env = dict(os.environ)
    env.update({"WINEPREFIX": prefix, "WINEDEBUG": "-all", "WINEDLLOVERRIDES": "mscoree,mshtml="})
    env.pop("DISPLAY", None)
    if extra:
        env.update(extra)
    return env


def port_is_free(port=PORT):
    """True when nothing listens on the port (connections in TIME_WAIT do not count)."""
    with socket.socket() as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            s.bind(("127.0.0.1", port))
        except OSError:
            return False
    return True


class WinePrefix:
    """One Wine prefix with a persistent server, the service exe and the fixtures in C:\\qel."""

    def __init__(self):
        self.base = tempfile.mkdtemp(prefix="qel-wine-")
        self.path = os.path.join(self.base, "prefix")
        subprocess.run(["cp", "-a", template_prefix(), self.path], check=True)
        self.env = wine_env(self.path)
        self.drive_c = os.path.join(self.path, "drive_c")
        self.app_dir = os.path.join(self.drive_c, "qel")
        os.makedirs(self.app_dir, exist_ok=True)
        shutil.copy2(SERVICE_EXE, self.app_dir)
        self.exe_win = "C:\\qel\\qel-assistant-service.exe"
        self.processes = []
        started = subprocess.run([WINESERVER, "-p"], env=self.env, timeout=30)
        if started.returncode != 0:
            raise RuntimeError("wineserver -p failed: %d" % started.returncode)
        # The first program in a prefix starts Wine's own background processes, which would
        # inherit (and hold open) the pipes of whatever test command came first.
        subprocess.run([WINE, "cmd", "/c", "exit"], env=self.env, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=120)

    # ---- files ----
    def host_path(self, win_path):
        """Linux path of a C:\\ path inside this prefix."""
        assert win_path[:3].upper() == "C:\\", win_path
        return os.path.join(self.drive_c, *win_path[3:].split("\\"))

    def install_fixture(self, fixture, win_path):
        dest = self.host_path(win_path)
        os.makedirs(os.path.dirname(dest), exist_ok=True)
        if os.path.exists(dest):
            os.remove(dest)  # a new file: a new modification time
        shutil.copy(os.path.join(FIXTURES, fixture), dest)
        return dest

    def log_path(self, service=False):
        # Inside a service Wine points ProgramData at C:\users\Public.
        sub = ("users", "Public") if service else ("ProgramData",)
        return os.path.join(self.drive_c, *sub, "qel-assistant", "qel-assistant-service.log")

    def log_text(self, service=False):
        try:
            with open(self.log_path(service), "rb") as f:
                return f.read().decode("utf-8", "replace")
        except FileNotFoundError:
            return ""

    def log_messages(self, service=False):
        """Log lines without their time stamps."""
        return [line[26:] for line in self.log_text(service).splitlines() if line.startswith("[")]

    # ---- running ----
    def run(self, *args, timeout=60, cwd=None, env=None):
        """Runs a Windows program to completion; answers the CompletedProcess (bytes)."""
        return subprocess.run([WINE] + list(args), env=self._env(env), capture_output=True,
                              timeout=timeout, cwd=cwd)

    def run_service_exe(self, *args, timeout=60):
        return self.run(self.host_path(self.exe_win), *args, timeout=timeout)

    def spawn(self, *args, env=None):
        p = subprocess.Popen([WINE] + list(args), env=self._env(env), stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE)
        self.processes.append(p)
        return p

    def start_standalone(self, wait=True):
        p = self.spawn(self.host_path(self.exe_win))
        if wait:
            wait_for_port(timeout=20, proc=p)
        return p

    def reg_add(self, root, key, value):
        r = self.run("reg", "add", root + "\\" + key, "/ve", "/d", value, "/f")
        assert r.returncode == 0, r.stderr

    def sc(self, *args, timeout=60):
        return self.run("sc", *args, timeout=timeout)

    def _env(self, extra):
        if not extra:
            return self.env
        env = dict(self.env)
        env.update(extra)
        return env

    def close(self):
        subprocess.run([WINESERVER, "-k"], env=self.env, timeout=60,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        subprocess.run([WINESERVER, "-w"], env=self.env, timeout=60)
        for p in self.processes:
            try:
                p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                p.kill()
            for stream in (p.stdout, p.stderr):
                if stream:
                    stream.close()
        shutil.rmtree(self.base, ignore_errors=True)


def wait_for_port(timeout=20.0, proc=None, port=PORT):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc is not None and proc.poll() is not None:
            raise AssertionError("process exited with %d before listening" % proc.returncode)
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                return
        except OSError:
            time.sleep(0.05)
    raise AssertionError("nothing listens on %d after %.0f s" % (port, timeout))


def wait_until(predicate, timeout=10.0, interval=0.05, what="condition"):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(interval)
    raise AssertionError("timed out waiting for " + what)


class Response:
    def __init__(self, status, headers, body):
        self.status = status
        self.headers = headers  # http.client.HTTPMessage: case-insensitive
        self.body = body

    @property
    def text(self):
        return self.body.decode("utf-8")


def request(method, path, port=PORT, timeout=10, headers=None):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        conn.request(method, path, headers=headers or {})
        r = conn.getresponse()
        return Response(r.status, r.headers, r.read())
    finally:
        conn.close()


def raw_exchange(data, port=PORT, timeout=5.0, half_close=False, must_close=False):
    """Sends raw bytes and reads until the server closes (or the time-out). With half_close the
    client then shuts its sending side, as a client that has nothing more to say does; with
    must_close a server that has not closed by the time-out fails the exchange."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(data)
        if half_close:
            s.shutdown(socket.SHUT_WR)
        chunks = []
        try:
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                chunks.append(chunk)
        except ConnectionResetError:
            pass
        except socket.timeout:
            if must_close:
                raise
    return b"".join(chunks)


class PrefixTestCase(unittest.TestCase):
    """A test with a fresh prefix of its own; the prefix is torn down after the test."""

    def setUp(self):
        self.assertTrue(port_is_free(), "port 38247 is taken before the test started")
        self.prefix = WinePrefix()
        self.addCleanup(self.prefix.close)

    def assertCors(self, response):
        for name, value in CORS.items():
            self.assertEqual(response.headers.get(name), value, name)

    def assertLogLineFormat(self, text):
        import re
        for line in text.splitlines():
            if line.startswith("["):
                self.assertRegex(line, r"^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] ")


# ---- Windows service helpers (sc.exe under Wine) ----

import collections as _collections  # noqa: E402
import re as _re  # noqa: E402

ServiceQuery = _collections.namedtuple("ServiceQuery", "state win32_exit_code")


def sc_query(prefix, name=SERVICE_NAME):
    """State and Win32 exit code that `sc query` shows, or None when no such service exists."""
    r = prefix.sc("query", name)
    if r.returncode != 0:
        return None
    text = r.stdout.decode("utf-8", "replace")
    state = _re.search(r"STATE\s*:\s*(\d+)", text)
    code = _re.search(r"WIN32_EXIT_CODE\s*:\s*(\d+)", text)
    assert state and code, text
    return ServiceQuery(int(state.group(1)), int(code.group(1)))


def wait_for_service_state(prefix, state, timeout=20.0, name=SERVICE_NAME):
    """Polls `sc query` until the service is in `state`; answers that ServiceQuery."""
    def reached():
        q = sc_query(prefix, name)
        return q if q is not None and q.state == state else None
    return wait_until(reached, timeout=timeout, interval=0.1, what="service state %d" % state)


def sc_create_service(prefix, name=SERVICE_NAME):
    """Registers the prefix's copy of the service exe with `sc create` (no start)."""
    r = prefix.sc("create", name, "binpath=", prefix.exe_win)
    assert r.returncode == 0, (r.stdout, r.stderr)


def process_names(prefix):
    """Image names of the prefix's running processes, as Wine's process list reports them."""
    # wmic has been seen to hang now and then on a loaded machine; a second try answers.
    for attempt in range(3):
        try:
            r = prefix.run("wmic", "process", "get", "name", timeout=20)
            break
        except subprocess.TimeoutExpired:
            if attempt == 2:
                raise
    assert r.returncode == 0, r.stderr
    raw = r.stdout
    text = raw.decode("utf-16") if raw.startswith(b"\xff\xfe") else raw.decode("utf-8", "replace")
    return [line.strip() for line in text.splitlines()[1:] if line.strip()]


def reg_delete_key(prefix, root, key):
    """Removes a registry key and everything under it; a missing key is fine."""
    prefix.run("reg", "delete", root + "\\" + key, "/f")
