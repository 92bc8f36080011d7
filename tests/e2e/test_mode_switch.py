"""An encode-mode switch in the middle of an animation, either way: the frames the old encoder
still held reach the viewer ahead of the new encoder's first, so that next to no painted frame
is lost at the switch."""

import time

from conftest import Decoder, http_url, watch

SCREEN = (1024, 768)
COUNTER_BLOCK = 48
COUNTER_BITS = 16
# A painter at half the stream's rate: the video encoder holds half a second of its frames, and
# the stream keeps up with it on a busy machine too.
PAINTER_HZ = 30
# Around a switch: the frames painted this long before and after it.
AROUND = 0.5


def counter_of(picture):
    value = 0
    for bit in range(COUNTER_BITS):
        x = bit * COUNTER_BLOCK + COUNTER_BLOCK // 2
        if picture[COUNTER_BLOCK // 2, x].mean() > 128:
            value |= 1 << bit
    return value


def collect(viewer, seconds, into):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            message = viewer.recv_message(max(0.0, deadline - time.monotonic()))
        except TimeoutError:
            return
        if message["type"] == "video_frame":
            into.append(message["data"])


def test_a_mode_switch_either_way_loses_next_to_no_painted_frame(relay, painter, start_agent):
    agent = start_agent(http_url(relay), target_fps=60)
    viewer = watch(relay)
    painter.cmd(f"animate {PAINTER_HZ}")
    frames = []
    collect(viewer, 1.5, frames)
    switches = []
    for mode, name in ((1, "video @ 10000 kbps"), (0, "low-latency @ 4000 kbps")):
        start = agent.mark()
        switches.append(time.monotonic_ns() // 1000)
        viewer.send_encode_mode(mode)
        agent.wait_log(f"Encode mode: {name}", start=start)
        collect(viewer, 1.5, frames)
    painter.cmd("still")
    collect(viewer, 1.0, frames)  # what the last encoder held comes out

    decoder = Decoder()
    shown = set()
    for data in frames:
        for picture in decoder.decode(data):
            shown.add(counter_of(picture))
    painted = list(painter.frames)
    lost = []
    for at in switches:
        around = [n for n, t in painted if at - AROUND * 1e6 <= t <= at + AROUND * 1e6]
        lost.append([n for n in around if n not in shown])
    print(f"painted frames never shown around the switches to video and back: {lost}")
    assert all(len(missing) <= 3 for missing in lost), lost
