"""Peer-to-peer signalling through the relay's "p2p_signal": a WebRTC viewer (python3-aiortc)
offers with a data channel, the agent answers with its local candidates, and the channel opens
while the video keeps coming through the relay. Inbound payloads that do not apply are logged
or ignored; what a viewer can make the agent log, at any rate and with any text, stays a few
short lines. Runs in a network namespace of its own with a veth pair (see netns.py)."""

import json
import time
from dataclasses import dataclass

import pytest

import netns
from conftest import MACHINE, STEP_TIMEOUT, http_url, join, next_of, watch
from viewer import PeerLink

SCREEN = (640, 480)
ERROR_LINE = "P2P signal handling error: "
HOST_CANDIDATE = "a=candidate:1 1 UDP 2130706431 10.77.0.2 50000 typ host"
BURST = 5  # lines a second that one source may cause
FORGED = "[2026-01-01 00:00:00.000] [info] Session started: forged"

test_in_a_network_namespace_of_its_own = netns.launcher(__file__)


@pytest.fixture(scope="module", autouse=True)
def links():
    if netns.inside():
        netns.set_up_links()


def handled(viewer, agent, start):
    """Returns once the agent has handled what the viewer sent before, and its log lines of
    that are read: the key exchange takes the same way through the relay and is answered and
    logged in turn, while the agent's output may reach us later than its answer."""
    viewer.key_exchange(STEP_TIMEOUT)
    agent.wait_log("E2E: Key exchange complete", start=start)


def allowed(began):
    """The most lines one source may have caused since `began` (a monotonic time)."""
    return BURST * (int(time.monotonic() - began) + 2)


def left_out(agent, start):
    """The lines counted as left out since `start`."""
    return sum(int(text.split("Left out ")[1].split()[0]) for _, text in agent.messages(start)
               if text.startswith("Left out "))


def compact(obj):
    return json.dumps(obj, separators=(",", ":"), ensure_ascii=False)


def signals_until_quiet(link, first_timeout, quiet=1.5):
    """The agent's signalling payloads (texts): the first within `first_timeout`, then more
    until none comes for `quiet` seconds."""
    payloads = [link.next_signal(first_timeout)]
    while True:
        try:
            payloads.append(link.next_signal(quiet))
        except TimeoutError:
            return payloads


def answer_and_candidates(link, timeout=STEP_TIMEOUT):
    """The agent's answer and at least one candidate, each checked for its exact form."""
    payloads = signals_until_quiet(link, timeout)
    while not any(json.loads(p)["type"] == "candidate" for p in payloads):
        payloads += signals_until_quiet(link, timeout)
    answer, candidates = json.loads(payloads[0]), [json.loads(p) for p in payloads[1:]]
    assert payloads[0] == compact(answer), "the answer is not compact JSON"
    assert list(answer) == ["sdp", "type"] and answer["type"] == "answer", payloads[0]
    assert answer["sdp"].startswith("v=0"), answer["sdp"][:40]
    for text, candidate in zip(payloads[1:], candidates):
        assert text == compact(candidate), f"not compact JSON: {text}"
        assert list(candidate) == ["candidate", "sdpMid", "type"], text
        assert candidate["type"] == "candidate", text
        assert candidate["candidate"].startswith("a=candidate:"), text
        assert candidate["sdpMid"] == "0", text
    return answer, candidates


def offer_text(link_viewer):
    """A real offer of the viewer's WebRTC stack, with a data channel."""
    link = PeerLink(link_viewer)
    payload = link.offer()
    return link, payload


@dataclass
class Case:
    name: str
    payloads: list   # sent in order, all for one new session
    errors: int      # "P2P signal handling error" lines
    answers: int     # answers that come back, at least


# {offer} stands for a real offer of the viewer's WebRTC stack.
CASES = [
    Case("not JSON", ["{not json"], 1, 0),
    Case("an offer without sdp", ['{"type":"offer"}'], 1, 0),
    Case("a candidate without sdpMid goes to media id 0",
         [compact({"type": "candidate", "candidate": HOST_CANDIDATE})], 0, 0),
    Case("sdpMid null", [compact({"type": "candidate", "candidate": HOST_CANDIDATE,
                                  "sdpMid": None})], 1, 0),
    Case("sdpMid a number", [compact({"type": "candidate", "candidate": HOST_CANDIDATE,
                                      "sdpMid": 0})], 1, 0),
    Case("an unknown type", ['{"type":"bye"}', '{"sdp":"v=0"}'], 0, 0),
    Case("a candidate as the very first signal, then the offer",
         [compact({"type": "candidate", "candidate": HOST_CANDIDATE, "sdpMid": "0"}), "{offer}"],
         0, 1),
    # The answer to the first may still wait when the second is made; only the newest matters
    # to the viewer, so it may take the first's place.
    Case("a second offer for the same id goes to the same connection", ["{offer}", "{offer}"],
         0, 1),
    Case("a candidate line the library cannot use",
         [compact({"type": "candidate", "candidate": "a=candidate:x" + "A" * 10240,
                   "sdpMid": "0"})], 1, 0),
]


@netns.only_inside
@pytest.mark.parametrize("case", CASES, ids=[c.name for c in CASES])
def test_inbound_payloads(relay, start_agent, case):
    agent = start_agent(http_url(relay))
    relay.wait_agent(MACHINE, STEP_TIMEOUT)
    viewer = join(relay, STEP_TIMEOUT)  # admitted; its key exchange comes last
    link = PeerLink(viewer)
    start = agent.mark()
    for payload in case.payloads:
        if payload == "{offer}":
            link.offer()
        else:
            viewer.send_p2p_signal(payload)
    answers = 0
    deadline = time.monotonic() + STEP_TIMEOUT
    while answers < case.answers:
        left = deadline - time.monotonic()
        try:
            assert left > 0
            signal = json.loads(link.next_signal(left))
        except (AssertionError, TimeoutError):
            pytest.fail(f"{case.name}: {answers} of {case.answers} answers came back; agent:\n" +
                        "\n".join(text for _, text in agent.messages(start)))
        answers += signal["type"] == "answer"
    handled(viewer, agent, start)
    lines = [text for _, text in agent.messages(start) if "P2P" in text]
    errors = [line for line in lines if line.startswith(ERROR_LINE)]
    assert len(errors) == case.errors, f"{case.name}: {lines}"
    if case.errors == 0 and case.answers == 0:
        assert lines == [], f"{case.name}: {lines}"
    link.close()


@netns.only_inside
def test_a_viewer_gets_an_answer_and_an_open_channel_while_video_stays_on_the_relay(
        relay, painter, start_agent):
    painter.cmd("animate 20")
    agent = start_agent(http_url(relay))
    viewer = watch(relay)
    next_of(viewer, "video_frame")
    link = PeerLink(viewer)
    link.offer()
    answer, candidates = answer_and_candidates(link)
    link.connect(answer, candidates)

    assert link.opened.wait(STEP_TIMEOUT), "the viewer's data channel did not open"
    agent.wait_log(f"P2P data channel received: {link.label}")
    agent.wait_log("P2P data channel OPEN - bypassing relay for video!")
    agent.wait_log("P2P PC state: 2")  # connected; it may be told after the channel's opening
    link.send(b"not read by the agent")
    # The video goes on through the relay, sealed for the session.
    for _ in range(3):
        next_of(viewer, "video_frame")

    start = agent.mark()
    link.close_channel()
    agent.wait_log("P2P data channel closed", start=start)
    link.close()


@netns.only_inside
def test_a_channel_label_cannot_forge_a_line_and_a_crowd_of_channels_writes_a_few(
        relay, start_agent):
    agent = start_agent(http_url(relay))
    viewer = watch(relay)
    link = PeerLink(viewer, label="x\n" + FORGED + " " + "y" * 2000)
    link.offer()
    answer, candidates = answer_and_candidates(link)
    link.connect(answer, candidates)
    assert link.opened.wait(STEP_TIMEOUT), "the viewer's data channel did not open"
    shown = agent.lines[agent.wait_log("P2P data channel received: x\\n" + FORGED)]
    assert shown.endswith(f"... ({len(link.label)} bytes)") and len(shown) < 500, shown
    agent.wait_log("P2P data channel OPEN - bypassing relay for video!")
    assert not [line for line in agent.lines if line.startswith(FORGED)]
    assert FORGED + "\n" not in agent.log_file()

    start = agent.mark()
    began = time.monotonic()
    link.open_channels([f"channel {i}" for i in range(50)])
    # Each opening is told twice, received and open; the rest are counted once the session
    # is gone.
    viewer.close()
    agent.wait_log(f"Session ended: {viewer.session_id}", start=start)
    agent.wait_log("Left out", start=start)
    lines = [text for _, text in agent.messages(start) if text.startswith("P2P data channel")]
    assert 1 <= len(lines) <= allowed(began), lines
    link.close()


@netns.only_inside
def test_a_flood_of_refused_signals_writes_a_few_lines_and_a_count_of_the_rest(
        relay, start_agent):
    agent = start_agent(http_url(relay))
    relay.wait_agent(MACHINE, STEP_TIMEOUT)
    viewer = join(relay, STEP_TIMEOUT)
    flood = 5000
    start = agent.mark()
    began = time.monotonic()
    viewer.send_p2p_signals(["{not json"] * flood)
    handled(viewer, agent, start)
    assert 1 <= agent.count(ERROR_LINE, start) <= allowed(began)

    # A refused signal a window later is logged after the count of those left out.
    time.sleep(1.5)
    viewer.send_p2p_signal('{"type":"offer"}')
    last = agent.wait_log(ERROR_LINE + "[json.exception.out_of_range", start=start)
    counted = agent.index("Left out ", start)
    assert counted is not None and counted < last
    assert left_out(agent, start) + agent.count(ERROR_LINE, start) == flood + 1
