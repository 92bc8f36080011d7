"""Viewers that signal and leave, one after another: the peer connection of each goes with its
session, so the agent's threads and descriptors come back to where they were. Runs in a
network namespace of its own with a veth pair (see netns.py)."""

import json
import os
import time

import pytest

import netns
from conftest import MACHINE, STEP_TIMEOUT, http_url, join
from viewer import PeerLink

SCREEN = (320, 240)
VIEWERS = 50
WARM_UP = 5
# Now and then GLib makes one more process-wide wake-up descriptor (an eventfd) during the
# churn rather than the warm-up, and keeps it. A peer connection left behind holds about 30.
ONCE_MADE_DESCRIPTORS = 2
# Threads and sockets of a closed peer connection go within a second or two; GLib's idle
# worker threads within 15 s. The bound is generous for the sanitizer builds.
SETTLE_TIMEOUT = 120

test_in_a_network_namespace_of_its_own = netns.launcher(__file__)


@pytest.fixture(scope="module", autouse=True)
def links():
    if netns.inside():
        netns.set_up_links()


def counts(pid):
    """The agent's threads and open descriptors."""
    return len(os.listdir(f"/proc/{pid}/task")), len(os.listdir(f"/proc/{pid}/fd"))


def described(pid):
    """What the agent's threads and descriptors are, for a failure message."""
    threads = sorted(open(f"/proc/{pid}/task/{t}/comm").read().strip()
                     for t in os.listdir(f"/proc/{pid}/task"))
    fds = {}
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        kind = target.split(":")[0] if target.startswith(("socket:", "pipe:")) else target
        fds[kind] = fds.get(kind, 0) + 1
    return f"threads {threads}, descriptors {fds}"


def wait_for_answer(viewer):
    deadline = time.monotonic() + STEP_TIMEOUT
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


def steady(pid, quiet=3.0, timeout=SETTLE_TIMEOUT):
    """The counts once they have not changed for `quiet` seconds."""
    deadline = time.monotonic() + timeout
    last, since = counts(pid), time.monotonic()
    while time.monotonic() - since < quiet:
        assert time.monotonic() < deadline, f"the counts never settled; last {last}"
        time.sleep(0.2)
        now = counts(pid)
        if now != last:
            last, since = now, time.monotonic()
    return last


@netns.only_inside
def test_viewers_that_signal_and_leave_leave_no_threads_or_descriptors(relay, start_agent):
    agent = start_agent(http_url(relay))
    relay.wait_agent(MACHINE, STEP_TIMEOUT)
    pid = agent.proc.pid
    # The first viewers bring what GStreamer and GLib make once and keep for the process
    # (made on first use, at moments that vary with the timing); the first one's offer serves
    # them all.
    first = join(relay, STEP_TIMEOUT)
    link = PeerLink(first)
    offer = link.offer()
    wait_for_answer(first)
    link.close()
    first.close()
    agent.wait_log(f"Session ended: {first.session_id}")
    for _ in range(WARM_UP):
        signal_and_leave(relay, offer)
    baseline = steady(pid)
    before = described(pid)

    for _ in range(VIEWERS):
        signal_and_leave(relay, offer)

    deadline = time.monotonic() + SETTLE_TIMEOUT
    now = counts(pid)
    while now[0] > baseline[0] or now[1] > baseline[1] + ONCE_MADE_DESCRIPTORS:
        assert time.monotonic() < deadline, \
            f"after {VIEWERS} viewers: (threads, descriptors) {now}, before {baseline}\n" \
            f"now: {described(pid)}\nbefore: {before}"
        time.sleep(0.5)
        now = counts(pid)
    assert agent.count("P2P signal handling error") == 0
