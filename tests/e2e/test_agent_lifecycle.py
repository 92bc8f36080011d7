"""The agent program's life: an orderly stop on SIGINT and SIGTERM, start-up failures for a
relay that does not answer and for a configuration it cannot read, and streaming that goes on
after the relay was restarted."""

import signal
import socket
import threading
import time

import pytest

from conftest import (AGENT_FPS, STEP_TIMEOUT, TOKEN, Decoder, RelayProcess, free_port,
                      http_url, log_time, video_frames, watch)

SCREEN = (800, 600)


@pytest.mark.parametrize("signals, args", [
    ([signal.SIGINT], []),
    ([signal.SIGTERM], []),
    ([signal.SIGINT], ["--background"]),
    ([signal.SIGTERM], ["--background"]),
    ([signal.SIGTERM, signal.SIGTERM], []),
], ids=["SIGINT", "SIGTERM", "SIGINT-background", "SIGTERM-background", "SIGTERM-twice"])
def test_signal_stops_the_agent_in_order(relay, painter, start_agent, signals, args):
    painter.cmd(f"animate {AGENT_FPS}")
    agent = start_agent(http_url(relay), *args)
    viewer = watch(relay)
    video_frames(viewer, 3)

    start = agent.mark()
    for number in signals:
        agent.send_signal(number)
    # It takes well under a second; the bound is for slow sanitizer builds on a busy machine.
    assert agent.wait_exit(timeout=15) == 0

    lines = agent.lines[start:]
    order = ["] [info] Agent shutting down...",
             "] [info] WebSocket disconnected: 1000 Normal closure",
             # the encoder's closing summary: it is shut down after the relay client
             "frame I:"]
    found = [next((i for i, line in enumerate(lines) if text in line), None) for text in order]
    assert None not in found and found == sorted(found), "\n".join(lines)
    assert sum("Agent shutting down..." in line for line in lines) == 1
    assert not [level for level, _ in agent.messages(start) if level in ("warning", "error")]
    closed = relay.wait_event(lambda e: e["event"] == "agent_disconnected")
    assert (closed["code"], closed["reason"]) == (1000, "Normal closure")
    # The file log is complete as well.
    log = agent.log_file()
    assert 0 <= log.find("Starting capture loop...") < log.find("Agent shutting down...")


class SilentServer:
    """Accepts TCP connections and never answers on them."""

    def __init__(self):
        self.sock = socket.create_server(("127.0.0.1", 0))
        self.port = self.sock.getsockname()[1]
        self.connections = []
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        try:
            while True:
                self.connections.append(self.sock.accept()[0])
        except OSError:
            pass

    def close(self):
        self.sock.close()
        for connection in self.connections:
            connection.close()


def test_relay_that_does_not_answer_fails_start_up(relay, start_agent):
    silent = SilentServer()
    try:
        # All three wait out the connection time at once.
        cases = {
            "nothing listening": start_agent(f"http://127.0.0.1:{free_port()}"),
            "never answers": start_agent(f"http://127.0.0.1:{silent.port}"),
            "refuses the token": start_agent(http_url(relay), auth_token="wrong-" + TOKEN),
        }
        for name, agent in cases.items():
            failed = agent.wait_log("] [error] Failed to connect to relay server", timeout=60)
            assert agent.wait_exit(timeout=30) == 1, name
            began = agent.index("Found 1 monitor(s)")
            waited = log_time(agent.lines[failed]) - log_time(agent.lines[began])
            assert 4.9 <= waited <= 20, f"{name}: failed after {waited:.1f} s"
            assert agent.index("Connected to relay server") is None, name
            assert agent.index("Starting capture loop...") is None, name
        assert len(silent.connections) >= 1
        assert any(e["event"] == "agent_refused" for e in relay.events)
    finally:
        silent.close()


@pytest.mark.parametrize("relay_kind", ["nothing listening", "never answers"])
def test_stop_during_the_wait_for_the_relay_ends_it_at_once(start_agent, relay_kind):
    silent = SilentServer()
    try:
        port = free_port() if relay_kind == "nothing listening" else silent.port
        agent = start_agent(f"http://127.0.0.1:{port}")
        began = agent.wait_log("WebSocket: connecting to")
        agent.send_signal(signal.SIGTERM)
        assert agent.wait_exit(timeout=30) == 1
        failed = agent.index("] [error] Failed to connect to relay server")
        assert failed is not None
        # The whole wait is 5 s; the stop comes a moment after it began.
        waited = log_time(agent.lines[failed]) - log_time(agent.lines[began])
        assert waited < 4, f"failed {waited:.1f} s after the wait began"
        assert agent.index("Starting capture loop...") is None
    finally:
        silent.close()


UNREADABLE = {
    "not JSON": '{"server_url": "%s", "auth_token": "' + TOKEN + '", oops}',
    "cut short": '{"server_url": "%s", "auth_token": "' + TOKEN,
    "a value of the wrong type": '{"server_url": "%s", "auth_token": "' + TOKEN +
                                 '", "target_fps": "sixty"}',
}


# In the background mode: without a switch an unreadable file leaves no token, which is the
# setup wizard's case.
@pytest.mark.parametrize("text", UNREADABLE.values(), ids=UNREADABLE.keys())
def test_configuration_that_cannot_be_read_fails_start_up(relay, start_agent, text):
    agent = start_agent(http_url(relay), "--background", raw_config=text % http_url(relay))
    assert agent.wait_exit(timeout=30) == 1
    assert agent.index("] [error] Failed to load configuration") is not None
    assert agent.index("Screen capture initialized") is None
    assert not [e for e in relay.events if e["event"] == "agent_connected"]


def test_streaming_resumes_after_the_relay_restarts(painter, start_agent):
    painter.cmd(f"animate {AGENT_FPS}")
    relay = RelayProcess()
    try:
        agent = start_agent(http_url(relay))
        viewer = watch(relay)
        video_frames(viewer, 5)
        last_counter = int.from_bytes(viewer.received_nonces[-1][4:], "little")

        start = agent.mark()
        relay.kill()
        agent.wait_log("WebSocket disconnected: 1006", start=start)
        relay = RelayProcess(relay.port)
        viewer.resume(relay.url)
        agent.wait_log("WebSocket connected", start=start)

        # The session survived: the same key, its counter further on, and a picture at once:
        # what was under way when the relay went never arrived, so a key frame comes first.
        frame = video_frames(viewer, 1)[0]
        assert int.from_bytes(viewer.received_nonces[-1][4:], "little") > last_counter
        assert frame["keyframe"], "the first frame after the relay restarted is no key frame"
        decoder = Decoder()
        for frame in [frame] + video_frames(viewer, 5):
            assert len(decoder.decode(frame["data"])) == 1
        assert agent.index("Session ended", start) is None
    finally:
        relay.kill()
