"""Re-keying a session: a key the session has replaced never comes back, whoever sends the old
key exchange again (a relay can replay the viewer's first one)."""

from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey

from conftest import CLIPBOARD_ABC, counter_of, no_frame, ready_viewer
from viewer import raw_public


def test_first_key_replayed_after_a_second_is_refused(relay, agent):
    viewer = ready_viewer(relay, agent)
    sid = viewer.session_id
    first_private = viewer.private_key
    first_exchange = bytes([0x06]) + raw_public(first_private)
    agent.cmd(f"send {CLIPBOARD_ABC}")
    viewer.recv_message()
    start = agent.mark()
    first_key_message = viewer.send_key(65)
    agent.event("binary", start=start, hex="054100000000")

    # The viewer moves to a second key: the agent's counter starts over under it.
    viewer.key_exchange(private_key=X25519PrivateKey.generate())
    agent.cmd(f"send {CLIPBOARD_ABC}")
    assert viewer.recv_message()["text"] == "abc"
    assert counter_of(viewer.received_nonces[-1]) == 0

    # The relay replays the first exchange and then a message recorded under the first key.
    start = agent.mark()
    viewer.send_raw(first_exchange)
    agent.wait_log(f"E2E: Key exchange failed for session {sid}", start=start)
    assert no_frame(viewer)
    viewer.send_raw(first_key_message)
    agent.wait_log(f"Dropping undecryptable message for session {sid}", start=start)
    assert "EVENT binary" not in "\n".join(agent.lines[start:])

    # The session goes on under the second key, its counters where they were.
    agent.cmd(f"send {CLIPBOARD_ABC}")
    assert viewer.recv_message()["text"] == "abc"
    assert counter_of(viewer.received_nonces[-1]) == 1
    viewer.send_key(66)
    agent.event("binary", start=start, hex="054200000000")

    # The second key sent again is the key in use: kept, with its counter.
    viewer.key_exchange()
    agent.cmd(f"send {CLIPBOARD_ABC}")
    viewer.recv_message()
    assert counter_of(viewer.received_nonces[-1]) == 2
