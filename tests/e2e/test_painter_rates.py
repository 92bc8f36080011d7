"""A painter slower than the stream, in both encode modes: the viewer gets the pictures that
were painted, no more (none made up between the painter's frames), and the bit rate stays at
the mode's rate. Full-screen noise, which no rate compresses, so that every picture costs what
the rate allows."""

import pytest

from conftest import http_url, set_encode_mode, watch
from viewer_pictures import count_video

SCREEN = (640, 360)
RATES = (60, 45, 30, 20, 10)
# A new painter rate settles within the warm-up; the first also drains the rate-control buffer
# that a still screen left full, which a single change may spend at once.
WARM_UP = 0.7
FIRST_WARM_UP = 3.0
SECONDS = 2.5


@pytest.mark.parametrize("mode", [0, 1], ids=["low_latency", "video"])
def test_slow_painters_get_their_own_rate_and_the_modes_bit_rate(relay, painter, start_agent,
                                                                mode):
    agent = start_agent(http_url(relay), target_fps=60)
    viewer = watch(relay)
    kbps = set_encode_mode(agent, viewer, mode)

    seen = []
    for rate in RATES:
        painter.cmd(f"animate {rate} noise")
        count_video(viewer, FIRST_WARM_UP if rate == RATES[0] else WARM_UP)
        painted0 = painter.painted()
        frames, size = count_video(viewer, SECONDS)
        painted = (painter.painted() - painted0) / SECONDS
        seen.append((rate, round(painted, 1), round(frames / SECONDS, 1),
                     round(size * 8 / SECONDS / 1000)))
    painter.cmd("still")
    print(f"mode {mode}: (painter Hz, painted/s, pictures/s, kbit/s): {seen}")

    for rate, painted, pictures, bitrate in seen:
        assert pictures <= painted * 1.1 + 2, f"{pictures} pictures/s for {painted} painted/s"
        assert bitrate <= 1.15 * kbps, f"{bitrate} kbit/s at {rate} Hz, against {kbps}"
