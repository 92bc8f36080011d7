"""What the relay client makes of malformed or unexpected relay messages: nothing of it may
disturb the connection or the sessions."""

import json
import time

import pytest

from conftest import MACHINE, ready_viewer, settle

MALFORMED_TEXT = [
    "not json at all",
    "{\"type\": \"session_request\", /* comment */ \"session_id\": \"x\"}",
    "[1, 2, 3]",
    "\"just a string\"",
    "{\"type\": \"session_request\"}",
    "{\"type\": \"session_request\", \"session_id\": 42}",
    "{\"type\": \"session_end\", \"session_id\": null}",
    "{\"type\": 7}",
    "{\"type\": \"p2p_signal\", \"session_id\": \"%s\", \"payload\": {\"sdp\": \"x\"}}",
    "{\"type\": \"p2p_signal\", \"session_id\": \"%s\"}",
]

IGNORED_TEXT = [
    "{}",
    "{\"session_id\": \"abc\"}",
    "{\"type\": \"hello\", \"session_id\": \"abc\"}",
]


BURST = 5  # lines a second of one kind


def test_malformed_and_unknown_text_messages(relay, agent):
    viewer = ready_viewer(relay, agent)
    start = agent.mark()
    texts = [t.replace("%s", viewer.session_id) for t in MALFORMED_TEXT]
    # In groups a second apart, so that no line of them is left out.
    for group in range(0, len(texts), BURST):
        for text in texts[group:group + BURST]:
            relay.send_to_agent(MACHINE, text)
        settle(relay, agent, start)
        time.sleep(1.1)
    for text in IGNORED_TEXT:
        relay.send_to_agent(MACHINE, text)
    settle(relay, agent, start)
    logs = [line for line in agent.logs(start) if "Session ended" not in line]
    assert logs == [f"debug Text message: {t}" for t in texts]
    assert "EVENT approval" not in "\n".join(agent.lines[start:])
    assert "EVENT p2p" not in "\n".join(agent.lines[start:])
    # The session still works both ways.
    agent.cmd("send 0a03000000616263")
    assert viewer.recv_message()["text"] == "abc"
    viewer.send_key(65)
    agent.event("binary", start=start, hex="054100000000")


def test_short_and_unroutable_binary_frames(relay, agent):
    viewer = ready_viewer(relay, agent)
    sid = viewer.session_id.encode()
    start = agent.mark()
    for frame in (b"", b"\x06", sid[:35], sid, b"z" * 36):
        relay.send_to_agent(MACHINE, frame)
    settle(relay, agent, start)
    assert len(agent.logs(start)) == 1

    # 37 bytes ending in 0x06: an empty key, refused for an admitted session.
    relay.send_to_agent(MACHINE, sid + b"\x06")
    agent.wait_log(f"E2E: Key exchange failed for session {viewer.session_id}", start=start)
    assert agent.count("E2E: Invalid peer public key size: 0", start) == 1
    # ... and ignored for an id without a record.
    relay.send_to_agent(MACHINE, b"q" * 36 + b"\x06")
    # An encrypted frame for an id without a record is dropped as pre-handshake.
    relay.send_to_agent(MACHINE, b"q" * 36 + viewer.seal(b"\x05\x41\x00\x00\x00\x00"))
    agent.wait_log("Dropping pre-handshake plaintext for session " + "q" * 36, start=start)
    assert agent.count("E2E:", start) == 2
    # A frame too short to hold nonce and tag is dropped like any that does not open.
    relay.send_to_agent(MACHINE, sid + bytes(27))
    agent.wait_log(f"Dropping undecryptable message for session {viewer.session_id}",
                   start=start)

    viewer.send_key(66)
    agent.event("binary", start=start, hex="054200000000")


def test_session_end_for_an_unknown_id_reports_zero_first(relay, agent):
    start = agent.mark()
    relay.send_to_agent(MACHINE, json.dumps({"type": "session_end", "session_id": "n" * 36}))
    agent.wait_log("Session ended: " + "n" * 36, start=start)
    assert agent.event("session_count", start=start)["count"] == 0
    # The same count is not reported twice.
    mark = agent.mark()
    relay.send_to_agent(MACHINE, json.dumps({"type": "session_end", "session_id": "m" * 36}))
    agent.wait_log("Session ended: " + "m" * 36, start=mark)
    agent.cmd("has_sessions")
    agent.event("has_sessions", start=mark)
    assert "EVENT session_count" not in "\n".join(agent.lines[mark:])


@pytest.mark.parametrize("length", [35, 37])
def test_session_ids_of_other_lengths_never_become_ready(relay, agent, length):
    odd = "s" * length
    start = agent.mark()
    relay.send_to_agent(MACHINE, json.dumps({"type": "session_request", "session_id": odd}))
    # Such an id could never carry a frame: it is not admitted at all.
    agent.wait_log(f"Ignoring session request with an invalid id ({length} bytes)", start=start)
    assert agent.count("Session started", start) == 0
    relay.send_to_agent(MACHINE, odd.encode() + b"\x06" + bytes(range(1, 33)))
    agent.cmd("has_sessions")
    assert agent.event("has_sessions", start=start)["value"] is False
