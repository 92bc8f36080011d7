"""The display changes size while the agent streams it (RandR, as `xrandr` does it): the stream
goes on at the size it started with, the display's new picture scaled into it with its aspect
ratio kept, whether the display shrank or grew."""

import re

import numpy as np

from conftest import Decoder, Painter, http_url, next_of, rgb, watch

# The X server's largest size; the display starts smaller so that it can grow.
SCREEN = (1280, 1024)
START = (1024, 768)
TOLERANCE = 20
FIRST = ("C83232", "32C832", "3232C8", "C8C832")
SECOND = ("20A0A0", "E08020", "A020A0", "F0F0F0")
THIRD = ("3232C8", "C8C832", "C83232", "32C832")


def resize(x_server, width, height):
    """Switches the X screen to width x height, through a mode of that size."""
    name = f"t{width}x{height}"
    modes = x_server.run("xrandr")
    if name not in modes:
        x_server.run("xrandr", "--newmode", name, "60", str(width), str(width), str(width),
                     str(width), str(height), str(height), str(height), str(height))
        x_server.run("xrandr", "--addmode", "screen", name)
    x_server.run("xrandr", "--fb", f"{width}x{height}", "--output", "screen", "--mode", name)
    current = re.search(r"current (\d+) x (\d+)", x_server.run("xrandr"))
    assert current and (int(current[1]), int(current[2])) == (width, height), \
        f"the X server did not change to {width}x{height}: {current and current[0]}"


def paint(x_server, colours):
    """Quadrants of the four colours over the whole screen as it is now."""
    painter = Painter(x_server.display)
    try:
        painter.cmd("quadrants " + " ".join(colours))
    finally:
        painter.close()


def quadrant_regions(left, top, width, height):
    """Interiors of the four quadrants of a picture placed at (left, top), clear of the
    pointer at the screen's centre and of the scaled edges."""
    hw, hh = width // 2, height // 2
    m = 24
    return [(left + m, top + m, left + hw - m, top + hh - m),
            (left + hw + m, top + m, left + width - m, top + hh - m),
            (left + m, top + hh + m, left + hw - m, top + height - m),
            (left + hw + m, top + hh + m, left + width - m, top + height - m)]


def share(picture, region, colour):
    x0, y0, x1, y1 = region
    block = picture[y0:y1, x0:x1].astype(int)
    return np.all(np.abs(block - rgb(colour)) <= TOLERANCE, axis=2).mean()


def wait_for_quadrants(viewer, decoder, regions, colours, what):
    seen = []
    for _ in range(300):
        frame = next_of(viewer, "video_frame")
        assert (frame["width"], frame["height"]) == START, "the stream changed its size"
        for picture in decoder.decode(frame["data"]):
            assert picture.shape == (START[1], START[0], 3)
            shares = [share(picture, r, c) for r, c in zip(regions, colours)]
            if min(shares) >= 0.98:
                return picture
            seen.append([round(s, 2) for s in shares])
    raise AssertionError(f"no picture showed {what}; shares seen: {seen[-3:]}")


def test_stream_keeps_its_size_and_scales_the_resized_display(relay, x_server, start_agent):
    resize(x_server, *START)
    paint(x_server, FIRST)
    agent = start_agent(http_url(relay))
    viewer = watch(relay)
    decoder = Decoder()
    wait_for_quadrants(viewer, decoder, quadrant_regions(0, 0, *START), FIRST, "the start")

    # Smaller, same aspect ratio: the whole frame shows the display.
    resize(x_server, 800, 600)
    paint(x_server, SECOND)
    wait_for_quadrants(viewer, decoder, quadrant_regions(0, 0, *START), SECOND,
                       "the display shrunk to 800x600")

    # Larger and 5:4: 1280x1024 fits into 1024x768 as 960x768, between black bars.
    resize(x_server, 1280, 1024)
    paint(x_server, THIRD)
    picture = wait_for_quadrants(viewer, decoder, quadrant_regions(32, 0, 960, 768), THIRD,
                                 "the display grown to 1280x1024")
    for bar in ((0, 0, 28, 768), (996, 0, 1024, 768)):
        assert share(picture, bar, "000000") >= 0.98, f"no black bar at {bar}"

    assert agent.count("ScreenCaptureKit stream stopped") == 0
