"""One Wine prefix per test: copied from a template made once per run, with its own persistent
wineserver, the service exe in C:\\qel, and methods for what the tests do inside it (run
programs, edit the registry, drive the service manager with `sc`, list processes)."""

import atexit
import os
import shutil
import subprocess
import sys
import tempfile

from lib.http_client import wait_for_port
from lib.prefix_layout import PrefixLayout, parse_sc_query, wine_env
from lib.proc import pids_running
from lib.product import FIXTURES, RUNNING, SERVICE_EXE, SERVICE_NAME
from lib.wait import wait_until

WINE = "/usr/lib/wine/wine64"
WINESERVER = "/usr/lib/wine/wineserver64"

_template = os.environ.get("QEL_WINE_TEMPLATE")


def template_prefix():
    """A booted Wine prefix to copy; made once per process unless QEL_WINE_TEMPLATE names one
    already (run.py makes it once and hands it to every module). A template made here is
    removed when this process exits."""
    global _template
    if _template and os.path.isdir(_template):
        return _template
    base = tempfile.mkdtemp(prefix="qel-wine-template-")
    atexit.register(shutil.rmtree, base, ignore_errors=True)
    prefix = os.path.join(base, "prefix")
    env = wine_env(prefix)
    subprocess.run([WINE, "wineboot", "-i"], env=env, check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=300)
    subprocess.run([WINESERVER, "-w"], env=env, timeout=120)
    _template = prefix
    return prefix


# What Wine prints when it could not load a program's image and its fallback, start.exe, could
# not open the file either (seen now and then on a loaded machine, with "Internal error" for a
# program as plain as sc.exe). The program itself never ran. Every program the tests run is an
# exe, so on their output these lines mean only that.
WINE_COULD_NOT_START = (b"Application could not be started, or no application associated with the "
                        b"specified file.\nShellExecuteEx failed: ")


def wine_could_not_start(returncode, stdout):
    """Whether a run ended the way it ends when Wine never started the program."""
    return returncode == 1 and stdout.startswith(WINE_COULD_NOT_START)


def _ready_bytes(stream):
    """What a pipe holds now, without waiting for a writer that may outlive the program."""
    os.set_blocking(stream.fileno(), False)
    try:
        return stream.read() or b""
    except BlockingIOError:
        return b""


class WinePrefix(PrefixLayout):
    """One Wine prefix with a persistent server, the service exe in C:\\qel and the build's
    fixtures at hand. close() ends every Wine process of the prefix and removes it."""

    def __init__(self):
        self.base = tempfile.mkdtemp(prefix="qel-wine-")
        super().__init__(os.path.join(self.base, "prefix"), FIXTURES)
        subprocess.run(["cp", "-a", template_prefix(), self.path], check=True)
        self.env = wine_env(self.path)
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

    # ---- running programs ----

    def run(self, *args, timeout=60, cwd=None, env=None):
        """Runs a Windows program to completion; answers the CompletedProcess (bytes). Its output
        goes to files, not pipes: a Wine background process (re)started by the program inherits
        its standard handles and would hold a pipe open long after the program has ended.

        When Wine itself could not start the program (see wine_could_not_start), that start
        alone is tried once more."""
        r = self._run_once(args, timeout, cwd, env)
        if wine_could_not_start(r.returncode, r.stdout):
            print("wine could not start %s (%s); starting it once more" % (args[0], args[1:]),
                  file=sys.stderr)
            r = self._run_once(args, timeout, cwd, env)
        return r

    def _run_once(self, args, timeout, cwd, env):
        with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
            done = subprocess.run([WINE] + list(args), env=self._env(env), stdin=subprocess.DEVNULL,
                                  stdout=out, stderr=err, timeout=timeout, cwd=cwd)
            out.seek(0)
            err.seek(0)
            return subprocess.CompletedProcess(done.args, done.returncode, out.read(), err.read())

    def run_service_exe(self, *args, timeout=60):
        """Runs the service exe with `args` to completion; answers the CompletedProcess.

        Every way the exe itself ends with exit code 1 writes a log line first. Exit code 1 with
        no output and no new log line therefore means Wine never ran the program (seen once on a
        loaded machine, with Wine's own messages silenced): that start alone is tried again."""
        log_before = self.log_bytes()
        return self._run_once_more_if_never_ran(
            self.host_path(self.exe_win), args, timeout,
            left_no_trace=lambda: self.log_bytes() == log_before)

    def _run_once_more_if_never_ran(self, program, args, timeout, left_no_trace=lambda: True):
        """Runs `program` with `args` like run(), and once more when it ended with exit code 1,
        no output and (per `left_no_trace`) nothing else it always leaves: Wine never ran it."""
        r = self.run(program, *args, timeout=timeout)
        if r.returncode == 1 and not r.stdout and not r.stderr and left_no_trace():
            print("wine exited 1 before %s ran (%s); starting it once more" % (program, args),
                  file=sys.stderr)
            r = self.run(program, *args, timeout=timeout)
        return r

    def spawn(self, *args, env=None):
        """Starts a Windows program and answers its Popen; close() reaps it."""
        p = subprocess.Popen([WINE] + list(args), env=self._env(env), stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE)
        self.processes.append(p)
        return p

    def start_standalone(self, wait=True):
        """Starts the service exe standalone; with `wait`, returns once it listens (starting it
        once more when Wine itself could not start it, as run() does)."""
        p = self.spawn(self.host_path(self.exe_win))
        if not wait:
            return p
        try:
            wait_for_port(timeout=20, proc=p)
        except AssertionError:
            if p.poll() is None or not wine_could_not_start(p.returncode, _ready_bytes(p.stdout)):
                raise
            print("wine could not start the service exe; starting it once more", file=sys.stderr)
            p = self.spawn(self.host_path(self.exe_win))
            wait_for_port(timeout=20, proc=p)
        return p

    def wineserver_pids(self):
        """Linux pids of this prefix's wineserver, which does much of the work of Wine's system
        calls (and keeps a descriptor of every socket of the prefix's programs)."""
        return pids_running(b"wineserver", b"WINEPREFIX=" + self.path.encode())

    def process_names(self):
        """Image names of the prefix's running processes, as Wine's process list reports them."""
        # wmic has been seen to hang now and then on a loaded machine; a second try answers.
        for attempt in range(3):
            try:
                r = self.run("wmic", "process", "get", "name", timeout=20)
                break
            except subprocess.TimeoutExpired:
                if attempt == 2:
                    raise
        assert r.returncode == 0, r.stderr
        raw = r.stdout
        text = raw.decode("utf-16") if raw.startswith(b"\xff\xfe") else raw.decode("utf-8", "replace")
        return [line.strip() for line in text.splitlines()[1:] if line.strip()]

    def _env(self, extra):
        if not extra:
            return self.env
        env = dict(self.env)
        env.update(extra)
        return env

    # ---- registry ----

    def reg(self, *args, timeout=60):
        """Runs Wine's `reg` with `args`; answers the CompletedProcess (bytes).

        reg writes a line on every outcome, success included, so exit code 1 with no output means
        Wine never ran it (as with the service exe, see run_service_exe): that start alone is tried
        again."""
        return self._run_once_more_if_never_ran("reg", args, timeout)

    def reg_add(self, root, key, value):
        """Sets the default value of `root\\key`, creating the key."""
        r = self.reg("add", root + "\\" + key, "/ve", "/d", value, "/f")
        assert r.returncode == 0, r.stderr

    def reg_delete_key(self, root, key):
        """Removes a registry key and everything under it; a missing key is fine."""
        self.reg("delete", root + "\\" + key, "/f")

    # ---- service manager ----

    def sc(self, *args, timeout=60):
        """Runs `sc` with `args` like run(); answers the CompletedProcess (bytes)."""
        return self.run("sc", *args, timeout=timeout)

    def sc_create_service(self, name=SERVICE_NAME):
        """Registers the prefix's copy of the service exe with `sc create` (no start)."""
        r = self.sc("create", name, "binpath=", self.exe_win)
        assert r.returncode == 0, (r.stdout, r.stderr)

    def sc_query(self, name=SERVICE_NAME):
        """The ServiceQuery that `sc query` shows, or None when no such service exists."""
        r = self.sc("query", name)
        if r.returncode != 0:
            return None
        query = parse_sc_query(r.stdout)
        assert query is not None, r.stdout
        return query

    def start_service(self, name=SERVICE_NAME):
        """Registers the service with `sc create`, starts it with `sc start` and answers once the
        service manager shows it running (which may be before it serves)."""
        self.sc_create_service(name)
        r = self.sc("start", name)
        assert r.returncode == 0, (r.stdout, r.stderr)
        self.wait_for_service_state(RUNNING, name=name)

    def wait_for_service_state(self, state, timeout=20.0, name=SERVICE_NAME):
        """Polls `sc query` until the service is in `state`; answers that ServiceQuery."""
        def reached():
            q = self.sc_query(name)
            return q if q is not None and q.state == state else None
        return wait_until(reached, timeout=timeout, interval=0.1, what="service state %d" % state)
