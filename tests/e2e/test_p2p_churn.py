"""Viewers that signal and leave, one after another: the peer connection of each goes with its
session, so the agent's threads and descriptors come back to where they were. A crowd that
offers at once, and an offer of a thousand m-lines, under a limit of 1024 descriptors: the
agent lives, keeps answering key exchanges, and lets go of what the offers made it open. Runs
in a network namespace of its own with a veth pair (see netns.py)."""

import json
import resource
import threading
import time

import pytest

import netns
from conftest import MACHINE, STEP_TIMEOUT, http_url, join
from process_counts import (counts, described, open_files_limit, steady, under_sanitizer,
                            wait_for_baseline)
from viewer import PeerLink

SCREEN = (320, 240)
VIEWERS = 50
WARM_UP = 5
# Now and then GLib makes one more process-wide wake-up descriptor (an eventfd) during the
# churn rather than the warm-up, and keeps it. A peer connection left behind holds about 30.
ONCE_MADE_DESCRIPTORS = 2
# Debian's soft limit for a user service.
DESCRIPTORS = 1024
CROWD = 60
PEER_CONNECTIONS = 8  # at a time
# As many as fit within the bound of a signal (64 KiB).
HOSTILE_MEDIA_LINES = 500
# A key exchange behind the crowd's offers is answered within a second (some 0.1 s here); the
# margin is for a busy machine, and the sanitizer builds take each offer some 40 times longer
# (the time is printed).
ANSWER_WITHIN = 1.0
ANSWER_MARGIN = 3.0
SANITIZER_SLOWDOWN = 10

test_in_a_network_namespace_of_its_own = netns.launcher(__file__)


@pytest.fixture(scope="module", autouse=True)
def links():
    if netns.inside():
        netns.set_up_links()


def wait_for_answer(viewer, timeout=STEP_TIMEOUT):
    """Returns once the agent's answer has reached the viewer; TimeoutError after `timeout`."""
    deadline = time.monotonic() + timeout
    while True:
        message = viewer.recv_text(max(deadline - time.monotonic(), 0.1))
        if message.get("type") == "p2p_signal" and \
                json.loads(message["payload"])["type"] == "answer":
            return


def signal_and_leave(relay, offer):
    """A viewer joins, offers, takes the answer (its peer connection is up and gathering) and
    leaves; returns once the relay has told the agent."""
    viewer = join(relay, STEP_TIMEOUT)
    viewer.send_p2p_signal(offer)
    wait_for_answer(viewer)
    mark = len(relay.events)
    viewer.close()
    relay.wait_event(lambda e: e["event"] == "viewer_left" and
                     e["session_id"] == viewer.session_id, STEP_TIMEOUT, start=mark)


def warm_up(relay, agent):
    """The first viewers bring what GStreamer and GLib make once and keep for the process
    (made on first use, at moments that vary with the timing); the first one's offer, which
    is returned, serves them all."""
    first = join(relay, STEP_TIMEOUT)
    link = PeerLink(first)
    offer = link.offer()
    try:
        wait_for_answer(first)
    except TimeoutError:
        pytest.fail("the first offer was not answered; the agent's P2P lines:\n" +
                    "\n".join(text for _, text in agent.messages() if "P2P" in text))
    link.close()
    first.close()
    agent.wait_log(f"Session ended: {first.session_id}")
    for _ in range(WARM_UP):
        signal_and_leave(relay, offer)
    return offer


def descriptor_limit(soft, hard):
    """A preexec_fn that gives the agent this limit on open descriptors."""
    return lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))


def offer_with_media_lines(count):
    """An offer (payload text) of a data channel and `count` - 1 audio m-lines, none bundled:
    webrtcbin would make an ICE transport for each."""
    session = ("v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n"
               "a=ice-ufrag:Vt1x\r\na=ice-pwd:b2Qm7oPq9ZxLk3Ty8WnRs4Uv\r\n"
               "a=fingerprint:sha-256 " + ":".join(["AB"] * 32) + "\r\na=setup:actpass\r\n")
    channel = ("m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\n"
               "a=mid:0\r\na=sctp-port:5000\r\n")
    audio = "".join(f"m=audio 9 UDP/TLS/RTP/SAVPF 111\r\nc=IN IP4 0.0.0.0\r\na=mid:{i}\r\n"
                    "a=sendrecv\r\na=rtpmap:111 opus/48000/2\r\n" for i in range(1, count))
    return json.dumps({"type": "offer", "sdp": session + channel + audio})


class Peaks:
    """The most threads and descriptors a process holds while this watches it."""

    def __init__(self, pid):
        self.pid = pid
        self.peak = counts(pid)
        self._done = threading.Event()
        self._thread = threading.Thread(target=self._watch, daemon=True)
        self._thread.start()

    def _watch(self):
        while not self._done.wait(0.02):
            try:
                now = counts(self.pid)
            except FileNotFoundError:  # the process is gone
                return
            self.peak = (max(self.peak[0], now[0]), max(self.peak[1], now[1]))

    def stop(self):
        self._done.set()
        self._thread.join(timeout=STEP_TIMEOUT)
        return self.peak


@netns.only_inside
def test_viewers_that_signal_and_leave_leave_no_threads_or_descriptors(relay, start_agent):
    agent = start_agent(http_url(relay))
    relay.wait_agent(MACHINE, STEP_TIMEOUT)
    pid = agent.proc.pid
    offer = warm_up(relay, agent)
    baseline = steady(pid)
    before = described(pid)

    for _ in range(VIEWERS):
        signal_and_leave(relay, offer)

    wait_for_baseline(pid, baseline, before, ONCE_MADE_DESCRIPTORS, f"{VIEWERS} viewers")
    assert agent.count("P2P signal handling error") == 0


@netns.only_inside
def test_the_agent_raises_its_soft_descriptor_limit_to_the_hard_one(relay, start_agent):
    agent = start_agent(http_url(relay), preexec_fn=descriptor_limit(DESCRIPTORS, 4 * DESCRIPTORS))
    relay.wait_agent(MACHINE, STEP_TIMEOUT)
    assert open_files_limit(agent.proc.pid) == (4 * DESCRIPTORS, 4 * DESCRIPTORS)


@netns.only_inside
def test_a_crowd_of_offers_and_one_of_1000_m_lines_under_a_limit_of_1024_descriptors(
        relay, start_agent):
    # The hard limit too: the agent cannot raise its way out of it.
    agent = start_agent(http_url(relay), preexec_fn=descriptor_limit(DESCRIPTORS, DESCRIPTORS))
    relay.wait_agent(MACHINE, STEP_TIMEOUT)
    pid = agent.proc.pid
    assert open_files_limit(pid) == (DESCRIPTORS, DESCRIPTORS)
    offer = warm_up(relay, agent)
    baseline = steady(pid)
    before = described(pid)

    start = agent.mark()
    viewers = [join(relay, STEP_TIMEOUT) for _ in range(CROWD + 2)]
    hostile, keyed, crowd = viewers[0], viewers[1], viewers[2:]
    # Not waited for in the log, whose session lines are rate-limited: the relay thread takes
    # each viewer's request before anything that viewer sends later.
    peaks = Peaks(pid)
    # The refusal of the hostile offer comes first, ahead of the crowd's, whose lines are
    # rate-limited.
    hostile.send_p2p_signal(offer_with_media_lines(HOSTILE_MEDIA_LINES))
    for viewer in crowd:
        viewer.send_p2p_signal(offer)
    sent = time.monotonic()
    keyed.key_exchange(STEP_TIMEOUT)
    answered = time.monotonic() - sent
    agent.wait_log(f"{HOSTILE_MEDIA_LINES} m-lines", start=start)
    agent.wait_log("P2P signal handling error: Too many peer connections", start=start)
    # Those that found room are answered: the hostile viewer's session holds one place.
    waiting, deadline = list(crowd), time.monotonic() + STEP_TIMEOUT
    while len(waiting) > CROWD - (PEER_CONNECTIONS - 1) and time.monotonic() < deadline:
        for viewer in list(waiting):
            try:
                wait_for_answer(viewer, timeout=0.1)
                waiting.remove(viewer)
            except TimeoutError:
                pass
    assert CROWD - len(waiting) == PEER_CONNECTIONS - 1, \
        f"{CROWD - len(waiting)} of the crowd's offers were answered"
    time.sleep(2)  # what the peer connections gather comes to its peak
    threads, descriptors = peaks.stop()
    print(f"key exchange behind {CROWD} offers and one of {HOSTILE_MEDIA_LINES} m-lines answered "
          f"in {answered:.3f} s; threads {baseline[0]} -> peak {threads}, descriptors "
          f"{baseline[1]} -> peak {descriptors} (limit {DESCRIPTORS})")
    assert agent.proc.poll() is None, "the agent ended"
    bound = ANSWER_WITHIN * ANSWER_MARGIN * (SANITIZER_SLOWDOWN if under_sanitizer(pid) else 1)
    assert answered < bound, f"the key exchange was answered after {answered:.3f} s"

    for viewer in viewers:
        viewer.close()
    wait_for_baseline(pid, baseline, before, ONCE_MADE_DESCRIPTORS,
                      f"{CROWD} offers at once and one of {HOSTILE_MEDIA_LINES} m-lines")
    assert agent.proc.poll() is None, "the agent ended"
