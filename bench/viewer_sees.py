"""What a viewer sees, for bench/agent_bench.py: pages of text drawn on a still screen (their
PSNR against the screen at fixed times after each was drawn, the bytes sent, the CPU of the
still screen once refined), painters slower than the stream (pictures and kbit/s a second),
and the first frame painted after a relay stall on an uplink only a little faster than the
stream."""

import os
import tempfile
import time

import numpy

from agent_process import MACHINE, start_agent
from relay import Relay
from viewer import Viewer
from viewer_pictures import Shown, Watcher, count_video, cpu_seconds, most_in_window, psnr

PAGE_MARKS = (0.1, 0.5, 2.0)
PAGE_SECONDS = 3.0
PAINTER_RATES = (60, 45, 30, 20, 10)
STALL_SECONDS = 2.0
UPLINK = 1.5  # the throttled uplink, against the stream's own rate
# The relay's socket buffer for what the agent sends (the kernel doubles it): with the throttle,
# what it holds is the uplink's own buffer, which the agent cannot empty.
UPLINK_BUFFER = 32 << 10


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


def measure_stall(build, token, display, painter, rounds):
    """Through a relay of its own, throttled to UPLINK times the stream's rate, a stall of
    STALL_SECONDS, `rounds` times: how long after its painting the first frame painted after
    the release arrives, and the worst delay of the frames painted in the second after it."""
    relay = Relay(token=token, receive_buffer=UPLINK_BUFFER).start()
    result = []
    try:
        with tempfile.TemporaryDirectory() as workdir:
            agent = start_agent(build, relay, token, display, workdir, 60)
            watcher = Watcher(keyed_viewer(relay.url, 0), decode=True)
            try:
                time.sleep(2)
                frames, _ = watcher.records()
                rate = sum(f[3] for f in frames if f[0] > time.monotonic() - 1.0)
                relay.throttle_agent(MACHINE, UPLINK * rate)
                time.sleep(1)
                for _ in range(rounds):
                    result.append(stall_round(relay, watcher, painter))
                    time.sleep(1)
            finally:
                watcher.stop()
                agent.terminate()
                agent.wait(timeout=10)
    finally:
        relay.stop()
    return result


def stall_round(relay, watcher, painter):
    relay.hold_agent(MACHINE)
    time.sleep(STALL_SECONDS)
    relay.release_agent(MACHINE)
    released = time.monotonic()
    start = len(watcher.records()[1])

    def painted_at(counter):
        at = painter.painted.get(counter)
        return None if at is None else at / 1e6

    def fresh(counter):
        at = painted_at(counter)
        return at is not None and at > released

    first = watcher.wait("picture painted after the release", lambda: next(
        (i for i in range(start, len(watcher.pictures)) if fresh(watcher.pictures[i][1])), None))
    shown = watcher.pictures[first][0]
    watcher.wait("a second of pictures after it",
                 lambda: True if watcher.pictures[-1][0] > shown + 1.0 else None)
    after = watcher.records()[1][first:]
    late = [arrived - painted_at(counter) for arrived, counter in after
            if fresh(counter) and arrived <= shown + 1.0]
    return {"first": late[0], "worst": max(late)}


def report(pages, rates, stalls, verdict):
    """Prints the figures of measure_pages, measure_rates and measure_stall, and each goal."""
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
    rows = "; ".join(f"{r['first']:.3f} s (worst of the next second {r['worst']:.3f} s)"
                     for r in stalls)
    print(f"  after a {STALL_SECONDS:.0f} s stall on an uplink {UPLINK} times the stream's rate, "
          f"the first frame painted after the release shown: {rows}")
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
    worst = max(r["first"] for r in stalls)
    print(f"first frame painted after a {STALL_SECONDS:.0f} s stall, shown after its painting, "
          f"worst round: {worst:.3f} s (goal <= 0.5 s): {verdict(worst <= 0.5)}")
