"""What a viewer sees, for bench/agent_bench.py: pages of text drawn on a still screen (their
PSNR against the screen at fixed times after each was drawn, the bytes sent, the CPU of the
still screen once refined), painters slower than the stream (pictures and kbit/s a second),
and the first fresh frame after a relay stall."""

import os
import tempfile
import time

import numpy

from agent_process import MACHINE, start_agent
from viewer import Viewer
from viewer_pictures import Shown, count_video, cpu_seconds, most_in_window, psnr

PAGE_MARKS = (0.1, 0.5, 2.0)
PAGE_SECONDS = 3.0
PAINTER_RATES = (60, 45, 30, 20, 10)


def mode_rate(mode):
    return 10000 if mode == 1 else 4000


def keyed_viewer(relay_url, mode):
    viewer = Viewer(relay_url, MACHINE).connect(30)
    viewer.key_exchange(timeout=60)
    if mode == 1:
        viewer.send_encode_mode(1)
    return viewer


def snap(painter, path, width, height):
    painter.cmd(f"snap {path}")
    bgrx = numpy.fromfile(path, numpy.uint8).reshape(height, width, 4)
    return numpy.ascontiguousarray(bgrx[:, :, 2::-1])


def measure_pages(build, relay, token, display, painter, mode, pages, size):
    """Pages drawn PAGE_SECONDS apart on a still screen through a fresh agent in `mode`."""
    width, height = size
    with tempfile.TemporaryDirectory() as workdir:
        painter.cmd("still")
        references = []
        for page in range(pages):
            painter.cmd(f"page {page}")
            references.append(snap(painter, os.path.join(workdir, "screen.raw"), width, height))
        painter.cmd("page 1000")
        agent = start_agent(build, relay, token, display, workdir, 60)
        try:
            viewer = keyed_viewer(relay.url, mode)
            shown = Shown(viewer)
            shown.until(time.monotonic() + 3)
            marks = []
            for page in range(pages):
                painter.cmd(f"page {page}")
                drawn = time.monotonic()
                marks.append([psnr(shown.until(drawn + m), references[page]) for m in PAGE_MARKS])
                shown.until(drawn + PAGE_SECONDS)
            cpu0, t0 = cpu_seconds(agent.pid), time.monotonic()
            shown.until(t0 + 3)
            still_percent = (cpu_seconds(agent.pid) - cpu0) * 100 / (time.monotonic() - t0)
            window = most_in_window(shown.received, 10.0)
            viewer.close()
        finally:
            agent.terminate()
            agent.wait(timeout=10)
    return {"marks": marks, "window_bytes": window, "still_percent": still_percent}


def measure_rates(build, relay, token, display, painter, mode, seconds):
    """Painters at PAINTER_RATES through a fresh agent in `mode`: (rate, painted per second,
    pictures per second, kbit/s) of each."""
    result = []
    with tempfile.TemporaryDirectory() as workdir:
        agent = start_agent(build, relay, token, display, workdir, 60)
        try:
            viewer = keyed_viewer(relay.url, mode)
            for rate in PAINTER_RATES:
                painter.cmd(f"animate {rate}")
                count_video(viewer, 2.0 if rate == PAINTER_RATES[0] else 1.0)
                painted0 = len(painter.frames)
                frames, size = count_video(viewer, seconds)
                painted = (len(painter.frames) - painted0) / seconds
                result.append((rate, painted, frames / seconds, size * 8 / seconds / 1000))
            viewer.close()
        finally:
            painter.cmd("animate 60")
            agent.terminate()
            agent.wait(timeout=10)
    return result


def report(pages, rates, verdict):
    """Prints the figures of measure_pages and measure_rates, per mode, and each goal."""
    print()
    print("what a viewer sees: pages of text on a still screen, painters slower than the stream")
    for mode, result in pages.items():
        name = "video" if mode == 1 else "low-latency"
        rows = ", ".join("/".join(f"{db:.1f}" for db in marks) for marks in result["marks"])
        print(f"  {name}: PSNR at {PAGE_MARKS} s after each page: {rows} dB")
        print(f"  {name}: most bytes in any 10 s: {result['window_bytes']} "
              f"({result['window_bytes'] * 8 / 10 / 1000:.0f} kbit/s of {mode_rate(mode)}); "
              f"still screen once refined: {result['still_percent']:.2f} % of one core")
    for mode, result in rates.items():
        name = "video" if mode == 1 else "low-latency"
        rows = "; ".join(f"{rate} Hz: {painted:.1f} painted, {pictures:.1f} pictures, "
                         f"{kbps:.0f} kbit/s" for rate, painted, pictures, kbps in result)
        print(f"  {name}, per second: {rows}")
    print()
    for mode, result in pages.items():
        name = "video" if mode == 1 else "low-latency"
        worst = min(marks[1] for marks in result["marks"])
        print(f"{name}: worst page 0.5 s after being drawn: {worst:.1f} dB (goal >= 40): "
              f"{verdict(worst >= 40)}")
        ratio = result["window_bytes"] * 8 / (10 * mode_rate(mode) * 1000)
        print(f"{name}: most bytes in 10 s / the rate's: {ratio:.3f} (goal <= 1.1): "
              f"{verdict(ratio <= 1.1)}")
        print(f"{name}: still screen once refined: {result['still_percent']:.2f} % of one core "
              f"(goal < 1 %): {verdict(result['still_percent'] < 1)}")
    for mode, result in rates.items():
        name = "video" if mode == 1 else "low-latency"
        over = max(pictures - (painted * 1.1 + 2) for _, painted, pictures, _ in result)
        print(f"{name}: pictures a second beyond the painter's rate + 10 % + 2, worst: "
              f"{over:.1f} (goal <= 0): {verdict(over <= 0)}")
        rate = max(kbps for *_, kbps in result) / mode_rate(mode)
        print(f"{name}: highest bit rate / the mode's: {rate:.3f} (goal <= 1.15): "
              f"{verdict(rate <= 1.15)}")
