"""Viewers' mouse and keyboard through the relay into the agent's X display: a client of that
display receives the events, and the pointer's new place shows in the next video frames; what
a viewer holds down is let go of once that viewer can no longer let go itself."""

import json
import os
import queue
import signal
import subprocess
import threading
import time

import numpy as np
import pytest

from conftest import (BUILD_DIR, MACHINE, STEP_TIMEOUT, TOKEN, TOLERANCE, Decoder, Relay,
                      RelayProcess, Viewer, end_command_process, http_url, next_of, rgb, watch)
from test_agent_approval import answer_dialog, dialog_windows

SCREEN = (1024, 768)
GREY = "606060"
# X keycodes and masks of the server's keyboard.
KEY_A, KEY_B = 38, 56
SHIFT_MASK, BUTTON1_MASK = 0x1, 0x100
KEY_UP = 0x01


class Watcher:
    """tests/e2e/x_input_watcher: the events that reach a window over the whole screen."""

    def __init__(self, display):
        path = os.path.join(BUILD_DIR, "tests", "e2e", "x_input_watcher")
        self.proc = subprocess.Popen([path, "--display", display], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True, bufsize=1)
        self._lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()
        self.next(lambda e: e == ["ready"], "the watcher's window")

    def _read(self):
        for line in self.proc.stdout:
            self._lines.put(line.split())

    def next(self, wanted, what, timeout=STEP_TIMEOUT):
        """The next event (a list of words) that `wanted` accepts; the others are dropped."""
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            try:
                if left <= 0:
                    raise queue.Empty
                event = self._lines.get(timeout=left)
            except queue.Empty:
                raise TimeoutError(f"the watcher saw no {what} within {timeout} s") from None
            if wanted(event):
                return event

    def until(self, wanted, what):
        """Every event up to and including the first that `wanted` accepts."""
        seen = []
        self.next(lambda e: seen.append(e) or wanted(e), what)
        return seen

    def _ask(self, command, answer):
        self.proc.stdin.write(command + "\n")
        self.proc.stdin.flush()
        return self.next(lambda e: e[0] in answer, f"its answer to {command!r}")

    def held_keys(self):
        return [int(k) for k in self._ask("keys", ["keys"])[1:]]

    def pointer_mask(self):
        return int(self._ask("pointer", ["pointer"])[1])

    def focus(self):
        """Gives the window the keyboard focus again; the events before it are dropped."""
        assert self._ask("focus", ["focused", "not_focused"]) == ["focused"]

    def close(self):
        end_command_process(self.proc)


def pointer_pixels(picture, x, y):
    """How many pixels around (x, y) differ from the flat background: the pointer drawn there."""
    block = picture[max(0, y - 4):y + 20, max(0, x - 4):x + 20].astype(int)
    return int(np.any(np.abs(block - rgb(GREY)) > TOLERANCE, axis=2).sum())


def wait_for_picture(viewer, decoder, test, what, timeout=STEP_TIMEOUT):
    deadline = time.monotonic() + timeout
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            raise AssertionError(f"no picture showed {what} within {timeout} s")
        frame = next_of(viewer, "video_frame", left)
        for picture in decoder.decode(frame["data"]):
            if test(picture):
                return picture


def test_viewer_input_reaches_the_display(relay, painter, start_agent, x_server):
    painter.cmd(f"fill {GREY}")
    agent = start_agent(http_url(relay))
    watcher = Watcher(x_server.display)
    try:
        viewer = watch(relay)
        decoder = Decoder()
        # The pointer starts at the centre of the screen.
        wait_for_picture(viewer, decoder, lambda p: pointer_pixels(p, 512, 384) > 10,
                         "the pointer at the centre")

        # A quarter across, three quarters down: (256, 576) on the screen.
        viewer.send_mouse(16384, 49152, action=0)
        watcher.next(lambda e: e[:3] == ["motion", "256", "576"], "motion to (256, 576)")
        wait_for_picture(viewer, decoder,
                         lambda p: pointer_pixels(p, 256, 576) > 10 and
                         pointer_pixels(p, 512, 384) == 0, "the pointer moved to (256, 576)")

        # A left drag, then Shift+A, then a wheel notch.
        viewer.send_mouse(16384, 49152, button=0, action=1)
        viewer.send_mouse(32768, 49152, action=0)
        viewer.send_mouse(32768, 49152, button=0, action=2)
        seen = watcher.until(lambda e: e[0] == "button_release", "the left button's release")
        assert ["button_press", "1", "256", "576", "0"] in seen, seen
        drags = [e for e in seen if e[0] == "motion"]
        assert drags and drags[-1][1:3] == ["512", "576"], seen
        assert int(drags[-1][3]) & BUTTON1_MASK, seen

        viewer.send_key(16)
        viewer.send_key(65)
        viewer.send_key(65, flags=KEY_UP)
        viewer.send_key(16, flags=KEY_UP)
        viewer.send_key(66)
        viewer.send_key(66, flags=KEY_UP)
        seen = watcher.until(lambda e: e[:2] == ["key_release", str(KEY_B)], "the release of B")
        a = next(e for e in seen if e[:2] == ["key_press", str(KEY_A)])
        assert int(a[2]) & SHIFT_MASK, seen
        b = next(e for e in seen if e[:2] == ["key_press", str(KEY_B)])
        assert not int(b[2]) & SHIFT_MASK, seen

        viewer.send_mouse(0, 0, action=3, wheel_delta=120)
        viewer.send_key(66)
        seen = watcher.until(lambda e: e[:2] == ["key_press", str(KEY_B)], "the press of B")
        assert [e[1] for e in seen if e[0] == "button_press"] == ["4", "4", "4"], seen
        viewer.send_key(66, flags=KEY_UP)
        watcher.next(lambda e: e[:2] == ["key_release", str(KEY_B)], "the release of B")

        # No key is left held on the host.
        assert watcher.held_keys() == []
    finally:
        watcher.close()
    assert agent.count("Accessibility permission not granted") == 0


# -- what a viewer holds down is let go of when it can no longer let go itself ----------------

def end_session(relay, agent, viewer, x_server):
    viewer.close()
    agent.wait_log(f"Session ended: {viewer.session_id}")


def refuse_again(relay, agent, viewer, x_server):
    # The relay asks for the ready session again, and the person at the host says no.
    relay.send_to_agent(MACHINE, json.dumps({"type": "session_request",
                                             "session_id": viewer.session_id}))
    answer_dialog(x_server, "Escape")
    agent.wait_log(f"Session {viewer.session_id} denied by user")


def fail_key_exchange(relay, agent, viewer, x_server):
    viewer.send_raw(bytes([0x06]) + bytes(31))
    agent.wait_log(f"E2E: Key exchange failed for session {viewer.session_id}")


def lose_relay(relay, agent, viewer, x_server):
    relay.kill()


def replace_record(relay, agent, viewer, x_server):
    # The relay asks for the ready session again: a fresh record, which has no key yet to take
    # the viewer's releases with.
    start = agent.mark()
    relay.send_to_agent(MACHINE, json.dumps({"type": "session_request",
                                             "session_id": viewer.session_id}))
    agent.wait_log(f"Session started: {viewer.session_id}", start=start)


def lose_relay_in_dialog(relay, agent, viewer, x_server):
    # While a second request waits for the person at the host (and holds back every key-up
    # behind it), the relay goes: nobody answers, and the dialog must not hold on to the input.
    start = agent.mark()
    Viewer(relay.url, MACHINE).connect(STEP_TIMEOUT)
    deadline = time.monotonic() + STEP_TIMEOUT
    while not dialog_windows(x_server):
        assert time.monotonic() < deadline, "the second request's dialog did not show"
        time.sleep(0.05)
    relay.kill()
    while dialog_windows(x_server):
        assert time.monotonic() < deadline, "the dialog stayed after the relay had gone"
        time.sleep(0.05)
    assert agent.index("Session started", start) is None
    agent.wait_log("refused: the relay connection was lost while it waited", start=start)


def stop_agent(relay, agent, viewer, x_server):
    agent.send_signal(signal.SIGTERM)
    assert agent.wait_exit() == 0


CUTS = {"session_end": end_session, "refusal": refuse_again,
        "failed_key_exchange": fail_key_exchange, "relay_lost": lose_relay,
        "replaced_record": replace_record, "relay_lost_in_dialog": lose_relay_in_dialog,
        "shutdown": stop_agent}
# The cuts that need the person at the host to answer, and those that kill the relay.
ASKING = ("refusal", "relay_lost_in_dialog")
KILLED = ("relay_lost", "relay_lost_in_dialog")


@pytest.mark.parametrize("cut", CUTS)
def test_what_a_viewer_holds_is_let_go(cut, start_agent, x_server):
    # A relay of its own process, where it is to be killed.
    relay = RelayProcess() if cut in KILLED else Relay(token=TOKEN).start()
    watcher = Watcher(x_server.display)
    try:
        asking = cut in ASKING
        agent = start_agent(f"http://127.0.0.1:{relay.port}", require_approval=asking)
        relay.wait_agent(MACHINE, STEP_TIMEOUT)
        agent.wait_log("Connected to relay server")
        viewer = Viewer(relay.url, MACHINE).connect(STEP_TIMEOUT)
        if asking:
            answer_dialog(x_server, "Return")
        viewer.key_exchange(STEP_TIMEOUT)
        # Shift+A and the left button held, the pointer dragged to the centre.
        viewer.send_key(16)
        viewer.send_key(65)
        viewer.send_mouse(16384, 16384, button=0, action=1)
        viewer.send_mouse(32768, 32768, action=0)
        watcher.next(lambda e: e[:3] == ["motion", "512", "384"] and int(e[3]) & BUTTON1_MASK,
                     "the drag to the centre")
        assert KEY_A in watcher.held_keys()
        assert watcher.pointer_mask() & BUTTON1_MASK

        CUTS[cut](relay, agent, viewer, x_server)
        deadline = time.monotonic() + STEP_TIMEOUT
        while watcher.held_keys() or watcher.pointer_mask():
            assert time.monotonic() < deadline, \
                f"still held: keys {watcher.held_keys()}, pointer mask {watcher.pointer_mask()}"
            time.sleep(0.05)
        # Past the server's autorepeat delay, nothing types on.
        watcher.focus()
        with pytest.raises(TimeoutError):
            watcher.next(lambda e: e[0] == "key_press", "a key press", timeout=1.5)
    finally:
        watcher.close()
        if cut in KILLED:
            relay.kill()
        else:
            relay.stop()
