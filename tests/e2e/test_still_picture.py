"""What a viewer sees of a still screen at 1920x1080 and the default rates: a page of text drawn
on it is shown sharp within half a second, every time, in both encode modes; the bytes sent stay
within the rate; and once the picture is refined, the still screen costs next to nothing."""

import time

import numpy as np
import pytest

from conftest import http_url, set_encode_mode, watch
from viewer_pictures import Shown, cpu_seconds, most_in_window, psnr

SCREEN = (1920, 1080)
WIDTH, HEIGHT = SCREEN
PAGES = 4
PAGE_SECONDS = 2.5
MARKS = (0.1, 0.5, 2.0)
# The pointer is drawn into the stream but not into the server's own picture of the screen: it
# is parked in the white corner that the comparison leaves out.
POINTER = (WIDTH - 40, HEIGHT - 40)


def screen_rgb(painter, folder):
    """The screen as the X server has it."""
    path = folder / "screen.raw"
    painter.cmd(f"snap {path}")
    bgrx = np.fromfile(path, np.uint8).reshape(HEIGHT, WIDTH, 4)
    return np.ascontiguousarray(bgrx[:, :, 2::-1])


def page_references(painter, folder):
    """Each page as the screen shows it, taken before the agent watches."""
    references = []
    for page in range(PAGES):
        painter.cmd(f"page {page}")
        references.append(screen_rgb(painter, folder))
    return references


@pytest.mark.parametrize("mode", [0, 1], ids=["low_latency", "video"])
def test_page_on_a_still_screen_is_shown_sharp_within_half_a_second(relay, painter, start_agent,
                                                                    x_server, tmp_path, mode):
    x_server.run("xdotool", "mousemove", str(POINTER[0]), str(POINTER[1]))
    references = page_references(painter, tmp_path)
    painter.cmd("page 100")
    agent = start_agent(http_url(relay))
    viewer = watch(relay)
    kbps = set_encode_mode(agent, viewer, mode)
    shown = Shown(viewer)
    shown.until(time.monotonic() + 2.5)  # the first page refined, the screen still

    seen = []
    for page in range(PAGES):
        painter.cmd(f"page {page}")
        drawn = time.monotonic()
        marks = []
        for mark in MARKS:
            picture = shown.until(drawn + mark)
            marks.append(round(psnr(picture, references[page]), 1))
        seen.append(marks)
        shown.until(drawn + PAGE_SECONDS)
    print(f"mode {mode}: PSNR at {MARKS} s after each page: {seen}")

    # Refined, the screen costs next to nothing.
    cpu0, t0 = cpu_seconds(agent.proc.pid), time.monotonic()
    shown.until(t0 + 3)
    still_percent = (cpu_seconds(agent.proc.pid) - cpu0) * 100 / (time.monotonic() - t0)
    sent = sum(size for t, size in shown.received if t >= t0)
    window = most_in_window(shown.received, 10.0)
    print(f"mode {mode}: still screen {still_percent:.2f} % of one core, {sent} bytes in 3 s; "
          f"most bytes in 10 s: {window} ({window * 8 / 10 / 1000:.0f} kbit/s, "
          f"{window * 8 / (10 * kbps * 1000):.3f} of the rate)")

    at_half = [marks[1] for marks in seen]
    assert min(at_half) >= 40, f"pages 0.5 s after being drawn: {at_half} dB"
    assert all(marks[2] >= marks[1] - 0.5 for marks in seen), f"a picture got worse: {seen}"
    assert window * 8 <= 1.1 * 10 * kbps * 1000, f"{window} bytes in 10 s"
    assert sent < 2000, f"{sent} bytes of video in 3 s of a still, refined screen"
    assert still_percent < 3, f"a still screen costs {still_percent:.2f} % of one core"
