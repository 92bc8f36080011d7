"""Shared fixtures: the test relay and viewer from tools/, the WsClient driver program, and the
agent program with a private X display, a painter on it and a decoder of what it streams."""

import datetime
import json
import os
import queue
import re
import select
import signal
import socket
import struct
import subprocess
import sys
import threading
import time

import av
import numpy as np
import pytest

SOURCE_DIR = os.environ.get("VANTREL_SOURCE_DIR",
                            os.path.abspath(os.path.join(os.path.dirname(__file__), "../..")))
BUILD_DIR = os.environ.get("VANTREL_BUILD_DIR", os.path.join(SOURCE_DIR, "build"))
sys.path.insert(0, os.path.join(SOURCE_DIR, "tools"))

from parent_death import die_with_parent  # noqa: E402
from relay import Relay  # noqa: E402
from viewer import Viewer  # noqa: E402

TOKEN = "s3cret-token-4711"
MACHINE = "machine-under-test"


class OutputLines:
    """The lines a child process writes, collected on a thread of their own."""

    def _collect(self, stream):
        self.lines = []
        self._done = False
        self._cond = threading.Condition()
        self._reader = threading.Thread(target=self._read, args=(stream,), daemon=True)
        self._reader.start()

    def _read(self, stream):
        for line in stream:
            with self._cond:
                self.lines.append(line.rstrip("\n"))
                self._cond.notify_all()
        with self._cond:
            self._done = True
            self._cond.notify_all()

    def mark(self):
        with self._cond:
            return len(self.lines)

    def _wait(self, find, timeout, failure):
        """The first result of `find()` (called with the lines locked) that is not None; raises
        TimeoutError(failure()) once `timeout` has passed or the output has ended."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                found = find()
                if found is not None:
                    return found
                left = deadline - time.monotonic()
                if left <= 0 or self._done:
                    raise TimeoutError(failure())
                self._cond.wait(min(left, 0.5))


class Driver(OutputLines):
    """The ws_client_driver program: commands in, events and log lines out."""

    def __init__(self, *args, env=None):
        path = os.path.join(BUILD_DIR, "tests", "e2e", "ws_client_driver")
        self.proc = subprocess.Popen([path, *args], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True, env=env, bufsize=1)
        self._collect(self.proc.stdout)

    def cmd(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()

    def wait_line(self, pattern, timeout=10, start=0):
        regex = re.compile(pattern)
        return self._wait(
            lambda: next((line for line in self.lines[start:] if regex.search(line)), None),
            timeout, lambda: f"no line matching {pattern!r}; last lines:\n" +
            "\n".join(self.lines[-15:]))

    def event(self, name, timeout=10, start=0, **match):
        """Fields of the first event `name` (from line `start` on) whose fields match."""
        prefix = f"EVENT {name} "

        def find():
            for line in self.lines[start:]:
                if line.startswith(prefix):
                    fields = json.loads(line[len(prefix):])
                    if all(fields.get(k) == v for k, v in match.items()):
                        return fields
            return None

        return self._wait(find, timeout, lambda: f"no event {name} {match}; last lines:\n" +
                          "\n".join(self.lines[-15:]))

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
                self.proc.wait(timeout=STEP_TIMEOUT)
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
    # The viewer can have the reply before the agent's lines about it have been read here.
    agent.wait_log(f"E2E: Key exchange complete for session {viewer.session_id}", timeout,
                   start)
    return viewer


# A clipboard message with the text "abc".
CLIPBOARD_ABC = "0a03000000616263"
# Colour conversion and compression move flat colours by a few steps at most.
TOLERANCE = 16


def no_frame(viewer, wait=0.5):
    """True when no frame reaches the viewer for `wait` seconds."""
    try:
        viewer.recv_raw(timeout=wait)
    except TimeoutError:
        return True
    return False


def counter_of(nonce):
    """The message counter inside a nonce."""
    return struct.unpack("<Q", nonce[4:12])[0]


def rgb(hex_colour):
    return np.array([int(hex_colour[i:i + 2], 16) for i in (0, 2, 4)])


def share_matching(picture, region, colour, tolerance=TOLERANCE):
    """The share of the region's pixels within the tolerance of the colour."""
    x0, y0, x1, y1 = region
    block = picture[y0:y1, x0:x1].astype(int)
    return np.all(np.abs(block - rgb(colour)) <= tolerance, axis=2).mean()


SETTLE_ID = "e" * 36


def settle(relay, agent, start, timeout=20):
    """Waits until the relay thread has handled everything the relay sent before: a
    "session_end" for an unused id goes after it and is logged once handled. Such lines are
    rate-limited, so after a flood of them the end is sent again until one shows."""
    deadline = time.monotonic() + timeout
    while True:
        relay.send_to_agent(MACHINE, json.dumps({"type": "session_end",
                                                 "session_id": SETTLE_ID}))
        try:
            agent.wait_log("Session ended: " + SETTLE_ID, timeout=1.5, start=start)
            return
        except TimeoutError:
            if time.monotonic() > deadline:
                raise


# -- the relay in a process of its own ---------------------------------------------------------


class RelayProcess:
    """tools/relay.py in a process of its own, so that it can be killed outright."""

    def __init__(self, port=0):
        self.proc = subprocess.Popen(
            [sys.executable, os.path.join(SOURCE_DIR, "tools", "relay.py"), "--token", TOKEN,
             "--port", str(port)], stdout=subprocess.PIPE, text=True)
        self.events = []
        self._cond = threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()
        self.port = self.wait(lambda e: e["event"] == "listening")["port"]
        self.url = f"ws://127.0.0.1:{self.port}"

    def _read(self):
        for line in self.proc.stdout:
            with self._cond:
                self.events.append(json.loads(line))
                self._cond.notify_all()

    # The in-process relay's waits, over the events read from this process's output (the
    # same `events` and `_cond`).
    wait_event = Relay.wait_event
    wait_agent = Relay.wait_agent

    def wait(self, predicate, timeout=15):
        return self.wait_event(predicate, timeout)

    def kill(self):
        self.proc.send_signal(signal.SIGKILL)
        self.proc.wait(timeout=STEP_TIMEOUT)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# -- the agent program and its desktop ---------------------------------------------------------

# Generous bounds for single steps: the sanitizer builds run the agent several times slower, and
# CI runs on two cores.
STEP_TIMEOUT = 60
# The stream tests' frame rate: the encoder puts a key frame every 2 × fps frames.
AGENT_FPS = 20
SANITIZER_MARKS = ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "WARNING: ThreadSanitizer",
                   "runtime error:")


def _read_line(fd, timeout):
    data = b""
    deadline = time.monotonic() + timeout
    while not data.endswith(b"\n"):
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([fd], [], [], left)[0]:
            raise TimeoutError("Xvfb did not name its display")
        chunk = os.read(fd, 64)
        if not chunk:
            raise RuntimeError("Xvfb ended before it named its display")
        data += chunk
    return data.decode().strip()


class XServer:
    """A private Xvfb on a free display number (it picks the number itself). It ends with the
    thread that started it, also when the test process is killed."""

    def __init__(self, width, height, extra_args=()):
        read_end, write_end = os.pipe()
        # -noreset: without it the server resets whenever its last client leaves.
        self.proc = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_end), "-screen", "0", f"{width}x{height}x24",
             "-nolisten", "tcp", "-noreset", *extra_args],
            pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            preexec_fn=die_with_parent())
        os.close(write_end)
        try:
            self.display = ":" + _read_line(read_end, STEP_TIMEOUT)
        finally:
            os.close(read_end)
        self.width, self.height = width, height

    def run(self, *command):
        """An X client command on this display; its standard output."""
        env = dict(os.environ, DISPLAY=self.display)
        return subprocess.run(command, env=env, capture_output=True, text=True,
                              timeout=STEP_TIMEOUT).stdout

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait(timeout=STEP_TIMEOUT)


def end_command_process(proc):
    """Ends a helper that reads commands on its standard input: "quit", then a kill if it does
    not end within 10 s."""
    if proc.poll() is None:
        try:
            proc.stdin.write("quit\n")
            proc.stdin.flush()
            proc.wait(timeout=10)
        except (BrokenPipeError, subprocess.TimeoutExpired):
            proc.kill()
            proc.wait(timeout=STEP_TIMEOUT)


# x_painter's frame counter: the low COUNTER_BITS bits of the frame number, bit i a white (1) or
# black (0) square of COUNTER_BLOCK pixels at x = i * COUNTER_BLOCK along the top edge.
COUNTER_BLOCK = 48
COUNTER_BITS = 16


class Painter:
    """tests/e2e/x_painter on a display: known content, and a frame counter while animating."""

    def __init__(self, display):
        path = os.path.join(BUILD_DIR, "tests", "e2e", "x_painter")
        self.proc = subprocess.Popen([path, "--display", display], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True, bufsize=1)
        self._answers = queue.Queue()
        self._painted = 0
        self.frames = []  # (counter, painted at in monotonic microseconds) of every frame
        self._painted_at = {}  # counter value -> when it was last painted
        self._cond = threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            if line.startswith("frame "):
                _, number, at_us = line.split()
                counter = int(number) % (1 << COUNTER_BITS)
                with self._cond:
                    self.frames.append((counter, int(at_us)))
                    self._painted += 1
                    self._painted_at[counter] = int(at_us) / 1e6
                    self._cond.notify_all()
            else:
                self._answers.put(line.strip())

    def cmd(self, line):
        """One command; returns once the X server holds the new content."""
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        try:
            answer = self._answers.get(timeout=STEP_TIMEOUT)
        except queue.Empty:
            raise TimeoutError(f"x_painter did not answer {line!r}") from None
        assert answer.startswith("ok "), answer

    def painted(self):
        with self._cond:
            return self._painted

    def painted_at(self, counter):
        """When the counter value was last painted, on time.monotonic()'s clock; None if never."""
        with self._cond:
            return self._painted_at.get(counter)

    def wait_painted(self, count, timeout=STEP_TIMEOUT):
        """Waits until `count` animation frames have been painted since the start."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while self._painted < count:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise TimeoutError(f"x_painter painted only {self._painted} frames")
                self._cond.wait(left)

    def close(self):
        end_command_process(self.proc)


LOG_LINE = re.compile(r"^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] \[(\w+)\] (.*)$")


def log_time(line):
    """The time stamp of a log line, in seconds."""
    return datetime.datetime.strptime(line[1:24], "%Y-%m-%d %H:%M:%S.%f").timestamp()


class AgentProcess(OutputLines):
    """The agent program, with a HOME and a working directory of its own. Its standard output
    and error are read line by line (the console log, the codec library's messages and any
    sanitizer report)."""

    def __init__(self, folder, display, config, args=(), raw_config=None, preexec_fn=None):
        self.home = folder / "home"
        self.cwd = folder / "run"
        config_dir = self.home / "Library" / "Application Support" / "Vantrel"
        config_dir.mkdir(parents=True)
        self.cwd.mkdir()
        text = raw_config if raw_config is not None else json.dumps(config)
        self.secrets = {TOKEN, config["auth_token"]}
        (config_dir / "config.json").write_text(text)
        env = dict(os.environ, HOME=str(self.home), DISPLAY=display)
        self.proc = subprocess.Popen([os.path.join(BUILD_DIR, "agent"), *args], cwd=self.cwd,
                                     env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                     text=True, encoding="utf-8", errors="replace", bufsize=1,
                                     preexec_fn=preexec_fn)
        self._collect(self.proc.stdout)

    def wait_log(self, text, timeout=STEP_TIMEOUT, start=0):
        """The index of the first output line from `start` on that contains `text`."""
        return self._wait(lambda: self.index(text, start), timeout,
                          lambda: f"no line with {text!r}; last lines:\n" +
                          "\n".join(self.lines[-20:]))

    def index(self, text, start=0):
        """The index of the first line from `start` on that contains `text`, or None."""
        with self._cond:
            return next((i for i in range(start, len(self.lines)) if text in self.lines[i]),
                        None)

    def count(self, text, start=0):
        with self._cond:
            return sum(text in line for line in self.lines[start:])

    def messages(self, start=0):
        """(level, text) of each log line from `start` on; other output is left out."""
        with self._cond:
            matches = [LOG_LINE.match(line) for line in self.lines[start:]]
        return [(m.group(1), m.group(2)) for m in matches if m]

    def send_signal(self, number):
        self.proc.send_signal(number)

    def wait_exit(self, timeout=STEP_TIMEOUT):
        """The exit status, once the process has ended and all its output is read."""
        code = self.proc.wait(timeout=timeout)
        self._reader.join(timeout=timeout)
        if self._reader.is_alive():
            # Something the agent started still holds its output open.
            raise TimeoutError(f"the agent's output did not end within {timeout} s of its exit")
        return code

    def log_file(self):
        path = self.cwd / "agent.log"
        return path.read_text(encoding="utf-8", errors="replace") if path.exists() else ""

    def close(self):
        """Stops the agent if it still runs; the problems found in its output."""
        problems = []
        if self.proc.poll() is None:
            self.send_signal(signal.SIGTERM)
            try:
                code = self.wait_exit()
            except subprocess.TimeoutExpired:
                self.proc.kill()
                code = self.wait_exit()
            if code != 0:
                problems.append(f"exit status {code} after SIGTERM")
        output = "\n".join(self.lines)
        problems += [f"sanitizer report: {mark}" for mark in SANITIZER_MARKS if mark in output]
        for secret in self.secrets:
            if secret in output:
                problems.append(f"the auth token {secret!r} is in the agent's output")
            if secret in self.log_file():
                problems.append(f"the auth token {secret!r} is in agent.log")
        if problems:
            problems.append("last lines:\n" + "\n".join(self.lines[-30:]))
        return problems


def agent_config(server_url, **settings):
    config = {"server_url": server_url, "machine_id": MACHINE, "auth_token": TOKEN,
              "machine_name": "e2e host", "target_fps": AGENT_FPS, "bitrate_kbps": 4000,
              "require_approval": False}
    config.update(settings)
    return config


@pytest.fixture(scope="module")
def x_server(request):
    """One private display per test file, of the size the file's SCREEN names."""
    width, height = getattr(request.module, "SCREEN", (1024, 768))
    server = XServer(width, height)
    yield server
    server.stop()


@pytest.fixture
def painter(x_server):
    p = Painter(x_server.display)
    yield p
    p.close()


@pytest.fixture
def start_agent(tmp_path, x_server):
    """Starts agents on the test file's display: start_agent(server_url, *args, raw_config=None,
    preexec_fn=None, **settings) (preexec_fn runs in the child before the agent starts, to set
    its limits, say). Each is stopped at the end of the test and checked: exit status 0 after
    SIGTERM, no sanitizer report, the auth token neither in its output nor in agent.log."""
    made = []

    def start(server_url, *args, raw_config=None, preexec_fn=None, **settings):
        agent = AgentProcess(tmp_path / f"agent{len(made)}", x_server.display,
                             agent_config(server_url, **settings), args, raw_config, preexec_fn)
        made.append(agent)
        return agent

    yield start
    problems = []
    for agent in made:
        problems += agent.close()
    assert not problems, "\n".join(problems)


def http_url(relay):
    return f"http://127.0.0.1:{relay.port}"


def watch(relay, timeout=STEP_TIMEOUT):
    """A viewer joined to the agent and keyed (its session ready)."""
    relay.wait_agent(MACHINE, timeout)
    viewer = Viewer(relay.url, MACHINE).connect(timeout)
    viewer.key_exchange(timeout)
    return viewer


def next_of(viewer, kind, timeout=STEP_TIMEOUT):
    """The next message of type `kind`; the others before it are dropped."""
    deadline = time.monotonic() + timeout
    while True:
        left = deadline - time.monotonic()
        try:
            # Past the deadline a backlog of other messages must not keep the loop going.
            if left <= 0:
                raise TimeoutError
            message = viewer.recv_message(left)
        except TimeoutError:
            raise TimeoutError(f"no {kind} message within {timeout} s") from None
        if message["type"] == kind:
            return message


def set_encode_mode(agent, viewer, mode):
    """Has the viewer ask for an encode mode (0 low-latency, 1 video) and waits until the agent
    has switched; the mode's bit rate at the agent's defaults, in kbit/s."""
    kbps = 10000 if mode == 1 else 4000
    start = agent.mark()
    viewer.send_encode_mode(mode)
    name = "video" if mode == 1 else "low-latency"
    agent.wait_log(f"Encode mode: {name} @ {kbps} kbps", start=start)
    return kbps


def video_frames(viewer, count, timeout=STEP_TIMEOUT):
    return [next_of(viewer, "video_frame", timeout) for _ in range(count)]


class Decoder:
    """H.264 to RGB pictures, one access unit (one VideoFrame's data) at a time."""

    def __init__(self):
        self._ctx = av.CodecContext.create("h264", "r")
        self._ctx.options = {"flags": "low_delay"}  # a picture for every unit, at once

    def decode(self, data):
        return [frame.to_ndarray(format="rgb24") for frame in self._ctx.decode(av.Packet(data))]


def x264_options(data):
    """The options in the x264 header that only a new encoder's first frame carries, or None."""
    start = data.find(b"x264 - core")
    if start < 0:
        return None
    text = data[start:data.find(b"\x00", start)].decode("ascii", "replace")
    options = text.partition("options: ")[2]
    return dict(item.split("=", 1) for item in options.split() if "=" in item)
