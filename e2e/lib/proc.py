"""What Linux's /proc says about the processes of a run: memory and threads, CPU time, the last
task id handed out, and which processes run a given program."""

import os


def proc_status(pid):
    """Threads and resident memory (KiB) of a live process; AssertionError once it has ended
    (a zombie keeps its status file but no memory)."""
    fields = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            name, _, value = line.partition(":")
            fields[name] = value.strip()
    if "VmRSS" not in fields:
        raise AssertionError("the server process %d has ended" % pid)
    return {"threads": int(fields["Threads"]), "rss_kib": int(fields["VmRSS"].split()[0])}


def cpu_seconds(pid):
    """User plus system CPU time the process has used; FileNotFoundError once it is gone."""
    with open("/proc/%d/stat" % pid) as f:
        # The name in parentheses may hold spaces: the fields that follow it are counted from ")".
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def total_cpu_seconds(pids):
    """CPU time of all of `pids` together; a process that has ended adds nothing."""
    total = 0.0
    for pid in pids:
        try:
            total += cpu_seconds(pid)
        except FileNotFoundError:
            pass
    return total


def last_task_id():
    """The last task id handed out in this pid namespace when the caller runs in a private one
    (QEL_PRIVATE_PID_NS=1, set by lib.namespace), else None: elsewhere other programs start tasks
    too."""
    if os.environ.get("QEL_PRIVATE_PID_NS") != "1":
        return None
    with open("/proc/sys/kernel/ns_last_pid") as f:
        return int(f.read())


def pids_running(program, environment_entry=None):
    """Pids of the processes whose command line holds `program` (bytes) and, when
    `environment_entry` (bytes, "NAME=value") is given, whose environment holds exactly that
    entry. Processes that end while they are read are left out."""
    pids = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/cmdline" % entry, "rb") as f:
                if program not in f.read():
                    continue
            if environment_entry is not None:
                with open("/proc/%s/environ" % entry, "rb") as f:
                    if environment_entry not in f.read().split(b"\0"):
                        continue
        except OSError:
            continue
        pids.append(int(entry))
    return pids
