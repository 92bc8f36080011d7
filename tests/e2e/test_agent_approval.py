"""Sessions that wait for the local user: with require_approval the agent asks in a dialog on
its display, and the answer, given at the keyboard, decides whether the viewer is served."""

import time

from conftest import AGENT_FPS, MACHINE, STEP_TIMEOUT, Decoder, Viewer, http_url, video_frames

SCREEN = (800, 600)
VK_RETURN, KEY_UP = 13, 0x01
# Past the X server's autorepeat delay (660 ms).
PAST_AUTOREPEAT_DELAY = 1.2
TITLE = "Vantrel \u2014 Allow remote access?"


def dialog_windows(x_server):
    # Searched by a part of the title: xdotool matches names in their legacy encoding, which
    # has no em dash.
    windows = x_server.run("xdotool", "search", "--onlyvisible", "--name",
                           "Allow remote access").split()
    return [w for w in windows if x_server.run("xdotool", "getwindowname", w).strip() == TITLE]


def answer_dialog(x_server, key):
    """Waits for the approval dialog to show and have the keyboard, then presses `key`."""
    deadline = time.monotonic() + STEP_TIMEOUT
    while True:
        windows = dialog_windows(x_server)
        if len(windows) == 1 and x_server.run("xdotool", "getwindowfocus").strip() == windows[0]:
            break
        assert time.monotonic() < deadline, f"no focused dialog; windows {windows}"
        time.sleep(0.05)
    x_server.run("xdotool", "key", key)
    while dialog_windows(x_server):
        assert time.monotonic() < deadline, "the dialog stayed after the answer"
        time.sleep(0.05)


def test_the_dialog_answer_decides(relay, x_server, painter, start_agent):
    painter.cmd(f"animate {AGENT_FPS}")
    agent = start_agent(http_url(relay), require_approval=True)
    relay.wait_agent(MACHINE, STEP_TIMEOUT)

    # "Allow" (Return, the default button): the viewer is served.
    allowed = Viewer(relay.url, MACHINE).connect(STEP_TIMEOUT)
    answer_dialog(x_server, "Return")
    allowed.key_exchange(STEP_TIMEOUT)
    decoder = Decoder()
    first = video_frames(allowed, 1)[0]
    assert first["keyframe"] and len(decoder.decode(first["data"])) == 1

    # While the next request waits for its answer, the ready session goes on streaming.
    denied = Viewer(relay.url, MACHINE).connect(STEP_TIMEOUT)
    denied.send_raw(bytes([0x06]) + denied.public_key)
    start = agent.mark()
    deadline = time.monotonic() + STEP_TIMEOUT
    while not dialog_windows(x_server):
        assert time.monotonic() < deadline, "the second dialog did not show"
        video_frames(allowed, 1)
    video_frames(allowed, allowed.pending_raw() + 5)
    assert agent.index("denied by user", start) is None

    # "Deny" (Escape): its key exchange is ignored and it never receives anything.
    answer_dialog(x_server, "Escape")
    agent.wait_log(f"Session {denied.session_id} denied by user", start=start)
    agent.wait_log(f"E2E: ignoring key exchange for denied session {denied.session_id}",
                   start=start)
    denied.send_raw(bytes([0x06]) + denied.public_key)
    video_frames(allowed, 2 * AGENT_FPS)
    assert agent.count("E2E: ignoring key exchange for denied session", start) == 2
    assert denied.pending_raw() == 0
    assert not [e for e in relay.events
                if e["event"] == "agent_binary" and e["session_id"] == denied.session_id]

    # A viewer's Return that straddles the next request (its release waits behind the dialog,
    # so the host holds it and repeats it) answers nothing; the person at the host still does.
    start = agent.mark()
    allowed.send_key(VK_RETURN)
    straddling = Viewer(relay.url, MACHINE).connect(STEP_TIMEOUT)
    time.sleep(0.08)
    allowed.send_key(VK_RETURN, flags=KEY_UP)
    deadline = time.monotonic() + STEP_TIMEOUT
    while not dialog_windows(x_server):
        assert time.monotonic() < deadline, "the third dialog did not show"
        time.sleep(0.05)
    time.sleep(PAST_AUTOREPEAT_DELAY)
    assert agent.index(f"Session started: {straddling.session_id}", start) is None, \
        "the viewer's held Return admitted the request"
    assert dialog_windows(x_server), "the viewer's held Return answered the dialog"
    answer_dialog(x_server, "Escape")
    agent.wait_log(f"Session {straddling.session_id} denied by user", start=start)
