"""A display of an odd width and height (common for virtual and RandR displays): 4:2:0 video
needs even sides, so the agent streams the largest even picture within it, its last column and
row left out, and says so in every video frame."""

import numpy as np

from conftest import Decoder, http_url, next_of, rgb, watch

SCREEN = (1023, 767)
EVEN = (1022, 766)
TOLERANCE = 16
COLOURS = ("C83232", "32C832", "3232C8", "C8C832")


def test_odd_sized_display_streams_its_largest_even_picture(relay, painter, start_agent):
    painter.cmd("quadrants " + " ".join(COLOURS))
    agent = start_agent(http_url(relay))
    viewer = watch(relay)
    decoder = Decoder()
    w, h = EVEN
    # Quadrant interiors, clear of the pointer at the screen's centre.
    regions = [(16, 16, w // 2 - 16, h // 2 - 16), (w // 2 + 16, 16, w - 16, h // 2 - 16),
               (16, h // 2 + 16, w // 2 - 16, h - 16), (w // 2 + 16, h // 2 + 16, w - 16, h - 16)]
    for _ in range(100):
        frame = next_of(viewer, "video_frame")
        assert (frame["width"], frame["height"]) == EVEN
        pictures = decoder.decode(frame["data"])
        for picture in pictures:
            assert picture.shape == (h, w, 3)
        if pictures and all(
                np.all(np.abs(pictures[-1][y0:y1, x0:x1].astype(int) - rgb(c)) <= TOLERANCE,
                       axis=2).mean() >= 0.98
                for (x0, y0, x1, y1), c in zip(regions, COLOURS)):
            break
    else:
        raise AssertionError("no picture showed the four quadrants")
    assert agent.count("Software encoder initialized: 1022x766") == 1
    assert agent.count("Failed to initialize encoder") == 0
