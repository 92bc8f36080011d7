"""Viewer sessions over a real relay: approval, key exchange, encrypted traffic both ways and
the fan-out to several viewers."""

import json

from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey

from conftest import (CLIPBOARD_ABC, MACHINE, SETTLE_ID, counter_of, join, no_frame,
                      ready_viewer, settle)
from viewer import raw_public


def test_approved_session_carries_every_viewer_message(relay, agent):
    viewer = ready_viewer(relay, agent)
    assert len(viewer.agent_public_key) == 32
    assert agent.event("session_count")["count"] == 1
    agent.event("approval", session_id=viewer.session_id)

    start = agent.mark()
    agent.cmd(f"send {CLIPBOARD_ABC}")
    assert viewer.recv_message() == {"type": "clipboard", "text": "abc"}
    # The agent's nonces carry its direction prefix and count from 0.
    assert viewer.received_nonces[0] == bytes.fromhex("000000010000000000000000")

    sent = [
        viewer.send_mouse(32768, 16384, button=2, action=1),
        viewer.send_key(65, flags=1),
        viewer.send_clipboard("héllo"),
        viewer.send_file_chunk("a.txt", 0, 3, b"xyz"),
        viewer.send_bitrate(10000),
        viewer.send_encode_mode(1),
        viewer.send_audio_codec(1),
    ]
    expected = [
        "04008000400201" + "0000",
        "054100000001",
        "0a06000000" + "héllo".encode().hex(),
        "0b0500" + b"a.txt".hex() + "00" * 8 + "03" + "00" * 7 + "03000000" + b"xyz".hex(),
        "0e10270000",
        "1001",
        "1101",
    ]
    for index, plaintext in enumerate(expected):
        fields = agent.event("binary", start=start, hex=plaintext)
        assert fields["session_id"] == viewer.session_id
    assert len(sent) == len(expected)
    assert agent.count("Dropping", start) == 0


def test_refused_session_gets_no_key_and_no_traffic(relay, driver_factory):
    agent = driver_factory("--approval", "no")
    assert agent.connect(f"http://127.0.0.1:{relay.port}")["ok"]
    relay.wait_agent(MACHINE)
    viewer = join(relay)
    agent.wait_log(f"Session {viewer.session_id} denied by user")
    viewer.send_raw(bytes([0x06]) + bytes(32))
    agent.wait_log(f"E2E: ignoring key exchange for denied session {viewer.session_id}")
    assert no_frame(viewer)
    agent.cmd("has_sessions")
    assert agent.event("has_sessions")["value"] is False
    agent.cmd(f"send {CLIPBOARD_ABC}")
    agent.event("sent")
    assert no_frame(viewer)
    assert agent.count("Session started") == 0
    assert "EVENT session_count" not in "\n".join(agent.lines)


def test_fan_out_to_two_viewers_with_independent_nonces(relay, agent):
    first = ready_viewer(relay, agent)
    agent.event("session_count", count=1)
    second = ready_viewer(relay, agent)
    agent.event("session_count", count=2)

    for i in range(3):
        agent.cmd(f"send 0a01000000{0x61 + i:02x}")
    for viewer in (first, second):
        texts = [viewer.recv_message()["text"] for _ in range(3)]
        assert texts == ["a", "b", "c"]
        assert [counter_of(n) for n in viewer.received_nonces] == [0, 1, 2]
    assert first.key != second.key
    assert first.agent_public_key != second.agent_public_key

    # Ending one session reports the smaller count; the other one goes on.
    start = agent.mark()
    first.close()
    agent.wait_log(f"Session ended: {first.session_id}", start=start)
    assert agent.event("session_count", start=start)["count"] == 1
    agent.cmd(f"send {CLIPBOARD_ABC}")
    assert second.recv_message()["text"] == "abc"
    assert counter_of(second.received_nonces[-1]) == 3


def test_key_exchange_for_an_id_never_requested_is_ignored(relay, agent):
    stranger = "0" * 36
    start = agent.mark()
    before = len(relay.events)
    relay.send_to_agent(MACHINE, stranger.encode() + bytes([0x06]) +
                        raw_public(X25519PrivateKey.generate()))
    settle(relay, agent, start)
    agent.cmd("has_sessions")
    assert agent.event("has_sessions", start=start)["value"] is False
    assert not [e for e in relay.events[before:] if e["event"] == "agent_binary"]
    assert agent.logs(start) == ["info Session ended: " + SETTLE_ID]


def asking_agent(relay, driver_factory):
    """A client whose approvals the test answers, connected to the relay."""
    agent = driver_factory("--approval", "ask")
    assert agent.connect(f"http://127.0.0.1:{relay.port}")["ok"]
    relay.wait_agent(MACHINE)
    return agent


def join_and_answer(relay, agent, answer):
    viewer = join(relay)
    agent.event("approval", session_id=viewer.session_id)
    agent.cmd(f"answer {viewer.session_id} {answer}")
    return viewer


def test_refused_id_stays_refused_until_its_session_end(relay, driver_factory):
    agent = asking_agent(relay, driver_factory)
    viewer = join_and_answer(relay, agent, "no")
    sid = viewer.session_id
    agent.wait_log(f"Session {sid} denied by user")

    # A later request for the same id is approved, but the refusal still holds.
    start = agent.mark()
    relay.send_to_agent(MACHINE, json.dumps({"type": "session_request", "session_id": sid}))
    agent.event("approval", session_id=sid, start=start)
    agent.cmd(f"answer {sid} yes")
    agent.wait_log(f"Session started: {sid} (awaiting key exchange)", start=start)
    viewer.send_raw(bytes([0x06]) + viewer.public_key)
    agent.wait_log(f"E2E: ignoring key exchange for denied session {sid}", start=start)
    assert no_frame(viewer)

    # Its end forgets the refusal: a new request for the id can become ready.
    start = agent.mark()
    relay.send_to_agent(MACHINE, json.dumps({"type": "session_end", "session_id": sid}))
    agent.wait_log(f"Session ended: {sid}", start=start)
    assert agent.event("session_count", start=start)["count"] == 0
    relay.send_to_agent(MACHINE, json.dumps({"type": "session_request", "session_id": sid}))
    agent.event("approval", session_id=sid, start=start)
    agent.cmd(f"answer {sid} yes")
    agent.wait_log(f"Session started: {sid} (awaiting key exchange)", start=start)
    viewer.key_exchange()
    assert agent.event("session_count", start=start, count=1)


def test_refusing_a_ready_session_stops_it_at_once(relay, driver_factory):
    agent = asking_agent(relay, driver_factory)
    viewer = join_and_answer(relay, agent, "yes")
    sid = viewer.session_id
    viewer.key_exchange()
    agent.event("session_count", count=1)

    start = agent.mark()
    relay.send_to_agent(MACHINE, json.dumps({"type": "session_request", "session_id": sid}))
    agent.event("approval", session_id=sid, start=start)
    agent.cmd(f"answer {sid} no")
    agent.wait_log(f"Session {sid} denied by user", start=start)
    viewer.send_key(65)
    agent.wait_log(f"Dropping pre-handshake plaintext for session {sid}", start=start)
    agent.cmd(f"send {CLIPBOARD_ABC}")
    agent.event("sent", start=start)
    assert no_frame(viewer)
    viewer.send_raw(bytes([0x06]) + viewer.public_key)
    agent.wait_log(f"E2E: ignoring key exchange for denied session {sid}", start=start)
    assert "EVENT session_count" not in "\n".join(agent.lines[start:])


def test_repeated_key_exchanges(relay, agent):
    viewer = ready_viewer(relay, agent)
    agent.event("session_count", count=1)
    first_key = viewer.agent_public_key
    agent.cmd(f"send {CLIPBOARD_ABC}")
    viewer.recv_message()

    # Same viewer key: same answer, same session key, the counter goes on, no new count.
    start = agent.mark()
    assert viewer.key_exchange() == first_key
    agent.cmd(f"send {CLIPBOARD_ABC}")
    viewer.recv_message()
    assert counter_of(viewer.received_nonces[-1]) == 1

    # A new viewer key: a new session key and the counter back at 0.
    viewer.key_exchange(private_key=X25519PrivateKey.generate())
    assert viewer.agent_public_key == first_key
    agent.cmd(f"send {CLIPBOARD_ABC}")
    assert viewer.recv_message()["text"] == "abc"
    assert counter_of(viewer.received_nonces[-1]) == 0
    assert agent.count("E2E: Key exchange complete", start) == 2
    assert "EVENT session_count" not in "\n".join(agent.lines[start:])

    # A repeated approved request replaces the record: a new key pair, not ready until the
    # viewer exchanges keys again.
    start = agent.mark()
    relay.send_to_agent(MACHINE, json.dumps({"type": "session_request",
                                             "session_id": viewer.session_id}))
    agent.wait_log(f"Session started: {viewer.session_id}", start=start)
    viewer.send_key(65)
    agent.wait_log(f"Dropping pre-handshake plaintext for session {viewer.session_id}",
                   start=start)
    assert viewer.key_exchange() != first_key
    agent.cmd(f"send {CLIPBOARD_ABC}")
    assert viewer.recv_message()["text"] == "abc"
    assert "EVENT session_count" not in "\n".join(agent.lines[start:])

    # A key of the wrong size fails and leaves the session as it was.
    start = agent.mark()
    viewer.send_raw(bytes([0x06]) + bytes(31))
    agent.wait_log(f"E2E: Key exchange failed for session {viewer.session_id}", start=start)
    assert agent.count("E2E: Invalid peer public key size: 31", start) == 1
    assert no_frame(viewer)
    viewer.send_key(66)
    agent.event("binary", start=start, hex="054200000000")


def test_replayed_and_reflected_messages_are_dropped(relay, agent):
    viewer = ready_viewer(relay, agent)
    start = agent.mark()
    sealed = viewer.send_key(65)
    agent.event("binary", start=start, hex="054100000000")

    viewer.send_raw(sealed)  # the relay replays a viewer message
    agent.wait_log(f"Dropping undecryptable message for session {viewer.session_id}",
                   start=start)

    agent.cmd(f"send {CLIPBOARD_ABC}")
    reflected = viewer.recv_raw()  # the relay sends the agent's own message back
    viewer.send_raw(reflected)
    agent.wait_count(f"Dropping undecryptable message for session {viewer.session_id}", 2,
                     start=start)
    assert agent.count("E2E: Decryption failed - nonce is not from the viewer", start) == 1

    # An old counter that was never used still gets through once.
    viewer.send_message(bytes.fromhex("054300000000"), counter=10)
    viewer.send_message(bytes.fromhex("054400000000"), counter=5)
    agent.event("binary", start=start, hex="054400000000")
    assert len([l for l in agent.lines[start:] if l.startswith("EVENT binary")]) == 3


def test_missing_binary_handler_drops_messages(relay, driver_factory):
    agent = driver_factory("--approval", "yes", "--no-binary-handler")
    assert agent.connect(f"http://127.0.0.1:{relay.port}")["ok"]
    relay.wait_agent(MACHINE)
    viewer = ready_viewer(relay, agent)
    viewer.send_key(65)
    agent.wait_log(f"Dropping undecryptable message for session {viewer.session_id}")


def test_waiting_approval_does_not_stall_ready_sessions(relay, driver_factory):
    agent = asking_agent(relay, driver_factory)
    first = join_and_answer(relay, agent, "yes")
    first.key_exchange()
    agent.cmd("stream 20 1000")

    second = join(relay)
    agent.event("approval", session_id=second.session_id)
    # While the relay thread waits for the answer, the stream to the ready session goes on.
    before = first.pending_raw()
    got = [first.recv_plain(timeout=5) for _ in range(10 + before)]
    assert len(got) >= 10
    agent.cmd(f"answer {second.session_id} yes")
    second.key_exchange()
    assert second.recv_plain(timeout=5)[0] == 0x01
    agent.cmd("stream 0 0")


def test_p2p_signals_pass_only_for_admitted_sessions(relay, agent):
    viewer = join(relay)
    agent.wait_log(f"Session started: {viewer.session_id}")
    offer = json.dumps({"type": "offer", "sdp": "v=0 é"})
    viewer.send_p2p_signal(offer)  # admitted, key exchange not done: passed on
    assert agent.event("p2p", session_id=viewer.session_id)["payload"] == offer

    agent.cmd(f"p2p {viewer.session_id} {{\"type\":\"answer\"}}")
    assert viewer.recv_text() == {"type": "p2p_signal", "payload": '{"type":"answer"}'}
    sent = [e for e in relay.events if e["event"] == "agent_text"][-1]["text"]
    assert sent == ('{"payload":"{\\"type\\":\\"answer\\"}","session_id":"%s",'
                    '"type":"p2p_signal"}' % viewer.session_id)

    start = agent.mark()
    relay.send_to_agent(MACHINE, json.dumps({"type": "p2p_signal", "session_id": "x" * 36,
                                             "payload": "{}"}))
    viewer.close()
    agent.wait_log(f"Session ended: {viewer.session_id}", start=start)
    relay.send_to_agent(MACHINE, json.dumps({"type": "p2p_signal",
                                             "session_id": viewer.session_id,
                                             "payload": "{}"}))
    settle(relay, agent, start)
    assert "EVENT p2p" not in "\n".join(agent.lines[start:])
    assert agent.logs(start) == [f"info Session ended: {viewer.session_id}",
                                 "info Session ended: " + SETTLE_ID]
