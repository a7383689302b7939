"""Where things are in a Wine prefix and what its tools print, whichever Wine runs it (wine64 on
this machine, the 32-bit wine of the i386 guest): the environment for its programs, the Linux
path of a C:\\ path, the product's log in it, and the state `sc query` shows.

Plain Python 3 only: the i386 guest's own Python runs it too."""

import collections
import os
import re
import shutil

# State and Win32 exit code of a service, as `sc query` shows them.
ServiceQuery = collections.namedtuple("ServiceQuery", "state win32_exit_code")


def wine_env(prefix, extra=None):
    """The environment for Wine programs in `prefix`: quiet, without a display or .NET/HTML."""
    env = dict(os.environ)
    env.update({"WINEPREFIX": prefix, "WINEDEBUG": "-all", "WINEDLLOVERRIDES": "mscoree,mshtml="})
    env.pop("DISPLAY", None)
    if extra:
        env.update(extra)
    return env


def parse_sc_query(output):
    """The ServiceQuery in the output (bytes) of a successful `sc query`, or None where it shows
    no state and exit code."""
    text = output.decode("utf-8", "replace")
    state = re.search(r"STATE\s*:\s*(\d+)", text)
    code = re.search(r"WIN32_EXIT_CODE\s*:\s*(\d+)", text)
    if not state or not code:
        return None
    return ServiceQuery(int(state.group(1)), int(code.group(1)))


class PrefixLayout:
    """The files of the Wine prefix at `path`, with the fixtures to install found in
    `fixtures`."""

    def __init__(self, path, fixtures):
        self.path = path
        self.fixtures = fixtures
        self.drive_c = os.path.join(path, "drive_c")

    def host_path(self, win_path):
        """Linux path of a C:\\ path inside this prefix."""
        assert win_path[:3].upper() == "C:\\", win_path
        return os.path.join(self.drive_c, *win_path[3:].split("\\"))

    def install_fixture(self, fixture, win_path):
        """Copies a built fixture to `win_path` as a new file (so a new modification time);
        answers its Linux path."""
        dest = self.host_path(win_path)
        os.makedirs(os.path.dirname(dest), exist_ok=True)
        if os.path.exists(dest):
            os.remove(dest)
        shutil.copy(os.path.join(self.fixtures, fixture), dest)
        return dest

    def log_path(self, service=False):
        """Linux path of the service's log, as written standalone or in service mode."""
        # Inside a service Wine points ProgramData at C:\users\Public.
        sub = ("users", "Public") if service else ("ProgramData",)
        return os.path.join(self.drive_c, *sub, "qel-assistant", "qel-assistant-service.log")

    def log_bytes(self, service=False):
        """The whole log as written, or b"" when there is none yet."""
        try:
            with open(self.log_path(service), "rb") as f:
                return f.read()
        except FileNotFoundError:
            return b""

    def log_text(self, service=False):
        """The whole log, or "" when there is none yet."""
        return self.log_bytes(service).decode("utf-8", "replace")

    def log_messages(self, service=False):
        """Log lines without their time stamps."""
        return [line[26:] for line in self.log_text(service).splitlines() if line.startswith("[")]
