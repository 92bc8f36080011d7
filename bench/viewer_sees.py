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

PAGE_MARKS = (0.1, 0.5, 2.0)
PAGE_SECONDS = 3.0
PAINTER_RATES = (60, 45, 30, 20, 10)


def cpu_seconds(pid):
    """CPU time of all the process's threads, from the scheduler's nanosecond counts."""
    total = 0
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/schedstat") as f:
                total += int(f.read().split()[0])
        except OSError:
            continue
    return total / 1e9


def mode_rate(mode):
    return 10000 if mode == 1 else 4000


def keyed_viewer(relay_url, mode):
    viewer = Viewer(relay_url, MACHINE).connect(30)
    viewer.key_exchange(timeout=60)
    if mode == 1:
        viewer.send_encode_mode(1)
    return viewer


class Shown:
    """Every video frame decoded as it arrived; the picture on show at any time is told by the
    frames' arrival, however late this reads them."""

    def __init__(self, viewer):
        import av
        self.viewer = viewer
        self.decoder = av.CodecContext.create("h264", "r")
        self.decoder.options = {"flags": "low_delay"}
        self.latest = None
        self.received = []  # (arrival, bytes)
        self._ahead = None

    def until(self, deadline):
        import av
        while True:
            if self._ahead is None:
                try:
                    self._ahead = self.viewer.recv_message_timed(
                        max(0.0, deadline - time.monotonic()))
                except TimeoutError:
                    return self.latest
            arrived, message = self._ahead
            if arrived > deadline:
                return self.latest
            self._ahead = None
            if message["type"] != "video_frame":
                continue
            self.received.append((arrived, len(message["data"])))
            for frame in self.decoder.decode(av.Packet(message["data"])):
                self.latest = frame.to_ndarray(format="rgb24")


def snap(painter, path, width, height):
    painter.cmd(f"snap {path}")
    bgrx = numpy.fromfile(path, numpy.uint8).reshape(height, width, 4)
    return numpy.ascontiguousarray(bgrx[:, :, 2::-1])


def psnr(picture, reference):
    a = picture.astype(numpy.int32)
    b = reference.astype(numpy.int32)
    a[-64:, -64:] = b[-64:, -64:]  # the pointer, parked there
    a[:40, -160:] = b[:40, -160:]  # the status item
    mse = float(numpy.mean((a - b) ** 2))
    return 99.0 if mse == 0 else 10 * numpy.log10(255.0 ** 2 / mse)


def most_in_window(received, seconds):
    best, start, total = 0, 0, 0
    for t, size in received:
        total += size
        while received[start][0] < t - seconds:
            total -= received[start][1]
            start += 1
        best = max(best, total)
    return best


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


def count_video(viewer, seconds):
    deadline = time.monotonic() + seconds
    frames = size = 0
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            return frames, size
        try:
            message = viewer.recv_message(left)
        except TimeoutError:
            return frames, size
        if message["type"] == "video_frame":
            frames += 1
            size += len(message["data"])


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
