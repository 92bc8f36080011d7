"""The agent program through a drop of its relay connection: while nobody can be sent to, it
captures and encodes nothing, also on a changing screen, and a viewer that resumes its session
once the relay is back starts at once with a key frame."""

import os
import time

from conftest import Decoder, RelayProcess, next_of, video_frames, watch
from process_counts import under_sanitizer

# Without anyone to send to, the agent wakes a few times a second and does nothing else: well
# under 1 % of one core. The bound leaves room for a loaded two-core machine. Capturing and
# encoding a changing screen for nobody took 15 % and more in a plain build, over 25 % under
# AddressSanitizer and over 50 % under ThreadSanitizer, whose own bookkeeping now and then takes
# a burst of an idle agent's time: for the sanitizer builds the middle one of the seconds counts.
MAX_IDLE_CPU = 3.0
MAX_IDLE_CPU_UNDER_SANITIZER = 10.0
MEASURED = 3  # seconds
# What the drop itself costs (the capture's stop, the frames still on their way) is over by
# then: the measurement is of the time after.
SETTLE = 0.5  # seconds
# A key frame made at once takes one loop iteration; without a request for it the next one
# would come at the end of the encoder's key-frame period, 2 s later at the most.
KEY_FRAME_DELAY = 1.0


def cpu_seconds(pid):
    """User and system time of the process so far (/proc/PID/stat fields 14 and 15)."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rpartition(")")[2].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def cpu_shares(pid, seconds):
    """The process's CPU time in each of the next `seconds` seconds, in percent of one core."""
    shares = []
    used, began = cpu_seconds(pid), time.monotonic()
    for _ in range(seconds):
        time.sleep(1.0)
        now_used, now = cpu_seconds(pid), time.monotonic()
        shares.append(100 * (now_used - used) / (now - began))
        used, began = now_used, now
    return shares


def test_nothing_is_made_while_the_relay_is_away_and_a_key_frame_comes_when_it_is_back(
        painter, start_agent):
    painter.cmd("animate 60")
    relay = RelayProcess()
    try:
        agent = start_agent(f"http://127.0.0.1:{relay.port}")
        viewer = watch(relay)
        video_frames(viewer, 3)

        start = agent.mark()
        relay.kill()
        agent.wait_log("WebSocket disconnected", start=start)
        agent.wait_log("Screen capture paused: nobody to send to", start=start)
        time.sleep(SETTLE)
        painted = painter.painted()
        shares = cpu_shares(agent.proc.pid, MEASURED)
        share = sum(shares) / len(shares)
        print(f"agent CPU while the relay was away: {share:.2f} % of one core "
              f"(by second: {', '.join(f'{s:.1f}' for s in shares)})")
        assert painter.painted() - painted >= 30 * MEASURED, "the screen hardly changed"
        if under_sanitizer(agent.proc.pid):
            middle = sorted(shares)[len(shares) // 2]
            assert middle < MAX_IDLE_CPU_UNDER_SANITIZER, \
                f"{middle:.2f} % of one core in the middle second while nobody was there"
        else:
            assert share < MAX_IDLE_CPU, f"{share:.2f} % of one core while nobody was there"

        relay = RelayProcess(relay.port)
        viewer.resume(relay.url)
        # The agent's next attempt comes at most 4 s after its last.
        relay.wait(lambda e: e["event"] == "agent_connected")
        connected = time.monotonic()
        first = next_of(viewer, "video_frame")
        delay = time.monotonic() - connected
        print(f"first video frame {delay:.3f} s after the agent was back")
        assert first["keyframe"], "the first frame after the drop is no key frame"
        assert Decoder().decode(first["data"]), "the key frame does not decode on its own"
        assert delay < KEY_FRAME_DELAY
        agent.wait_log("Screen capture resumed", start=start)
    finally:
        relay.kill()
