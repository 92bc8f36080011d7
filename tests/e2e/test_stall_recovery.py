"""After a stalled relay lets the agent's messages through again, the viewer is shown the screen
as it is now, not the video that waited in the meantime: a frame painted after the release
reaches the viewer within half a second, after a short stall on an uplink that is only a little
faster than the stream and after a long one that filled the agent's outgoing queue."""

import statistics
import time

import pytest

from conftest import MACHINE, TOKEN, Relay, http_url, watch
from viewer_pictures import Watcher

SCREEN = (1280, 720)
PAINTER_FPS = 60
# How soon a frame painted (or made) after the release reaches the viewer.
FRESH_WITHIN = 0.5
# Room for a loaded two-core machine, where the relay, the viewer and the agent share the cores.
MARGIN = 0.25
# The relay's socket buffer for what comes from the agent (the kernel doubles it), as small as
# loopback TCP runs well with: with the throttle, what it holds is the uplink's own buffer, which
# the agent cannot empty.
UPLINK_BUFFER = 32 << 10


@pytest.fixture
def relay():
    server = Relay(token=TOKEN, receive_buffer=UPLINK_BUFFER).start()
    yield server
    server.stop()


def agent_rate(relay, seconds):
    """Bytes a second that the relay took from the agent over the last `seconds`."""
    since = time.monotonic() - seconds
    return sum(e["size"] for e in list(relay.events)
               if e["event"] == "agent_binary" and e["time"] >= since) / seconds


def stall(relay, seconds, during=None):
    """Holds the agent's messages for `seconds` (running `during` meanwhile); the release time."""
    began = time.monotonic()
    relay.hold_agent(MACHINE)
    try:
        if during:
            during()
        time.sleep(max(0.0, began + seconds - time.monotonic()))
    finally:
        relay.release_agent(MACHINE)
    return time.monotonic()


def test_frame_painted_after_a_short_stall_on_a_slow_uplink_is_shown_at_once(relay, painter,
                                                                            start_agent):
    painter.cmd(f"animate {PAINTER_FPS}")
    start_agent(http_url(relay), target_fps=PAINTER_FPS)
    watcher = Watcher(watch(relay), decode=True)
    try:
        watcher.wait("second of pictures",
                     lambda: True if len(watcher.pictures) >= PAINTER_FPS else None)
        rate = agent_rate(relay, 1.0)
        relay.throttle_agent(MACHINE, 1.5 * rate)
        time.sleep(1.0)  # the stream settles on the slower uplink
        painted_before = painter.painted()
        released = stall(relay, 2.0)
        painted_during = painter.painted() - painted_before
        start = len(watcher.pictures)

        def fresh(counter):
            painted = painter.painted_at(counter)
            return painted is not None and painted > released

        def first_fresh():
            return next((i for i in range(start, len(watcher.pictures))
                         if fresh(watcher.pictures[i][1])), None)

        first = watcher.wait("picture painted after the release", first_fresh)
        shown = watcher.pictures[first][0]
        watcher.wait("second of pictures after the first one painted after the release",
                     lambda: True if watcher.pictures[-1][0] > shown + 1.0 else None)
        after = watcher.records()[1][start:]
    finally:
        watcher.stop()
    stale = [counter for _, counter in after if not fresh(counter)]
    late = [arrived - painter.painted_at(counter) for arrived, counter in after
            if fresh(counter) and arrived <= shown + 1.0]
    print(f"stream {rate / 1e3:.0f} kB/s on an uplink of 1.5 times that, stalled 2 s: "
          f"{len(stale)} of the {painted_during} pictures painted meanwhile shown after the "
          f"release; the first painted after it shown {late[0]:.3f} s after its painting, "
          f"{shown - released:.3f} s after the release; those of the next second "
          f"{statistics.median(late):.3f} s late at the median, {max(late):.3f} s at most")
    assert late[0] < FRESH_WITHIN + MARGIN
    assert max(late) < FRESH_WITHIN + MARGIN
    # What the stall held back was dropped, not shown late.
    assert len(stale) < painted_during / 2
    assert all(fresh(counter) for arrived, counter in after if arrived > shown), \
        "a picture painted before the release came after one painted after it"


# Full-screen noise at a bit rate far above what it needs: every frame is about two megabytes,
# and the outgoing queue (64 MiB) fills within seconds of the stall.
NOISE_FPS = 10
NOISE_KBPS = 400000
QUEUE_BYTES = 64 << 20


def test_first_frame_made_after_a_long_stall_with_the_queue_full_arrives_at_once(
        relay, painter, start_agent):
    painter.cmd(f"animate {NOISE_FPS} noise")
    agent = start_agent(http_url(relay), target_fps=NOISE_FPS, bitrate_kbps=NOISE_KBPS)
    watcher = Watcher(watch(relay), decode=False)
    try:
        watcher.wait("two seconds of frames",
                     lambda: True if len(watcher.frames) >= 2 * NOISE_FPS else None)
        rate = agent_rate(relay, 1.0)
        relay.throttle_agent(MACHINE, 1.5 * rate)
        start = agent.mark()
        released = stall(relay, 15.0,
                         lambda: agent.wait_log("WebSocket send queue full", start=start))

        def first_fresh():
            return next((i for i, frame in enumerate(watcher.frames) if frame[2] > released),
                        None)

        first = watcher.wait("frame made after the release", first_fresh)
        arrived, keyframe, _, _ = watcher.frames[first]
        watcher.wait("second of frames after the first one made after the release",
                     lambda: True if watcher.frames[-1][0] > arrived + 1.0 else None)
        after = [frame for frame in watcher.records()[0] if frame[0] > released]
    finally:
        watcher.stop()
    stale = [frame for frame in after if frame[2] <= released]
    stale_bytes = sum(frame[3] for frame in stale)
    print(f"stream {rate / 1e6:.1f} MB/s on an uplink of 1.5 times that, stalled 15 s with the "
          f"queue full: {len(stale)} frames ({stale_bytes / 1e6:.1f} MB) made before the "
          f"release arrived after it, the first made after it {arrived - released:.3f} s after "
          f"the release")
    assert keyframe, "the session lost frames: the first one after them must be a key frame"
    assert arrived - released < FRESH_WITHIN + MARGIN
    # The queue's stale video was dropped: what came first had already left the agent.
    assert stale_bytes < QUEUE_BYTES / 4
    assert all(frame[2] > released for frame in after if frame[0] > arrived), \
        "a frame made before the release came after one made after it"
