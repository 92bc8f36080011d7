"""The agent program streaming its X display to viewers through the relay: what the viewers
decode is what the display shows, every ready viewer gets the same stream, a late viewer starts
at a key frame made for it, also on a still screen, and so does a viewer that lost frames to a
stalled relay; statistics come every 2 s, and nothing is encoded or sent while no session is
ready."""

import os
import threading
import time

import numpy as np

from conftest import (AGENT_FPS, MACHINE, STEP_TIMEOUT, Decoder, Viewer, http_url, next_of,
                      share_matching, video_frames, watch, x264_options)

SCREEN = (1024, 768)
WIDTH, HEIGHT = SCREEN
HALF_W, HALF_H = WIDTH // 2, HEIGHT // 2
# The encoder's key-frame period, in frames.
GOP = 2 * AGENT_FPS

# Colours far apart in every channel, so that swapped channels or quadrants show.
RED, GREEN, BLUE, YELLOW, TEAL = "C83232", "32C832", "3232C8", "C8C832", "20A0A0"
# Quadrant interiors; the margins keep the pointer (drawn at the centre of the screen) out.
TOP_LEFT = (16, 16, HALF_W - 16, HALF_H - 16)
TOP_RIGHT = (HALF_W + 16, 16, WIDTH - 16, HALF_H - 16)
BOTTOM_LEFT = (16, HALF_H + 16, HALF_W - 16, HEIGHT - 16)
BOTTOM_RIGHT = (HALF_W + 16, HALF_H + 16, WIDTH - 16, HEIGHT - 16)
QUADRANTS = [(TOP_LEFT, RED), (TOP_RIGHT, GREEN), (BOTTOM_LEFT, BLUE), (BOTTOM_RIGHT, YELLOW)]


def shows(picture, regions):
    # A small share may differ: the menu-bar item sits in the top right-hand corner.
    return all(share_matching(picture, region, colour) >= 0.98 for region, colour in regions)


def wait_for_picture(viewer, decoder, regions, timeout=60):
    """Decodes the viewer's frames until a picture shows the regions; that picture."""
    deadline = time.monotonic() + timeout
    seen = []
    while time.monotonic() < deadline:
        frame = next_of(viewer, "video_frame", deadline - time.monotonic())
        assert (frame["width"], frame["height"]) == SCREEN
        for picture in decoder.decode(frame["data"]):
            assert picture.shape == (HEIGHT, WIDTH, 3)
            if shows(picture, regions):
                return picture
            seen.append([round(share_matching(picture, r, c), 3) for r, c in regions])
    raise AssertionError(f"no picture showed {regions}; shares seen: {seen[-5:]}")


def test_decoded_picture_matches_the_display_and_follows_its_changes(relay, painter,
                                                                     start_agent):
    painter.cmd(f"quadrants {RED} {GREEN} {BLUE} {YELLOW}")
    start_agent(http_url(relay))
    viewer = watch(relay)
    decoder = Decoder()
    first = next_of(viewer, "video_frame")
    # The first viewer's first frame is the encoder's first: a key frame it can start from.
    assert first["keyframe"]
    pictures = decoder.decode(first["data"])
    # It may already show the display as painted: a still screen then sends no more.
    if not (pictures and shows(pictures[-1], QUADRANTS)):
        wait_for_picture(viewer, decoder, QUADRANTS)

    # A rectangle inside one quadrant: it appears, and the rest stays as it was.
    painter.cmd(f"rect 128 96 256 192 {TEAL}")
    wait_for_picture(viewer, decoder, [((136, 104, 376, 280), TEAL),
                                       ((16, 300, HALF_W - 16, HALF_H - 16), RED)] +
                     QUADRANTS[1:])


STARTED = "[notify] Vantrel: A remote session is now viewing and controlling this computer."
ENDED = "[notify] Vantrel: The remote session has ended."


def test_two_viewers_receive_the_same_stream(relay, painter, start_agent):
    painter.cmd(f"animate {AGENT_FPS}")
    agent = start_agent(http_url(relay))
    first = watch(relay)
    video_frames(first, 5)
    second = watch(relay)

    received = [second.recv_plain(timeout=60) for _ in range(3 * AGENT_FPS)]
    # The first viewer got the same messages, one for one, from the second's first on.
    deadline = time.monotonic() + 60
    while first.recv_plain(timeout=max(0.0, deadline - time.monotonic())) != received[0]:
        assert time.monotonic() < deadline, "the first viewer never got the second's first"
    for index, plaintext in enumerate(received[1:], 1):
        assert first.recv_plain(timeout=60) == plaintext, f"message {index} differs"
    assert sum(p[0] == 0x01 for p in received) >= 2 * AGENT_FPS
    # Each under its own key.
    assert first.key != second.key

    # Ready sessions 0, 1, 2, 1, 0: every positive count tells of an active session.
    for viewer in (second, first):
        viewer.close()
        agent.wait_log(f"Session ended: {viewer.session_id}")
    agent.wait_log(ENDED)
    assert (agent.count(STARTED), agent.count(ENDED)) == (3, 1)


def counter_blocks(picture):
    """The 16 frame-counter blocks along the top edge, each as its mean brightness."""
    return [picture[8:40, x + 8:x + 40].mean() for x in range(0, 16 * 48, 48)]


def test_late_viewer_starts_at_a_key_frame_made_for_it(relay, painter, start_agent):
    painter.cmd(f"animate {AGENT_FPS}")
    start_agent(http_url(relay))
    first = watch(relay)
    early = video_frames(first, AGENT_FPS + 7)  # joins in the middle of a key-frame period
    late = watch(relay)

    # Nothing before the key frame that the late viewer's join asked for: it cannot decode
    # anything else first.
    late_frames = video_frames(late, 11)
    assert late_frames[0]["keyframe"], "the late viewer's first frame is no key frame"

    decoder = Decoder()
    seen_first = {}
    frames = early
    deadline = time.monotonic() + 60
    while late_frames[-1]["timestamp_us"] not in seen_first:
        assert time.monotonic() < deadline, "the first viewer never got the late one's frames"
        for frame in frames:
            pictures = decoder.decode(frame["data"])
            assert len(pictures) == 1
            seen_first[frame["timestamp_us"]] = (frame["keyframe"], pictures[0])
        frames = video_frames(first, 5)
    # The encoder's periodic key frames, one more where the late viewer joined, and from there
    # the periods go on.
    stamps = list(seen_first)
    joined = stamps.index(late_frames[0]["timestamp_us"])
    assert joined >= len(early), "the late viewer joined before it was asked to"
    first_keys = [i for i, (key, _) in enumerate(seen_first.values()) if key]
    assert first_keys == (list(range(0, joined, GOP)) + list(range(joined, len(stamps), GOP)))

    # Every picture of the late viewer, from its key frame on, is exactly the first's.
    late_decoder = Decoder()
    for frame in late_frames:
        pictures = late_decoder.decode(frame["data"])
        assert len(pictures) == 1
        key, picture = seen_first[frame["timestamp_us"]]
        assert key == frame["keyframe"]
        assert np.array_equal(pictures[0], picture)
        assert all(v < 40 or v > 215 for v in counter_blocks(picture)), "counter blurred"


def test_viewer_joining_a_still_screen_sees_it_at_once(relay, painter, start_agent):
    painter.cmd(f"quadrants {RED} {GREEN} {BLUE} {YELLOW}")
    start_agent(http_url(relay))
    first = watch(relay)
    wait_for_picture(first, Decoder(), QUADRANTS)
    time.sleep(1.0)  # the screen has been still for a while: nothing is encoded any more

    latencies = []
    for _ in range(2):
        viewer = Viewer(relay.url, MACHINE).connect(STEP_TIMEOUT)
        viewer.key_exchange(STEP_TIMEOUT)
        ready = time.monotonic()
        frame = next_of(viewer, "video_frame", 10)
        assert frame["keyframe"], "the first frame is no key frame"
        pictures = Decoder().decode(frame["data"])
        assert len(pictures) == 1 and shows(pictures[0], QUADRANTS)
        latencies.append(time.monotonic() - ready)
    print(f"ready to first picture on a still screen: {[round(t, 3) for t in latencies]} s")
    assert max(latencies) < 0.5, latencies


# Noise at a bit rate far above what it needs: every frame is about 1 MB, so a stalled relay
# fills the agent's outgoing queue in seconds.
NOISE_KBPS = 400000


def test_viewer_that_lost_frames_to_a_stalled_relay_sees_the_still_screen(relay, painter,
                                                                         start_agent):
    painter.cmd(f"animate {AGENT_FPS} noise")
    agent = start_agent(http_url(relay), bitrate_kbps=NOISE_KBPS)
    viewer = watch(relay)
    decoder = Decoder()
    for frame in video_frames(viewer, 3):
        decoder.decode(frame["data"])
    start = agent.mark()
    relay.hold_agent(MACHINE)
    try:
        agent.wait_log("WebSocket send queue full", start=start)
        # The screen stops changing while frames are being lost: what it shows now can reach
        # the viewer only as a key frame.
        painter.cmd("still")
        painter.cmd(f"fill {TEAL}")
        time.sleep(0.5)
    finally:
        relay.release_agent(MACHINE)
    released = time.monotonic()

    # Frames queued before the first loss decode in order; after it nothing but a key frame.
    last_video = released
    deadline = released + STEP_TIMEOUT
    while True:
        try:
            frame = next_of(viewer, "video_frame", deadline - time.monotonic())
        except TimeoutError:
            raise AssertionError("no picture of the still screen after the relay stalled") from None
        pictures = decoder.decode(frame["data"])
        if pictures and share_matching(pictures[-1], (16, 16, WIDTH - 16, HEIGHT - 16),
                                       TEAL) >= 0.98:
            break
        last_video = time.monotonic()
    shown = time.monotonic()
    assert frame["keyframe"]
    print(f"still screen after the stall: {shown - released:.3f} s after the release, "
          f"{shown - last_video:.3f} s after the frames held up had arrived")
    assert shown - last_video < 0.5


def proc_figures():
    with open("/proc/meminfo") as f:
        info = {line.split(":")[0]: int(line.split()[1]) for line in f}
    total_mb = info["MemTotal"] * 1024 >> 20
    used_mb = (info["MemTotal"] - info["MemAvailable"]) * 1024 >> 20
    processes = sum(name.isdigit() for name in os.listdir("/proc"))
    return total_mb, used_mb, processes


class ProcWatch:
    """The host's figures, read every 20 ms on a thread of its own while the agent samples its
    own, so that each of the agent's figures can be held against what the host showed over
    the same time: other processes on a shared machine move them by gigabytes in seconds."""

    def __init__(self):
        self.seen = []
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while not self._stop.is_set():
            self.seen.append(proc_figures())
            time.sleep(0.02)

    def stop(self):
        self._stop.set()
        self._thread.join(timeout=5)
        self.seen.append(proc_figures())

    def span(self, index):
        values = [figures[index] for figures in self.seen]
        return min(values), max(values)


def test_statistics_arrive_every_two_seconds_with_plausible_figures(relay, start_agent):
    host = ProcWatch()
    samples, times = [], []
    try:
        start_agent(http_url(relay))
        viewer = watch(relay)
        for _ in range(3):
            samples.append(next_of(viewer, "system_stats"))
            times.append(time.monotonic())
    finally:
        host.stop()
    # Sent 2 s apart on the agent's clock; the relay may shift arrivals a little.
    for gap in np.diff(times):
        assert 1.0 <= gap <= 6.0, f"statistics {np.diff(times)} s apart"

    total_mb = host.seen[-1][0]
    used_low, used_high = host.span(1)
    processes_low, processes_high = host.span(2)
    for sample in samples:
        assert 0.0 <= sample["cpu_percent"] <= 100.0
        assert sample["mem_total_mb"] == total_mb
        assert 0 < sample["mem_used_mb"] <= sample["mem_total_mb"]
        assert used_low - 256 <= sample["mem_used_mb"] <= used_high + 256, \
            f"{sample['mem_used_mb']} MB used, the host showed {used_low}..{used_high} MB"
        assert processes_low - 50 <= sample["process_count"] <= processes_high + 50, \
            f"{sample['process_count']} processes, the host showed {processes_low}..{processes_high}"


def test_nothing_is_encoded_or_sent_without_a_ready_session(relay, painter, start_agent):
    painter.cmd(f"animate {AGENT_FPS}")
    agent = start_agent(http_url(relay))
    agent.wait_log("Starting capture loop...")
    viewer = Viewer(relay.url, MACHINE).connect(60)
    agent.wait_log(f"Session started: {viewer.session_id} (awaiting key exchange)")
    # More than 2 s of a changing display while the session waits for its key exchange.
    painter.wait_painted(painter.painted() + GOP + 2)
    assert viewer.pending_raw() == 0
    assert not [e for e in relay.events if e["event"] == "agent_binary"]

    viewer.key_exchange(60)
    # Nothing was encoded before: the first frame is the encoder's first, with x264's header.
    frame = viewer.recv_message(60)
    assert frame["type"] == "video_frame" and frame["keyframe"]
    assert x264_options(frame["data"]) is not None
    # Nor was a statistics sample taken: more than 2 s have passed since the loop began, so
    # the first streaming iteration sends one at once.
    assert viewer.recv_message(60)["type"] == "system_stats"
