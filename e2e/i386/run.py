"""Runs the i686 product for real: one boot of the 32-bit guest runs every check in guest_checks.py.

Usage: run.py [--exe PATH] [--fixtures DIR] [--keep DIR]
  --exe       the product to test (default build/win32/qel-assistant-service.exe)
  --fixtures  the i686 fixtures (default build/win32/fixtures)
  --keep      where the guest's console log and result files go (default build/logs/i386)
  --msi       the package to install (default build/dist/qel-assistant-service-<exe's version>-x86.msi)

Builds the guest image first when this machine has none for the current recipe (see
scripts/lib/i386_guest.sh). The guest runs on a throw-away overlay of the image, with the payload
(product, fixtures, checks and the shared e2e/lib) on a read-only tar disk and its results
written as a tar to a third disk. Prints each check with its time and reason, then "N passed,
N failed".
"""

import argparse
import io
import json
import os
import re
import shutil
import subprocess
import sys
import tarfile
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
LIB = os.path.join(ROOT, "e2e", "lib")
FIXTURES = ["versioned.exe", "versioned2.exe", "unversioned.exe", "stayalive.exe", "recorder.exe",
            "http_get.exe"]
# The whole boot: on a quiet machine about 4 minutes; room for a loaded one.
BOOT_TIMEOUT_SECONDS = 25 * 60
RESULTS_DISK_BYTES = 64 << 20
GUEST_RUN = b"#!/bin/sh\nexec python3 -u /payload/guest_checks.py\n"


def shipped_package(exe):
    """build/dist's package of the exe's own version (package.py names it so)."""
    sys.path.insert(0, os.path.join(ROOT, "scripts", "lib"))
    from check_exe import fixed_versions
    with open(exe, "rb") as f:
        found = fixed_versions(f.read())
    version = ".".join(str(part) for part in found[0]) if found else "unknown"
    return os.path.join(ROOT, "build", "dist", "qel-assistant-service-%s-x86.msi" % version)


def ensure_image():
    started = time.monotonic()
    proc = subprocess.run([os.path.join(ROOT, "scripts", "lib", "i386_guest.sh"), "build"],
                          stdout=subprocess.PIPE, text=True)
    if proc.returncode != 0:
        raise SystemExit("i386 guest image: build failed\n0 passed, 1 failed")
    image = proc.stdout.strip().splitlines()[-1]
    print("guest image %s ready after %.0f s" % (image, time.monotonic() - started), flush=True)
    return image


def make_payload(path, exe, fixtures, msi):
    with tarfile.open(path, "w") as tar:
        tar.add(exe, arcname="qel-assistant-service.exe")
        if msi:
            tar.add(msi, arcname="qel-assistant-service.msi")
        for name in FIXTURES:
            tar.add(os.path.join(fixtures, name), arcname="fixtures/" + name)
        tar.add(os.path.join(HERE, "guest_checks.py"), arcname="guest_checks.py")
        # The shared helpers as the package `lib`, as the checks import them.
        for name in sorted(os.listdir(LIB)):
            if name.endswith(".py"):
                tar.add(os.path.join(LIB, name), arcname="lib/" + name)
        tar.add(os.path.join(HERE, "guest_msi.py"), arcname="guest_msi.py")
        run = tarfile.TarInfo("run")
        run.size, run.mode = len(GUEST_RUN), 0o755
        tar.addfile(run, io.BytesIO(GUEST_RUN))


def qemu_command(image, payload, results, console):
    return [
        "qemu-system-i386",
        # Without -smap: the guest kernel kills every Wine process on its iret otherwise.
        "-cpu", "max,-smap", "-smp", "2", "-m", "1536", "-accel", "tcg",
        "-display", "none", "-no-reboot", "-monitor", "none", "-serial", "file:" + console,
        "-kernel", os.path.join(image, "vmlinuz"), "-initrd", os.path.join(image, "initrd.img"),
        "-append", "console=ttyS0 quiet panic=-1 qel.mode=run",
        "-drive", "file=%s,format=raw,if=virtio,snapshot=on" % os.path.join(image, "disk.img"),
        "-drive", "file=%s,format=raw,if=virtio,readonly=on" % payload,
        "-drive", "file=%s,format=raw,if=virtio" % results,
        "-nic", "none",
    ]


def boot(image, payload, results, console):
    """Runs the guest to its power-off, relaying the checks' lines as they come."""
    started = time.monotonic()
    proc = subprocess.Popen(qemu_command(image, payload, results, console),
                            stdin=subprocess.DEVNULL)
    relayed = 0
    timed_out = False
    while proc.poll() is None:
        time.sleep(2)
        relayed = relay(console, relayed, started)
        if time.monotonic() - started > BOOT_TIMEOUT_SECONDS:
            proc.kill()
            timed_out = True
    proc.wait()
    relay(console, relayed, started)
    return time.monotonic() - started, timed_out


def relay(console, relayed, started):
    try:
        with open(console, "rb") as f:
            lines = f.read().decode("utf-8", "replace").splitlines()
    except FileNotFoundError:
        return relayed
    shown = [l for l in lines if re.match(r"^(QEL-|standalone answering|service answering)", l)]
    for line in shown[relayed:]:
        print("  [%4.0f s] %s" % (time.monotonic() - started, line), flush=True)
    return len(shown)


def read_results(results_disk, keep):
    try:
        with tarfile.open(results_disk) as tar:
            tar.extractall(keep)
    except tarfile.TarError as e:
        return None, "no results from the guest (%s)" % e
    try:
        with open(os.path.join(keep, "results.json"), encoding="utf-8") as f:
            return json.load(f), None
    except (OSError, ValueError) as e:
        return None, "no results.json from the guest (%s)" % e


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--exe", default=os.path.join(ROOT, "build", "win32",
                                                      "qel-assistant-service.exe"))
    parser.add_argument("--fixtures", default=os.path.join(ROOT, "build", "win32", "fixtures"))
    parser.add_argument("--keep", default=os.path.join(ROOT, "build", "logs", "i386"))
    parser.add_argument("--msi", help="default: build/dist's package of the exe's version")
    args = parser.parse_args()
    if not args.msi:
        args.msi = shipped_package(args.exe)

    started = time.monotonic()
    image = ensure_image()
    shutil.rmtree(args.keep, ignore_errors=True)
    os.makedirs(args.keep)
    work = tempfile.mkdtemp(prefix="qel-i386-")
    try:
        payload = os.path.join(work, "payload.tar")
        results_disk = os.path.join(work, "results.img")
        console = os.path.join(args.keep, "console.log")
        make_payload(payload, args.exe, args.fixtures,
                     args.msi if os.path.exists(args.msi) else None)
        with open(results_disk, "wb") as f:
            f.truncate(RESULTS_DISK_BYTES)
        seconds, timed_out = boot(image, payload, results_disk, console)
        results, problem = read_results(results_disk, args.keep)
    finally:
        shutil.rmtree(work, ignore_errors=True)

    print("guest boot: %.0f s%s" % (seconds, " (killed: time limit)" if timed_out else ""))
    checks = results["checks"] if results else []
    if results:
        print("guest kernel to checks: %.1f s" % results["booted_seconds"])
    for c in checks:
        print("%s %s (%.1f s)%s" % ("PASS" if c["passed"] else "FAIL", c["name"], c["seconds"],
                                    ": " + c["reason"] if c["reason"] else ""))
    passed = sum(1 for c in checks if c["passed"])
    failed = len(checks) - passed
    if problem:
        print(problem + " (console: %s)" % console)
        failed += 1
    print("i386 suite: %.0f s in all; logs in %s" % (time.monotonic() - started, args.keep))
    print("%d passed, %d failed" % (passed, failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
