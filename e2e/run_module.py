"""Runs one end-to-end test module and ends with a machine-readable count line."""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))


def main():
    module = sys.argv[1]
    names = sys.argv[2:]
    loader = unittest.TestLoader()
    if names:
        suite = loader.loadTestsFromNames(["%s.%s" % (module, n) for n in names])
    else:
        suite = loader.loadTestsFromName(module)
    result = unittest.TextTestRunner(stream=sys.stdout, verbosity=2).run(suite)
    failed = len(result.failures) + len(result.errors) + len(result.unexpectedSuccesses)
    passed = result.testsRun - failed - len(result.skipped)
    print("E2E-RESULT %s passed=%d failed=%d skipped=%d"
          % (module, passed, failed, len(result.skipped)), flush=True)
    return 0 if failed == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
