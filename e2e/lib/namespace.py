"""Private namespaces for a run: its own network, so the service's port and every connection
on it belong to this run alone, and where asked its own pid namespace, where task ids count up
from 1 and say how many threads the run started."""

import os
import subprocess
import sys

from lib.product import PORT

INSIDE = "QEL_IN_PRIVATE_NETNS"
# Loopback up, and the service's port kept out of the ephemeral range so no outgoing connection
# can borrow it.
SETUP = "ip link set lo up && sysctl -qw net.ipv4.ip_local_reserved_ports=%d" % PORT


def inside():
    """True in a process that rerun_inside started (or one it started in turn)."""
    return os.environ.get(INSIDE) == "1"


def unshare_command(argv, pids=False):
    """The command line that runs `argv` in a new network namespace with SETUP done, and with
    `pids` in a new pid namespace too (with its own /proc)."""
    flags = ["-n"] + (["-p", "-f", "--mount-proc"] if pids else [])
    return ["unshare"] + flags + ["sh", "-c", SETUP + ' && exec "$@"', "sh"] + list(argv)


def namespace_env(pids=False, extra=None):
    """The environment for a process started with unshare_command."""
    env = dict(os.environ)
    env[INSIDE] = "1"
    if pids:
        env["QEL_PRIVATE_PID_NS"] = "1"
    env.update(extra or {})
    return env


def rerun_inside(pids=False, extra_env=None):
    """Runs this script again, with the same arguments, inside new namespaces and exits with its
    status; answers at once where the script already runs inside."""
    if inside():
        return
    argv = [sys.executable, os.path.abspath(sys.argv[0])] + sys.argv[1:]
    inner = subprocess.run(unshare_command(argv, pids), env=namespace_env(pids, extra_env))
    sys.exit(inner.returncode)
