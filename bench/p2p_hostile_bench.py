#!/usr/bin/python3
"""What hostile peer-to-peer signalling costs the agent, against its own figures in the same run.

    bench/p2p_hostile_bench.py [--build DIR] [--offers N] [--only NAME ...]

Runs in a network namespace of its own (it starts itself again under `unshare -n`, so it needs
root), with loopback and a veth pair as tests/e2e/netns.py sets them up: WebRTC's ICE finds
nothing else, and nothing reaches a real network. Each case starts a fresh agent (build/agent)
on a private Xvfb display against the test relay (tools/relay.py); the hostile payloads go
from the relay to the agent as its "p2p_signal" messages for sessions of viewers that joined.

- big: eight admitted sessions, none keyed, each send one offer of 54 MB (6 million attribute
  lines). The agent's resident memory from /proc (VmRSS, sampled every 10 ms) at its peak and
  once the sessions have ended, each against its baseline before the offers (goals: peak under
  +256 MiB, end within +64 MiB), and the longest answer to the key exchanges that other
  viewers make one after another meanwhile (goal: within 1 s).
- candidates: eight sessions each send an offer of 12.7 MB with 200 000 candidates, then eight
  more one of 64 KiB with as many candidates as fit (some 900); the longest key-exchange answer
  meanwhile (goal: within 1 s), and after each eight have ended the time until a real viewer's
  offer (python3-aiortc) is answered (goal: within 5 s); then three more such sessions of each
  kind and the time from SIGTERM to the agent's exit (goal: within 3 s).
- places: eight sessions send "{not json", and a real viewer's offer (goal: answered within
  5 s); then eight offer and never connect, and the time until a real viewer's offer is
  answered (goal: within the connect bound of 30 s and 5 s more).
- answers: with a relay that reads nothing from the agent, one session offers N times, then N
  times more; the agent's VmRSS after each N, once it has handled them (goal for N = 20 000:
  the second N add under 4 MiB).

The machine may be busy with other work: repeat the run and compare ranges.
"""

import argparse
import json
import os
import secrets
import signal
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tools"))

from agent_process import MACHINE, start_agent  # noqa: E402
from relay import Relay  # noqa: E402
from viewer import PeerLink, Viewer  # noqa: E402
from xvfb import Xvfb  # noqa: E402

_MARK = "VANTREL_OWN_NETNS"
VETH = ("vtlb2p0", "vtlb2p1")
ADDRESSES = ("10.79.0.1/24", "10.79.0.2/24")
MIB = 1 << 20
STEP = 60  # the longest wait for any one step, in seconds
CLOSE_WAIT = 90  # the longest wait for what a hostile offer left behind
PLACES = 8
CONNECT_BOUND = 30


# -- the namespace and the processes ---------------------------------------------------------

def in_own_namespace():
    """Starts this script again under `unshare -n` unless it runs there; sets the links up."""
    if os.environ.get(_MARK) != "1":
        command = ["unshare", "-n", sys.executable, os.path.abspath(__file__), *sys.argv[1:]]
        sys.exit(subprocess.call(command, env=dict(os.environ, **{_MARK: "1"})))
    commands = [["ip", "link", "set", "lo", "up"],
                ["ip", "link", "add", VETH[0], "type", "veth", "peer", "name", VETH[1]]]
    for name, address in zip(VETH, ADDRESSES):
        commands += [["ip", "addr", "add", address, "dev", name], ["ip", "link", "set", name, "up"]]
    for command in commands:
        subprocess.run(command, check=True, capture_output=True, timeout=30)


def rss(pid):
    """VmRSS of the process, in bytes."""
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    raise ValueError("no VmRSS")


def cpu_ticks(pid):
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])


class Peak:
    """The highest VmRSS of a process while this watches it."""

    def __init__(self, pid):
        self.pid = pid
        self.peak = rss(pid)
        self._done = threading.Event()
        self._thread = threading.Thread(target=self._watch, daemon=True)
        self._thread.start()

    def _watch(self):
        while not self._done.wait(0.01):
            try:
                self.peak = max(self.peak, rss(self.pid))
            except (FileNotFoundError, ProcessLookupError, ValueError):
                return

    def stop(self):
        self._done.set()
        self._thread.join(timeout=STEP)
        return self.peak


def settled_rss(pid, quiet=2.0, timeout=CLOSE_WAIT):
    """VmRSS once the process has used next to no CPU for `quiet` seconds."""
    deadline = time.monotonic() + timeout
    last, since = cpu_ticks(pid), time.monotonic()
    while time.monotonic() - since < quiet and time.monotonic() < deadline:
        time.sleep(0.25)
        now = cpu_ticks(pid)
        if now - last > 2:
            since = time.monotonic()
        last = now
    return rss(pid)


class Agent:
    """A fresh agent for one case, on the display, against the relay."""

    def __init__(self, args, relay, token, display):
        self.workdir = tempfile.mkdtemp(prefix="p2p-bench-")
        self.proc = start_agent(args.build, relay, token, display, self.workdir, 10, console=True)
        self.pid = self.proc.pid

    def log(self):
        with open(os.path.join(self.workdir, "console.log"), errors="replace") as f:
            return f.read()

    def count(self, text):
        return self.log().count(text)

    def stop(self, timeout=CLOSE_WAIT):
        """Sends SIGTERM; the seconds until the agent ended (killed after `timeout`)."""
        began = time.monotonic()
        self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        return time.monotonic() - began


# -- viewers and payloads --------------------------------------------------------------------

def joined(relay, count):
    """`count` viewers, admitted by the agent and not keyed."""
    viewers = []
    for _ in range(count):
        mark = len(relay.events)
        viewer = Viewer(relay.url, MACHINE).connect(STEP)
        relay.wait_event(lambda e, v=viewer: e["event"] == "viewer_joined" and
                         e["session_id"] == v.session_id, STEP, start=mark)
        viewers.append(viewer)
    return viewers


def leave(relay, viewers):
    """Closes the viewers; returns once the relay has told the agent of each."""
    mark = len(relay.events)
    for viewer in viewers:
        viewer.close()
    ids = {viewer.session_id for viewer in viewers}
    deadline = time.monotonic() + STEP
    while ids and time.monotonic() < deadline:
        left = {e["session_id"] for e in relay.events[mark:] if e["event"] == "viewer_left"}
        ids -= left
        time.sleep(0.05)


def signal_message(session_id, payload):
    return json.dumps({"type": "p2p_signal", "session_id": session_id, "payload": payload},
                      separators=(",", ":"))


def send_signals(relay, viewers, payload):
    for viewer in viewers:
        relay.send_to_agent(MACHINE, signal_message(viewer.session_id, payload), timeout=300)


def sdp_head():
    return ("v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0\r\n"
            "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\n"
            "a=ice-ufrag:Vt1x\r\na=ice-pwd:b2Qm7oPq9ZxLk3Ty8WnRs4Uv\r\n"
            "a=fingerprint:sha-256 " + ":".join(["AB"] * 32) + "\r\n"
            "a=setup:actpass\r\na=mid:0\r\na=sctp-port:5000\r\n")


def offer(sdp):
    return json.dumps({"type": "offer", "sdp": sdp})


def big_offer(lines=6_000_000):
    """Some 54 MB of payload: an offer with `lines` attribute lines of its own."""
    return offer(sdp_head() + "a=pad:1\n" * lines)


def candidate_line(i):
    return f"a=candidate:{i} 1 UDP 2130706431 10.79.0.2 {1024 + i % 60000} typ host\r\n"


def candidate_offer(count):
    return offer(sdp_head() + "".join(candidate_line(i) for i in range(count)))


def candidate_offer_within(size):
    """An offer of as many candidates as fit into `size` bytes of payload."""
    count = 0
    while len(candidate_offer(count + 50)) <= size:
        count += 50
    while len(candidate_offer(count + 1)) <= size:
        count += 1
    return candidate_offer(count), count


class KeyExchangeProbe:
    """Viewers that join and key one after another; the time each waited for its answer."""

    def __init__(self, relay):
        self.relay = relay
        self.waits = []
        self.failures = 0
        self._done = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while not self._done.is_set():
            viewer = None
            try:
                viewer = Viewer(self.relay.url, MACHINE).connect(STEP)
                began = time.monotonic()
                viewer.key_exchange(STEP)
                self.waits.append(time.monotonic() - began)
            except (TimeoutError, ValueError):
                self.failures += 1
            finally:
                if viewer is not None:
                    viewer.close()
            self._done.wait(0.1)

    def stop(self):
        self._done.set()
        self._thread.join(timeout=2 * STEP)
        return max(self.waits) if self.waits else float("inf")


def answered(viewer, timeout):
    """Whether the agent's answer reached the viewer within `timeout` seconds."""
    deadline = time.monotonic() + timeout
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            return False
        try:
            message = viewer.recv_text(left)
        except TimeoutError:
            return False
        if message.get("type") == "p2p_signal" and \
                json.loads(message["payload"]).get("type") == "answer":
            return True


def real_offer_answered(relay, since, give_up):
    """Seconds from `since` until a real viewer's offer was answered, trying once a second
    with a new viewer; None when none was by `give_up` seconds."""
    while time.monotonic() - since < give_up:
        viewer = joined(relay, 1)[0]
        link = PeerLink(viewer)
        try:
            link.offer(STEP)
            if answered(viewer, 1.0):
                return time.monotonic() - since
        finally:
            link.close()
            viewer.close()
    return None


def dead_offer(relay):
    """A real viewer's offer whose viewer is gone: no peer ever answers its checks."""
    viewer = joined(relay, 1)[0]
    link = PeerLink(viewer)
    payload = link.offer(STEP)
    link.close()
    viewer.close()
    return payload


def warm_up(relay, agent):
    """What GStreamer loads once comes with a first real offer; the baseline after it."""
    took = real_offer_answered(relay, time.monotonic(), STEP)
    if took is None:
        raise RuntimeError("the agent answered no real offer:\n" + agent.log()[-3000:])
    return settled_rss(agent.pid)


# -- the cases -------------------------------------------------------------------------------

def case_big(args, relay, token, display):
    agent = Agent(args, relay, token, display)
    baseline = warm_up(relay, agent)
    payload = big_offer()
    peak, probe = Peak(agent.pid), KeyExchangeProbe(relay)
    hostile = joined(relay, PLACES)
    send_signals(relay, hostile, payload)
    settled_rss(agent.pid)
    leave(relay, hostile)
    end = settled_rss(agent.pid, quiet=3.0)
    result = {"payload_mb": len(payload) / 1e6, "baseline": baseline, "peak": peak.stop(),
              "end": end, "key_exchange": probe.stop(), "probe_failures": probe.failures}
    result["exit"] = agent.stop()
    return result


def candidate_phase(agent, relay, payload, count):
    """`count` sessions send the payload; the longest key exchange meanwhile, and when a real
    viewer's offer was answered after they ended."""
    probe = KeyExchangeProbe(relay)
    hostile = joined(relay, count)
    send_signals(relay, hostile, payload)
    time.sleep(1.0)
    leave(relay, hostile)
    ended = time.monotonic()
    waited = probe.stop()
    return waited, real_offer_answered(relay, ended, CLOSE_WAIT)


def case_candidates(args, relay, token, display):
    agent = Agent(args, relay, token, display)
    warm_up(relay, agent)
    many = candidate_offer(200_000)
    within, fitted = candidate_offer_within(64 * 1024)
    result = {"many_mb": len(many) / 1e6, "fitted": fitted}
    result["many_key_exchange"], result["many_answer"] = candidate_phase(agent, relay, many,
                                                                         PLACES)
    result["fitted_key_exchange"], result["fitted_answer"] = candidate_phase(agent, relay, within,
                                                                             PLACES)
    hostile = joined(relay, 6)
    send_signals(relay, hostile[:3], many)
    send_signals(relay, hostile[3:], within)
    time.sleep(1.0)
    result["sigterm"] = agent.stop()
    result["log_refusals"] = agent.count("P2P signal handling error")
    return result


def case_places(args, relay, token, display):
    agent = Agent(args, relay, token, display)
    warm_up(relay, agent)
    junk = joined(relay, PLACES)
    send_signals(relay, junk, "{not json")
    began = time.monotonic()
    result = {"junk_answer": real_offer_answered(relay, began, 10)}
    silent = joined(relay, PLACES)
    send_signals(relay, silent, dead_offer(relay))
    began = time.monotonic()
    result["silent_answer"] = real_offer_answered(relay, began, CONNECT_BOUND + 30)
    result["not_connected_lines"] = agent.count("not connected within")
    leave(relay, junk + silent)
    result["exit"] = agent.stop()
    return result


def renegotiate(agent, viewer, payload, count):
    """`count` offers from the viewer; VmRSS once the agent has handled them."""
    chunk = 1000
    for start in range(0, count, chunk):
        viewer.send_p2p_signals([payload] * min(chunk, count - start))
    return settled_rss(agent.pid, quiet=3.0, timeout=1200)


def case_answers(args, relay, token, display):
    agent = Agent(args, relay, token, display)
    warm_up(relay, agent)
    viewer = joined(relay, 1)[0]
    payload = offer(sdp_head())
    viewer.send_p2p_signal(payload)
    if not answered(viewer, STEP):
        raise RuntimeError("the renegotiating viewer's first offer was not answered")
    relay.hold_agent(MACHINE)
    began = time.monotonic()
    first = renegotiate(agent, viewer, payload, args.offers)
    second = renegotiate(agent, viewer, payload, args.offers)
    took = time.monotonic() - began
    relay.release_agent(MACHINE)
    result = {"offers": args.offers, "first": first, "second": second, "seconds": took}
    viewer.close()
    result["exit"] = agent.stop()
    return result


# -- the report ------------------------------------------------------------------------------

def verdict(met):
    return "met" if met else "missed"


def seconds(value):
    return "never" if value is None else f"{value:.2f} s"


def report_big(r):
    peak, end = (r["peak"] - r["baseline"]) / MIB, (r["end"] - r["baseline"]) / MIB
    print(f"big: 8 offers of {r['payload_mb']:.1f} MB; VmRSS baseline "
          f"{r['baseline'] / MIB:.0f} MiB, peak {r['peak'] / MIB:.0f} MiB, end "
          f"{r['end'] / MIB:.0f} MiB; SIGTERM took {r['exit']:.2f} s")
    print(f"  peak over baseline {peak:.0f} MiB (goal < 256): {verdict(peak < 256)}")
    print(f"  end over baseline {end:.0f} MiB (goal < 64): {verdict(end < 64)}")
    print(f"  longest key-exchange answer {r['key_exchange']:.2f} s, "
          f"{r['probe_failures']} unanswered within {STEP} s (goal < 1 s): "
          f"{verdict(r['key_exchange'] < 1 and r['probe_failures'] == 0)}")


def report_candidates(r):
    print(f"candidates: offers of {r['many_mb']:.1f} MB with 200 000 candidates, and of 64 KiB "
          f"with {r['fitted']}; {r['log_refusals']} refusal lines")
    for kind, name in (("many", "200 000 candidates"), ("fitted", f"{r['fitted']} candidates")):
        waited, answer = r[f"{kind}_key_exchange"], r[f"{kind}_answer"]
        print(f"  {name}: longest key-exchange answer {waited:.2f} s (goal < 1 s): "
              f"{verdict(waited < 1)}")
        print(f"  {name}: a real offer answered {seconds(answer)} after the sessions ended "
              f"(goal < 5 s): {verdict(answer is not None and answer < 5)}")
    print(f"  SIGTERM with 6 such peers took {r['sigterm']:.2f} s (goal < 3 s): "
          f"{verdict(r['sigterm'] < 3)}")


def report_places(r):
    junk, silent = r["junk_answer"], r["silent_answer"]
    print(f"places: a real offer after 8 junk signals answered in {seconds(junk)} (goal < 5 s): "
          f"{verdict(junk is not None and junk < 5)}")
    bound = CONNECT_BOUND + 5
    print(f"  after 8 offers that never connect, answered in {seconds(silent)} (goal < {bound} "
          f"s): {verdict(silent is not None and silent < bound)}; "
          f"{r['not_connected_lines']} 'not connected' lines")


def report_answers(r):
    grown = (r["second"] - r["first"]) / MIB
    bound = 4 * r["offers"] / 20000
    print(f"answers: {r['offers']} offers twice with a relay that reads nothing "
          f"({r['seconds']:.0f} s); VmRSS {r['first'] / MIB:.1f} MiB, then "
          f"{r['second'] / MIB:.1f} MiB")
    print(f"  the second {r['offers']} added {grown:.1f} MiB (goal < {bound:.1f}): "
          f"{verdict(grown < bound)}")


CASES = {"big": (case_big, report_big), "candidates": (case_candidates, report_candidates),
         "places": (case_places, report_places), "answers": (case_answers, report_answers)}


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build", default=os.path.join(ROOT, "build"))
    parser.add_argument("--offers", type=int, default=20000,
                        help="renegotiation offers in each half of the answers case")
    parser.add_argument("--only", nargs="*", choices=sorted(CASES), default=list(CASES))
    args = parser.parse_args()
    args.build = os.path.abspath(args.build)  # the agent runs in a folder of its own
    in_own_namespace()

    token = secrets.token_hex(16)
    server = Xvfb("640x480")
    relay = Relay(token=token).start()
    results = {}
    try:
        for name in args.only:
            began = time.monotonic()
            results[name] = CASES[name][0](args, relay, token, server.display)
            print(f"({name}: {time.monotonic() - began:.0f} s)", flush=True)
    finally:
        relay.stop()
        server.stop()
    print()
    for name, result in results.items():
        CASES[name][1](result)
    return 0


if __name__ == "__main__":
    sys.exit(main())
