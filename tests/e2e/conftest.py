"""Shared fixtures: the test relay and viewer from tools/, and the WsClient driver program."""

import json
import os
import re
import subprocess
import sys
import threading
import time

import pytest

SOURCE_DIR = os.environ.get("VANTREL_SOURCE_DIR",
                            os.path.abspath(os.path.join(os.path.dirname(__file__), "../..")))
BUILD_DIR = os.environ.get("VANTREL_BUILD_DIR", os.path.join(SOURCE_DIR, "build"))
sys.path.insert(0, os.path.join(SOURCE_DIR, "tools"))

from relay import Relay  # noqa: E402
from viewer import Viewer  # noqa: E402

TOKEN = "s3cret-token-4711"
MACHINE = "machine-under-test"


class Driver:
    """The ws_client_driver program: commands in, events and log lines out."""

    def __init__(self, *args, env=None):
        path = os.path.join(BUILD_DIR, "tests", "e2e", "ws_client_driver")
        self.proc = subprocess.Popen([path, *args], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True, env=env, bufsize=1)
        self.lines = []
        self._cond = threading.Condition()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for line in self.proc.stdout:
            with self._cond:
                self.lines.append(line.rstrip("\n"))
                self._cond.notify_all()

    def cmd(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()

    def mark(self):
        with self._cond:
            return len(self.lines)

    def wait_line(self, pattern, timeout=10, start=0):
        regex = re.compile(pattern)
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                for line in self.lines[start:]:
                    if regex.search(line):
                        return line
                left = deadline - time.monotonic()
                if left <= 0 or (self.proc.poll() is not None and not self._reader.is_alive()):
                    raise TimeoutError(f"no line matching {pattern!r}; last lines:\n" +
                                       "\n".join(self.lines[-15:]))
                self._cond.wait(min(left, 0.5))

    def event(self, name, timeout=10, start=0, **match):
        """Fields of the first event `name` (from line `start` on) whose fields match."""
        prefix = f"EVENT {name} "
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                for line in self.lines[start:]:
                    if line.startswith(prefix):
                        fields = json.loads(line[len(prefix):])
                        if all(fields.get(k) == v for k, v in match.items()):
                            return fields
                left = deadline - time.monotonic()
                if left <= 0:
                    raise TimeoutError(f"no event {name} {match}; last lines:\n" +
                                       "\n".join(self.lines[-15:]))
                self._cond.wait(min(left, 0.5))

    def logs(self, start=0):
        with self._cond:
            return [l[4:] for l in self.lines[start:] if l.startswith("LOG ")]

    def count(self, text, start=0):
        return sum(text in line for line in self.logs(start))

    def wait_count(self, text, count, timeout=10, start=0):
        deadline = time.monotonic() + timeout
        while self.count(text, start) < count:
            if time.monotonic() > deadline:
                raise TimeoutError(f"fewer than {count} lines with {text!r}")
            time.sleep(0.02)

    def wait_log(self, text, timeout=10, start=0):
        return self.wait_line("^LOG .*" + re.escape(text), timeout, start)

    def connect(self, url, token=TOKEN, machine=MACHINE, timeout=15):
        start = self.mark()
        self.cmd(f"connect {url} {machine} {token}")
        return self.event("connect", timeout=timeout, start=start)

    def close(self):
        if self.proc.poll() is None:
            try:
                self.cmd("quit")
                self.proc.wait(timeout=15)
            except (BrokenPipeError, subprocess.TimeoutExpired):
                self.proc.kill()
                self.proc.wait()
        for line in self.lines:
            assert TOKEN not in line, f"auth token in output: {line}"


@pytest.fixture
def relay():
    server = Relay(token=TOKEN).start()
    yield server
    server.stop()


@pytest.fixture
def driver_factory():
    made = []

    def make(*args, env=None):
        d = Driver(*args, env=env)
        made.append(d)
        return d

    yield make
    for d in made:
        d.close()


@pytest.fixture
def agent(relay, driver_factory):
    """A driver whose client approves every session and is connected to the relay."""
    d = driver_factory("--approval", "yes")
    assert d.connect(f"http://127.0.0.1:{relay.port}")["ok"]
    relay.wait_agent(MACHINE)
    return d


def join(relay, timeout=10):
    """A viewer joined to the machine (its session request sent), not yet keyed."""
    return Viewer(relay.url, MACHINE).connect(timeout)


def ready_viewer(relay, agent, timeout=10):
    start = agent.mark()
    viewer = join(relay, timeout)
    agent.wait_log(f"Session started: {viewer.session_id} (awaiting key exchange)", timeout,
                   start)
    viewer.key_exchange(timeout)
    return viewer


SETTLE_ID = "e" * 36


def settle(relay, agent, start):
    """Waits until the relay thread has handled everything the relay sent before: a
    "session_end" for an unused id goes after it and is logged once handled."""
    relay.send_to_agent(MACHINE, json.dumps({"type": "session_end", "session_id": SETTLE_ID}))
    agent.wait_log("Session ended: " + SETTLE_ID, start=start)
