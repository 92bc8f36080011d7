"""Start-up failures of the screen capture and the encoder: no display, an X server without
MIT-SHM, a frame rate of 0. Each ends with exit code 1 before the relay is contacted, and
leaves nothing running."""

import os
import socket
import threading

import pytest

from conftest import STEP_TIMEOUT, AgentProcess, XServer, agent_config


class Listener:
    """A TCP port that counts who connects to it: where the relay would be."""

    def __init__(self):
        self.sock = socket.create_server(("127.0.0.1", 0))
        self.port = self.sock.getsockname()[1]
        self.connections = 0
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        try:
            while True:
                connection, _ = self.sock.accept()
                self.connections += 1
                connection.close()
        except OSError:
            pass

    def close(self):
        self.sock.close()


@pytest.fixture
def listener():
    server = Listener()
    yield server
    server.close()


@pytest.fixture(scope="module")
def x_server():
    server = XServer(640, 480)
    yield server
    server.stop()


@pytest.fixture(scope="module")
def x_server_without_shm():
    server = XServer(640, 480, extra_args=("-extension", "MIT-SHM"))
    yield server
    server.stop()


def unused_display():
    number = 4000
    while os.path.exists(f"/tmp/.X11-unix/X{number}") or os.path.exists(f"/tmp/.X{number}-lock"):
        number += 1
    return f":{number}"


def processes_with_home(home):
    """Ids of the processes whose environment holds this HOME: the agent and whatever it
    started."""
    marker = f"HOME={home}".encode()
    found = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/environ", "rb") as f:
                if marker in f.read().split(b"\0"):
                    found.append(int(name))
        except OSError:
            pass  # ended meanwhile, or not ours to read
    return found


CAPTURE_FAILED = "] [error] Failed to initialize screen capture"
ENCODER_FAILED = "] [error] Failed to initialize encoder"

CASES = {
    "no display set": ("", {}, CAPTURE_FAILED),
    "no server on the display": ("unused", {}, CAPTURE_FAILED),
    "no MIT-SHM": ("without shm", {}, CAPTURE_FAILED),
    "frame rate 0": ("server", {"target_fps": 0}, ENCODER_FAILED),
}


@pytest.mark.parametrize("display, settings, failure", CASES.values(), ids=CASES.keys())
def test_start_up_failure_ends_with_1_before_the_relay(request, tmp_path, listener, display,
                                                       settings, failure):
    display = {
        "unused": unused_display,
        "without shm": lambda: request.getfixturevalue("x_server_without_shm").display,
        "server": lambda: request.getfixturevalue("x_server").display,
    }.get(display, lambda: display)()
    agent = AgentProcess(tmp_path, display,
                         agent_config(f"http://127.0.0.1:{listener.port}", **settings))
    try:
        assert agent.wait_exit(timeout=STEP_TIMEOUT) == 1
    finally:
        problems = agent.close()
    assert not problems, "\n".join(problems)

    output = "\n".join(agent.lines)
    assert agent.index(failure) is not None, output
    for later in ("Using encoder:", "Found ", "Connected to relay server",
                  "Failed to connect to relay server", "Starting capture loop..."):
        assert agent.index(later) is None, f"{later!r} after a start-up failure:\n{output}"
    if failure == ENCODER_FAILED:
        # The capture had started; its release stopped it again.
        assert agent.index("Screen capture initialized: 640x480") is not None, output
    else:
        assert agent.index("Screen capture initialized") is None, output
    assert listener.connections == 0, "the relay was contacted"
    assert processes_with_home(agent.home) == [], "something the agent started still runs"
    assert failure in agent.log_file()
