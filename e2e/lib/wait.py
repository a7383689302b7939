"""Polling with a bound in seconds."""

import time


def wait_until(predicate, timeout=10.0, *, interval=0.05, what="condition"):
    """Calls `predicate` until it answers a true value and answers that value; raises
    AssertionError naming `what` once `timeout` seconds pass without one."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(interval)
    raise AssertionError("timed out after %.0f s waiting for %s" % (timeout, what))
