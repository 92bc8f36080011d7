"""What one change of the display brings to a viewer: in video mode, whose encoder looks ahead
and holds frames back, a single change of a still screen still reaches the viewer at once, at
any frame rate; and a pointer moved without a device event (a warp, as xdotool does it) on a
still screen shows in the next frames."""

import time

import numpy as np
import pytest

from conftest import TOLERANCE, Decoder, http_url, next_of, rgb, share_matching, watch

SCREEN = (1024, 768)
WIDTH, HEIGHT = SCREEN
GREY, TEAL, ORANGE = "606060", "20A0A0", "E08020"


def wait_for(viewer, decoder, test, what, timeout):
    """Decodes the viewer's frames until a picture passes `test`; the picture and the time its
    frame was read."""
    deadline = time.monotonic() + timeout
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            raise AssertionError(f"no picture showed {what} within {timeout} s")
        try:
            frame = next_of(viewer, "video_frame", left)
        except TimeoutError:
            raise AssertionError(f"no picture showed {what} within {timeout} s") from None
        arrived = time.monotonic()
        for picture in decoder.decode(frame["data"]):
            if test(picture):
                return picture, arrived


def latest_picture(viewer, decoder, timeout=10):
    """The picture of the newest frame once no more arrive for a while."""
    picture = None
    while True:
        try:
            frame = next_of(viewer, "video_frame", 0.5 if picture is not None else timeout)
        except TimeoutError:
            if picture is None:
                raise AssertionError(f"no video frame within {timeout} s") from None
            return picture
        for p in decoder.decode(frame["data"]):
            picture = p


# The platform's own rate (the agent's default), and a low one, at which the encoder's held
# frames once came out one frame interval apart.
@pytest.mark.parametrize("fps", [60, 10])
def test_single_change_of_a_still_screen_reaches_the_viewer_in_video_mode(relay, painter,
                                                                          start_agent, fps):
    painter.cmd(f"fill {GREY}")
    agent = start_agent(http_url(relay), target_fps=fps)
    viewer = watch(relay)
    start = agent.mark()
    viewer.send_encode_mode(1)
    agent.wait_log("Encode mode: video", start=start)
    decoder = Decoder()

    latencies = []
    for index, (colour, x) in enumerate([(TEAL, 100), (ORANGE, 400), (TEAL, 700)]):
        # The screen has been still for a while: the encoder has taken no frame since.
        time.sleep(1.0)
        region = (x, 300, x + 160, 420)
        painter.cmd(f"rect {x} 300 160 120 {colour}")
        changed = time.monotonic()
        inner = (x + 8, 308, x + 152, 412)
        _, arrived = wait_for(viewer, decoder, lambda p: share_matching(p, inner, colour) >= 0.98,
                              f"change {index} ({colour} at {region})", timeout=20)
        latencies.append(arrived - changed)
    print(f"still-screen change to viewer in video mode at {fps} fps: "
          f"{[round(t, 3) for t in latencies]} s")
    # The encoder holds about 15 frames back, which the repeats of the still picture push out
    # as fast as it takes them.
    assert max(latencies) < 0.5, latencies


def pointer_pixels(picture, x, y, background):
    """How many pixels around (x, y) differ from the flat background: the pointer drawn there."""
    block = picture[max(0, y - 4):y + 20, max(0, x - 4):x + 20].astype(int)
    return int(np.any(np.abs(block - rgb(background)) > TOLERANCE, axis=2).sum())


def test_warped_pointer_on_a_still_screen_shows_at_its_new_place(relay, painter, start_agent,
                                                                 x_server):
    painter.cmd(f"fill {GREY}")
    x_server.run("xdotool", "mousemove", "200", "200")
    start_agent(http_url(relay))
    viewer = watch(relay)
    decoder = Decoder()
    picture = latest_picture(viewer, decoder)
    assert pointer_pixels(picture, 200, 200, GREY) > 10, "the pointer is not drawn at its place"

    latencies = []
    before = (200, 200)
    for x, y in [(600, 450), (300, 600), (800, 150)]:
        # Nothing else changes: the warp alone has to bring the frame.
        x_server.run("xdotool", "mousemove", str(x), str(y))
        warped = time.monotonic()
        picture, arrived = wait_for(
            viewer, decoder,
            lambda p: pointer_pixels(p, x, y, GREY) > 10 and pointer_pixels(p, *before, GREY) == 0,
            f"the pointer at {(x, y)} and no longer at {before}", timeout=5)
        latencies.append(arrived - warped)
        before = (x, y)
    print(f"warp to viewer on a still screen: {[round(t, 3) for t in latencies]} s")
