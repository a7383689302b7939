"""The Windows Installer package as the tests see it: building one from a given exe and version,
and reading its tables back with msiinfo."""

import os
import subprocess
import sys

from lib.product import ROOT

sys.path.insert(0, os.path.join(ROOT, "scripts", "lib"))
from check_exe import fixed_versions  # noqa: E402,F401  (the version resource's reader)

PACKAGE_SCRIPT = os.path.join(ROOT, "scripts", "lib", "package.py")
DIST = os.path.join(ROOT, "build", "dist")
SHIPPED_EXE = os.path.join(ROOT, "build", "win32", "qel-assistant-service.exe")
VERSION = "1.1.0.0"
UPGRADE_CODE = "{32FF22B4-6466-40B5-A30E-5BE2BF079EBC}"


def shipped_package():
    return os.path.join(DIST, "qel-assistant-service-%s-x86.msi" % VERSION)


def build_package(exe, out, version=None, force_failure=False, env=None):
    """Runs the package build; answers its CompletedProcess (text). Signing comes from `env`
    only: the QEL_SIGN_* variables of the caller's environment are dropped."""
    cmd = [sys.executable, PACKAGE_SCRIPT, "--exe", exe, "--out", out]
    if version:
        cmd += ["--version", version]
    if force_failure:
        cmd.append("--force-failure")
    full_env = {k: v for k, v in os.environ.items() if not k.startswith("QEL_SIGN_")}
    full_env.update(env or {})
    return subprocess.run(cmd, capture_output=True, text=True, env=full_env, timeout=300)


def _export(msi, name):
    """The lines of table `name` as msiinfo exports it (column names, column types, the table's
    name and primary key, then the rows); None for a table the package lacks."""
    done = subprocess.run(["msiinfo", "export", msi, name], capture_output=True, timeout=60)
    if done.returncode != 0:
        return None
    text = done.stdout.decode("utf-8")
    return text.split("\r\n") if "\r\n" in text else text.split("\n")


def table(msi, name):
    """The rows of table `name` as dicts by column name; [] for a table the package lacks."""
    lines = _export(msi, name)
    if lines is None:
        return []
    columns = lines[0].split("\t")
    return [dict(zip(columns, line.split("\t"))) for line in lines[3:] if line]


def definition(msi, name):
    """Table `name` as the database defines it: [(column, type code, in the primary key)], the
    type codes as exported ("s72": string of 72, "i2": 2-byte integer, upper case: nullable,
    "l": localizable string); None for a table the package lacks."""
    lines = _export(msi, name)
    if lines is None:
        return None
    columns, types, keys = lines[0].split("\t"), lines[1].split("\t"), lines[2].split("\t")[1:]
    return [(column, code, column in keys) for column, code in zip(columns, types)]


def tables(msi):
    done = subprocess.run(["msiinfo", "tables", msi], capture_output=True, text=True, timeout=60)
    return set(done.stdout.split())


def summary(msi):
    """The summary information as {field: value}."""
    done = subprocess.run(["msiinfo", "suminfo", msi], capture_output=True, text=True,
                          check=True, timeout=60)
    return dict(line.split(": ", 1) for line in done.stdout.splitlines() if ": " in line)
