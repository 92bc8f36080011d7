"""The relay connection's life: reconnection after the relay went away, a relay that is not
there at all, a refused token and the closing handshake of a normal stop."""

import time

from conftest import MACHINE, TOKEN, RelayProcess, free_port, ready_viewer


def test_relay_killed_and_restarted(driver_factory):
    relay = RelayProcess()
    agent = driver_factory("--approval", "yes")
    try:
        assert agent.connect(f"http://127.0.0.1:{relay.port}")["ok"]
        viewer = ready_viewer(relay, agent)
        agent.cmd("send 0a0100000061")
        assert viewer.recv_message()["text"] == "a"

        start = agent.mark()
        relay.kill()
        agent.wait_log("WebSocket disconnected: 1006", start=start)
        # While the relay is away nothing is sent and no nonce is used up.
        agent.cmd("send 0a0100000062")
        agent.event("sent", start=start)
        # The first attempt after the drop waits a second, and finds nobody listening.
        agent.wait_log("WebSocket error: Connecting to 127.0.0.1:", timeout=10, start=start)

        relay = RelayProcess(relay.port)
        viewer.resume(relay.url)
        # The next attempt comes at most two seconds later.
        agent.wait_log("WebSocket connected", timeout=10, start=start)
        relay.wait(lambda e: e["event"] == "agent_connected")
        agent.cmd("has_sessions")
        assert agent.event("has_sessions", start=start)["value"] is True
        agent.cmd("send 0a0100000063")
        assert viewer.recv_message()["text"] == "c"
        assert viewer.received_nonces[-1] == bytes.fromhex("000000010100000000000000")
        viewer.send_key(65)
        agent.event("binary", start=start, hex="054100000000")
        assert agent.count("Session ended", start) == 0
    finally:
        relay.kill()


def test_normal_stop_closes_with_1000(relay, agent):
    ready_viewer(relay, agent)
    start = agent.mark()
    agent.cmd("disconnect")
    agent.event("disconnected", start=start)
    assert agent.count("WebSocket disconnected: 1000 Normal closure", start) == 1
    closed = relay.wait_event(lambda e: e["event"] == "agent_disconnected")
    assert (closed["code"], closed["reason"]) == (1000, "Normal closure")
    agent.cmd("has_sessions")
    assert agent.event("has_sessions", start=start)["value"] is False
    # No reconnection follows.
    time.sleep(1.5)
    assert len([e for e in relay.events if e["event"] == "agent_connected"]) == 1


def test_no_relay_and_refused_token_fail_after_the_wait(relay, driver_factory):
    # Both wait out the 5 s at the same time.
    nobody = driver_factory("--approval", "yes")
    refused = driver_factory("--approval", "yes")
    nobody.cmd(f"connect http://127.0.0.1:{free_port()} {MACHINE} {TOKEN}")
    refused.cmd(f"connect http://127.0.0.1:{relay.port} {MACHINE} wrong-token")
    for driver in (nobody, refused):
        result = driver.event("connect", timeout=15)
        assert result["ok"] is False
        assert 4800 <= result["ms"] <= 6500
    assert nobody.count("WebSocket error: Connecting to 127.0.0.1:") >= 1
    assert refused.count("(HTTP 401)") >= 1
    for driver in (nobody, refused):
        assert all("token" not in line for line in driver.logs())
        start = driver.mark()
        driver.cmd("disconnect")
        driver.event("disconnected", start=start)


def test_p2p_signal_after_a_close_is_not_sent_and_after_the_next_open_is(driver_factory):
    relay = RelayProcess()
    agent = driver_factory("--approval", "yes")
    try:
        assert agent.connect(f"http://127.0.0.1:{relay.port}")["ok"]
        viewer = ready_viewer(relay, agent)
        sid = viewer.session_id

        start = agent.mark()
        relay.kill()
        agent.wait_log("WebSocket disconnected: 1006", start=start)
        agent.cmd(f"p2p {sid} {{\"while\":\"closed\"}}")
        agent.event("sent", start=start)

        relay = RelayProcess(relay.port)
        viewer.resume(relay.url)
        agent.wait_log("WebSocket connected", timeout=10, start=start)
        relay.wait(lambda e: e["event"] == "agent_connected")
        agent.cmd(f"p2p {sid} {{\"while\":\"open\"}}")
        assert viewer.recv_text() == {"type": "p2p_signal", "payload": '{"while":"open"}'}
        # The relay process reports what it received on its own output, which may come after
        # the viewer has the message.
        relay.wait(lambda e: e["event"] == "agent_text")
        texts = [e["text"] for e in relay.events if e["event"] == "agent_text"]
        assert texts == ['{"payload":"{\\"while\\":\\"open\\"}","session_id":"%s",'
                         '"type":"p2p_signal"}' % sid]
        # The table survived: the session is still admitted for inbound signals.
        viewer.send_p2p_signal('{"type":"offer"}')
        assert agent.event("p2p", start=start, session_id=sid)["payload"] == '{"type":"offer"}'
    finally:
        relay.kill()
