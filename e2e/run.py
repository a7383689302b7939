"""Runs end-to-end test modules, each in a private network namespace, two at a time.

Usage: run.py [module[:Class.test] ...]   (default: every e2e/test_*.py)
Prints each module's output once it finishes, then "N passed, N failed".
"""

import concurrent.futures
import glob
import os
import re
import subprocess
import sys
import time

from lib import namespace
from lib.wine_prefix import template_prefix

HERE = os.path.dirname(os.path.abspath(__file__))


def run_module(selector, env):
    module, _, names = selector.partition(":")
    argv = [sys.executable, os.path.join(HERE, "run_module.py"), module]
    argv += [name for name in names.split(",") if name]
    started = time.monotonic()
    proc = subprocess.run(namespace.unshare_command(argv), env=env,
                          capture_output=True, text=True, timeout=1500)
    output = proc.stdout + proc.stderr
    m = re.search(r"E2E-RESULT \S+ passed=(\d+) failed=(\d+)", output)
    passed, failed = (int(m.group(1)), int(m.group(2))) if m else (0, 1)
    if proc.returncode != 0 and failed == 0:
        failed = 1
    return selector, passed, failed, output, time.monotonic() - started


def main():
    selectors = sys.argv[1:] or sorted(
        os.path.splitext(os.path.basename(p))[0] for p in glob.glob(os.path.join(HERE, "test_*.py")))
    env = namespace.namespace_env(extra={"QEL_WINE_TEMPLATE": template_prefix()})
    jobs = int(os.environ.get("QEL_E2E_JOBS", "2"))
    total_passed = total_failed = 0
    with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
        for selector, passed, failed, output, seconds in pool.map(lambda s: run_module(s, env), selectors):
            print("==== e2e %s: %d passed, %d failed (%.0f s)" % (selector, passed, failed, seconds))
            if failed or os.environ.get("QEL_E2E_VERBOSE"):
                print(output)
            total_passed += passed
            total_failed += failed
    print("e2e: %d passed, %d failed" % (total_passed, total_failed))
    return 0 if total_failed == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
