"""Viewers' requests to the running agent: bitrate and encode-mode requests change the shared
stream (log lines, encoder rebuilds, the stream's size), and malformed or short messages of
every type are ignored without a trace."""

import statistics
import struct
import time
from dataclasses import dataclass

import pytest

from conftest import AGENT_FPS, STEP_TIMEOUT, http_url, video_frames, watch, x264_options

SCREEN = (1024, 768)
CONFIGURED_KBPS = 4000
REQUEST_LINES = ("Encode mode:", "Bitrate set to")


def bitrate(kbps):
    return struct.pack("<BI", 0x0E, kbps)


def mode(value):
    return bytes([0x10, value])


# What a new encoder's x264 header says of its tuning: a constant quality capped at the rate,
# with one second of it buffered; the low-latency one slices each frame over the threads, the
# video one does not, and leaves out what would keep a still picture from being refined.
def low_latency(kbps):
    return {"rc": "crf", "crf": "26.0", "sliced_threads": "1", "vbv_maxrate": str(kbps),
            "vbv_bufsize": str(kbps)}


def video(kbps):
    return {"rc": "crf", "crf": "23.0", "sliced_threads": "0", "vbv_maxrate": str(kbps),
            "vbv_bufsize": str(kbps), "mbtree": "0", "aq": "0"}


@dataclass
class Step:
    name: str
    messages: list
    logs: list          # the request lines logged, in order
    rebuild: dict       # the new encoder's options, or None when the encoder stays
    folds: bool = False  # the messages are meant to land before one loop iteration


# One agent walks through these in order: each step starts from the state the last one left.
STEPS = [
    Step("bitrate change", [bitrate(8000)], ["Bitrate set to 8000 kbps"], None),
    Step("video mode raises the rate to its floor", [mode(1)],
         ["Encode mode: video @ 10000 kbps"], video(10000)),
    Step("bitrate above the floor", [bitrate(12000)], ["Bitrate set to 12000 kbps"], None),
    Step("mode 2 is video, and the mode in use rebuilds too", [mode(2)],
         ["Encode mode: video @ 12000 kbps"], video(12000)),
    Step("no floor outside a switch", [bitrate(2000)], ["Bitrate set to 2000 kbps"], None),
    Step("low-latency takes the configured rate", [mode(0)],
         [f"Encode mode: low-latency @ {CONFIGURED_KBPS} kbps"], low_latency(CONFIGURED_KBPS)),
    Step("two mode requests fold into the last", [mode(1), mode(0)],
         [f"Encode mode: low-latency @ {CONFIGURED_KBPS} kbps"], low_latency(CONFIGURED_KBPS),
         folds=True),
    Step("a switch drops the pending bitrate change", [bitrate(9000), mode(1)],
         ["Encode mode: video @ 10000 kbps"], video(10000), folds=True),
    Step("bitrate 0 is passed on", [bitrate(0)], ["Bitrate set to 0 kbps"], None),
]


def frame_with_header(viewer):
    """The next video frame that a new encoder made (its first, with x264's header)."""
    deadline = time.monotonic() + STEP_TIMEOUT
    while True:
        assert time.monotonic() < deadline, "no frame of a new encoder"
        frame = video_frames(viewer, 1)[0]
        if x264_options(frame["data"]) is not None:
            assert frame["keyframe"], "a new encoder's first frame is not a key frame"
            return frame


def assert_tuning(frame, expected, what):
    options = x264_options(frame["data"])
    for key, value in expected.items():
        assert options.get(key) == value, f"{what}: {key}={options.get(key)}"


def assert_no_new_encoder(viewer, extra=5):
    """Reads what is queued and a few frames more: none comes from a new encoder."""
    for frame in video_frames(viewer, viewer.pending_raw() + extra):
        assert x264_options(frame["data"]) is None, "the encoder was rebuilt"


def request_lines(agent, start):
    return [text for _, text in agent.messages(start) if text.startswith(REQUEST_LINES)]


def send_step(agent, viewer, step):
    """Sends the step's messages; when requests meant to fold landed on both sides of a loop
    iteration (a race the test cannot rule out), takes what that made and sends them again."""
    for _ in range(5 if step.folds else 1):
        start = agent.mark()
        viewer.send_messages(step.messages)
        agent.wait_log(step.logs[-1], start=start)
        lines = request_lines(agent, start)
        if lines == step.logs:
            return
        assert step.folds, f"{step.name}: logged {lines}"
        for _ in range(sum(line.startswith("Encode mode:") for line in lines)):
            frame_with_header(viewer)
    pytest.fail(f"{step.name}: the requests never landed before one iteration; logged {lines}")


def test_encode_mode_and_bitrate_requests_take_effect(relay, painter, start_agent):
    painter.cmd(f"animate {AGENT_FPS}")
    agent = start_agent(http_url(relay), bitrate_kbps=CONFIGURED_KBPS)
    viewer = watch(relay)
    assert_tuning(frame_with_header(viewer), low_latency(CONFIGURED_KBPS), "start-up")

    for step in STEPS:
        send_step(agent, viewer, step)
        if step.rebuild is None:
            assert_no_new_encoder(viewer)
            continue
        assert_tuning(frame_with_header(viewer), step.rebuild, step.name)
        assert_no_new_encoder(viewer, extra=2)
    assert agent.count("Mode switch failed") == 0


def mean_frame_size(viewer, count=20):
    return statistics.mean(len(f["data"]) for f in video_frames(viewer, count)
                           if not f["keyframe"])


@pytest.mark.parametrize("encode_mode", [
    pytest.param(1, id="video"),
    pytest.param(0, id="low-latency"),
])
def test_bitrate_requests_change_the_streams_size(relay, painter, start_agent, encode_mode):
    # Noise: every frame needs all the bits the rate control allows.
    painter.cmd(f"animate {AGENT_FPS} noise")
    agent = start_agent(http_url(relay))
    viewer = watch(relay)
    start = agent.mark()
    viewer.send_encode_mode(encode_mode)
    agent.wait_log("Encode mode:", start=start)
    frame_with_header(viewer)

    size = {}
    for kbps in (8000, 1000):
        start = agent.mark()
        viewer.send_bitrate(kbps)
        agent.wait_log(f"Bitrate set to {kbps} kbps", start=start)
        video_frames(viewer, viewer.pending_raw() + 5)  # the rate control settles
        size[kbps] = mean_frame_size(viewer)
    # Bytes per frame, not per second: the sanitizer builds encode fewer frames a second, and
    # the rate control spends the rate over the configured frame rate.
    nominal = {kbps: kbps * 1000 / 8 / AGENT_FPS for kbps in size}
    assert size[8000] >= 3 * size[1000], size
    assert size[1000] <= 2.5 * nominal[1000], size
    assert size[8000] >= nominal[8000] / 2.5, size


MALFORMED = [
    ("empty", b""),
    ("mouse event, type byte alone", b"\x04"),
    ("mouse event one byte short", struct.pack("<BHHBBB", 0x04, 100, 200, 0, 0, 0)),
    ("mouse event with an unknown action", struct.pack("<BHHBBh", 0x04, 1, 2, 0, 9, 0)),
    ("key event one byte short", struct.pack("<BHH", 0x05, 65, 0)),
    ("clipboard without its length", b"\x0a\x03\x00"),
    ("clipboard shorter than its length", struct.pack("<BI", 0x0A, 10) + b"abc"),
    ("clipboard length near 2^32", struct.pack("<BI", 0x0A, 0xFFFFFFFF) + b"abc"),
    ("file chunk shorter than its name", b"\x0b\x05\x00ab"),
    ("file chunk shorter than its data",
     struct.pack("<BH", 0x0B, 1) + b"a" + struct.pack("<QQI", 0, 10, 10) + b"xyz"),
    ("bitrate request one byte short", b"\x0e\x10\x27\x00"),
    ("encode-mode request without its mode", b"\x10"),
    ("audio-codec request without its codec", b"\x11"),
] + [(f"type 0x{code:02x}", bytes([code]) + bytes(24))
     for code in (0x01, 0x02, 0x03, 0x06, 0x07, 0x09, 0x0F, 0x12, 0x13, 0xFF)]


def test_malformed_and_short_messages_are_ignored(relay, painter, start_agent):
    painter.cmd(f"animate {AGENT_FPS}")
    agent = start_agent(http_url(relay))
    viewer = watch(relay)
    frame_with_header(viewer)

    start = agent.mark()
    # A valid request last: once it is logged, everything before it has been handled.
    viewer.send_messages([message for _, message in MALFORMED] + [bitrate(1234)])
    end = agent.wait_log("Bitrate set to 1234 kbps", start=start)
    assert agent.lines[start:end] == [], [name for name, _ in MALFORMED]
    assert_no_new_encoder(viewer)
    assert agent.proc.poll() is None
