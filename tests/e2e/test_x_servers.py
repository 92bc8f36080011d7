"""The tests' private X servers end with the test process that started them, also when it is
killed outright, so an aborted test leaves no server behind."""

import os
import select
import signal
import subprocess
import sys
import time

from conftest import SOURCE_DIR

# A test process of its own: starts a server as the fixtures do, names it, and waits.
CHILD = """
import sys, time
sys.path.insert(0, sys.argv[1])
from conftest import XServer
server = XServer(320, 240)
print(server.proc.pid, server.display, flush=True)
time.sleep(60)
"""


def running(pid):
    """Running: neither ended nor a zombie waiting to be reaped."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rpartition(")")[2].split()[0] != "Z"
    except FileNotFoundError:
        return False


def test_server_ends_when_its_test_process_is_killed():
    child = subprocess.Popen(
        [sys.executable, "-c", CHILD, os.path.join(SOURCE_DIR, "tests", "e2e")],
        stdout=subprocess.PIPE, text=True)
    try:
        ready, _, _ = select.select([child.stdout], [], [], 30)
        assert ready, "the test process did not name its X server within 30 s"
        pid, display = child.stdout.readline().split()
        pid = int(pid)
        assert running(pid), f"the X server {pid} on {display} is not running"
    finally:
        child.send_signal(signal.SIGKILL)
        child.wait(timeout=10)

    deadline = time.monotonic() + 10
    while running(pid) and time.monotonic() < deadline:
        time.sleep(0.02)
    left_behind = running(pid)
    if left_behind:
        os.kill(pid, signal.SIGKILL)  # not to leave it to the next test
    assert not left_behind, f"the X server {pid} on {display} outlived its test process"
