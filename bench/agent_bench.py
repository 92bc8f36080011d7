#!/usr/bin/python3
"""Streaming benchmark of the whole agent at 1920x1080 and 60 frames per second.

    bench/agent_bench.py [--build DIR] [--seconds S] [--rounds N]

On a private Xvfb display whose content changes every frame (tests/e2e/x_painter: moving
bars and a frame counter), with the test relay and viewers of tools/, it measures:

- host latency: from a capture sample's arrival to the hand-over of its encoded frame to the
  relay socket (build/bench/host_latency_bench: the agent's own capture, encoder, stream loop
  and relay client, composed as the agent composes them), median and 99th percentile of the
  frames after the stream's first second, and apart from them the first frame's and the worst
  of that first second (memory touched for the first time and an encoder that has not run yet:
  tens of milliseconds a frame on a virtual machine);
- glass-to-viewer latency: from the painter's frame (its counter painted, the X server done) to
  the viewer's decoded picture showing that counter, on this machine's monotonic clock, with
  one viewer and apart from that with four (the test relay and the other viewers share this
  interpreter with the decoding one; from a frame's message to its arrival at that viewer
  takes about 2 ms with one viewer and 5-12 ms with four);
- the time from a frame's arrival until the stream loop takes it (its wait for the loop);
- the median and 99th percentile of one encode call in that same stream, and the host
  latency against it (goals: median at most 1.3 times the encode median, 99th percentile at
  most 2 times); the glass-to-viewer median with one viewer at most the host latency's plus
  10 ms;
- the agent's CPU time per streamed frame with 1 and with 4 viewers, against the pipeline a
  user would otherwise run on the same display in the same run: FFmpeg's X11 grabber into
  libx264 (`ffmpeg -f x11grab -framerate 60 ... -c:v libx264 -preset ultrafast -tune
  zerolatency`, with the agent's low-latency settings: baseline profile, 4000 kbit/s also as
  peak rate with one second of buffer, a key frame every 120 frames, no B-frames, 4 threads)
  into the null muxer, its CPU from /proc and its frames from its progress output (goals: at
  most 0.8 of FFmpeg's, and under 1.05 more per additional viewer);
- the same against the sum of the CPU per frame of the screen capture (build/bench/
  capture_bench, "MacCapture, polled at 60/s") and of the encoder (build/bench/encoder_bench,
  1920x1080 low-latency, on frames of the painter's animation), as before (goal: at most 1.15);
- the bytes of video per streamed frame with one viewer, and per second on a still screen;
- the agent's CPU on a still screen with one viewer (goal: next to nothing, under 1 % of one
  core), and of its capture thread alone, which looks where the pointer is a few times a second
  then (goal: under 0.1 % of one core);
- the agent's peak memory (VmHWM);
- pacing, with a fresh agent at the defaults (60 fps, 4000 kbit/s) and one decoding viewer, in
  N rounds of S seconds with the painter at 60 and N at 30 frames a second, each round started
  anew so that it meets the capture at another phase: the painter's own frame count and rate,
  the pictures that reach the viewer per painted frame (goal: every painted frame, at least
  0.99 of them in every round, and never more pictures than were painted), and the glass-to-
  viewer median and 99th percentile; the same latency on a still screen that changes once at a
  time (4 times a second); and each goal of the pacing work as a ratio, met or missed;
- what a viewer sees (bench/viewer_sees.py), in both encode modes: pages of text drawn 3 s apart
  on a still screen, their PSNR against the screen 0.1, 0.5 and 2 s after each was drawn (goal:
  40 dB at 0.5 s), the most bytes sent in any 10 s (goal: at most 1.1 times the rate) and the
  CPU of the still screen once refined (goal: under 1 % of one core); painters at 60, 45, 30, 20
  and 10 Hz, the pictures and kbit/s a second the viewer gets (goals: at most the painter's rate
  + 10 % + 2, and 1.15 times the mode's rate); and, through a relay throttled to 1.5 times the
  stream's rate, N stalls of 2 s with the painter at 60 Hz: how long after its painting the first
  frame painted after the release reaches the viewer (goal: within 0.5 s).

The machine may be busy with other work: repeat the run and compare ranges.
"""

import argparse
import json
import os
import queue
import re
import secrets
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tools"))

import av  # noqa: E402
import numpy  # noqa: E402
from agent_process import MACHINE, start_agent, wait_for_agent  # noqa: E402
import viewer_sees  # noqa: E402
from relay import Relay  # noqa: E402
from viewer import Viewer  # noqa: E402
from xvfb import Xvfb  # noqa: E402

COUNTER_BLOCK = 48
COUNTER_BITS = 16
CLOCK_TICKS = os.sysconf("SC_CLK_TCK")


def now_us():
    return time.monotonic_ns() // 1000


class Painter:
    """x_painter animating at 60 fps; remembers when each counter value was painted, and every
    frame it painted."""

    def __init__(self, build, display):
        self.proc = subprocess.Popen([os.path.join(build, "tests", "e2e", "x_painter"),
                                      "--display", display],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.painted = {}
        self.frames = []  # (counter, painted at), in painting order
        self.answers = queue.Queue()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        self.command("animate 60")

    def _read(self):
        for line in self.proc.stdout:
            parts = line.split()
            if parts and parts[0] == "frame":
                counter, at = int(parts[1]) % (1 << COUNTER_BITS), int(parts[2])
                self.painted[counter] = at
                self.frames.append((counter, at))
            elif parts:
                self.answers.put(line.strip())

    def command(self, line):
        """One command; returns once the X server has what it drew."""
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        answer = self.answers.get(timeout=30)
        if not answer.startswith("ok"):
            raise RuntimeError(f"x_painter: {line!r}: {answer}")

    cmd = command

    def stop(self):
        self.proc.kill()
        self.proc.wait()


def read_counter(frame):
    plane = frame.planes[0]
    luma = numpy.frombuffer(plane, numpy.uint8).reshape(-1, plane.line_size)
    value = 0
    for bit in range(COUNTER_BITS):
        if luma[COUNTER_BLOCK // 2, bit * COUNTER_BLOCK + COUNTER_BLOCK // 2] > 128:
            value |= 1 << bit
    return value


class Watcher(threading.Thread):
    """A ready viewer that counts video frames; with `painter`, decodes them and records the
    painted-to-decoded delay of each."""

    def __init__(self, relay_url, painter=None):
        super().__init__(daemon=True)
        self.viewer = Viewer(relay_url, MACHINE).connect()
        self.viewer.key_exchange(timeout=60)
        self.painter = painter
        self.decoder = av.CodecContext.create("h264", "r") if painter else None
        if self.decoder:
            self.decoder.thread_count = 1  # frame threading would hold pictures back
        self.frames = 0
        self.video_bytes = 0
        self.delays_ms = []
        self.pictures = []  # (counter, decoded at) of every decoded picture
        self.running = True
        self.start()

    def run(self):
        while self.running:
            try:
                message = self.viewer.recv_message(timeout=1)
            except TimeoutError:
                continue
            except Exception:
                return
            if message["type"] != "video_frame":
                continue
            self.frames += 1
            self.video_bytes += len(message["data"])
            if self.decoder:
                self._decode(message["data"])

    def _decode(self, data):
        for picture in self.decoder.decode(av.Packet(data)):
            decoded = now_us()
            counter = read_counter(picture)
            self.pictures.append((counter, decoded))
            painted = self.painter.painted.get(counter)
            if painted is not None and 0 <= decoded - painted < 2_000_000:
                self.delays_ms.append((decoded - painted) / 1000.0)

    def stop(self):
        self.running = False
        self.join(timeout=5)
        self.viewer.close()


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLOCK_TICKS


def thread_cpu_ns(pid, name):
    """CPU time in nanoseconds of the process's threads of this name (scheduler statistics,
    finer than the clock ticks of /proc/PID/stat)."""
    total = 0
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/comm") as f:
                if f.read().strip() != name:
                    continue
            with open(f"/proc/{pid}/task/{task}/schedstat") as f:
                total += int(f.read().split()[0])
        except OSError:
            continue
    return total


def peak_memory_mib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024
    return 0.0


def percentiles(values):
    if not values:
        return 0.0, 0.0
    ordered = sorted(values)
    return statistics.median(ordered), ordered[min(len(ordered) - 1, int(0.99 * len(ordered)))]


def measure_host_latency(build, relay, token, seconds, env):
    mark = len(relay.events)
    proc = subprocess.Popen([os.path.join(build, "bench", "host_latency_bench"),
                             "--relay", relay.url, "--machine-id", MACHINE, "--token", token,
                             "--seconds", str(seconds)],
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, env=env)
    wait_for_agent(relay, mark)
    watcher = Watcher(relay.url)
    result = None
    for line in proc.stdout:
        if line.startswith("{") and "frames" in line:
            result = json.loads(line)
    proc.wait()
    watcher.stop()
    relay.wait_event(lambda e: e["event"] == "agent_disconnected", timeout=30, start=mark)
    return result


def measure_agent(build, relay, token, display, painter, seconds):
    with tempfile.TemporaryDirectory() as workdir:
        agent = start_agent(build, relay, token, display, workdir, 60)
        try:
            first = Watcher(relay.url, painter)
            time.sleep(1)  # past the first key frame and the encoder's warm-up
            start_one = len(first.delays_ms)
            one = window(agent.pid, first, seconds)
            end_one = len(first.delays_ms)
            others = [Watcher(relay.url) for _ in range(3)]
            time.sleep(1)
            start_four = len(first.delays_ms)
            four = window(agent.pid, first, seconds)
            glass = {"one": percentiles(first.delays_ms[start_one:end_one]),
                     "four": percentiles(first.delays_ms[start_four:])}
            for w in others:
                w.stop()
            painter.command("still")
            time.sleep(1)
            cpu0, bytes0 = cpu_seconds(agent.pid), first.video_bytes
            capture0 = thread_cpu_ns(agent.pid, "sck.capture")
            time.sleep(seconds / 2)
            still_ms_per_s = (cpu_seconds(agent.pid) - cpu0) * 1000 / (seconds / 2)
            still_bytes_per_s = (first.video_bytes - bytes0) / (seconds / 2)
            capture_ms_per_s = ((thread_cpu_ns(agent.pid, "sck.capture") - capture0) / 1e6 /
                                (seconds / 2))
            painter.command("animate 60")
            memory = peak_memory_mib(agent.pid)
            first.stop()
        finally:
            agent.terminate()
            agent.wait(timeout=10)
    return one, four, glass, (still_ms_per_s, still_bytes_per_s, capture_ms_per_s), memory


def pacing_window(painter, watcher, seconds):
    """The frames painted during `seconds` and what the viewer made of them: the pictures that
    show them, the distinct frames among those, and the delay of each frame's first picture."""
    t0 = now_us()
    time.sleep(seconds)
    t1 = now_us()
    time.sleep(0.5)  # the window's last frames on their way to the viewer
    painted = {c: at for c, at in list(painter.frames) if t0 <= at < t1}
    first = {}
    pictures = 0
    for counter, decoded in list(watcher.pictures):
        if counter in painted:
            pictures += 1
            first.setdefault(counter, decoded)
    delays = [(first[c] - painted[c]) / 1000.0 for c in first]
    count = max(len(painted), 1)
    return {"painted": len(painted), "painter_fps": len(painted) / seconds,
            "pictures": pictures, "shown": len(first), "pictures_per_painted": pictures / count,
            "shown_per_painted": len(first) / count, "glass": percentiles(delays),
            "delays": delays}


def measure_pacing(build, relay, token, display, painter, rounds, seconds):
    """Rounds of the painter at 60 and at 30 frames a second, each begun anew (a new phase
    against the capture), and a still screen changed 4 times a second, through a fresh agent at
    the defaults and one decoding viewer."""
    result = {60: [], 30: []}
    with tempfile.TemporaryDirectory() as workdir:
        agent = start_agent(build, relay, token, display, workdir, 60)
        try:
            watcher = Watcher(relay.url, painter)
            for rate in (60, 30):
                for _ in range(rounds):
                    painter.command("still")
                    time.sleep(0.3)
                    painter.command(f"animate {rate}")
                    time.sleep(1)  # the encoder's warm-up at the new pace
                    result[rate].append(pacing_window(painter, watcher, seconds))
            painter.command("animate 4")
            time.sleep(1)
            still = pacing_window(painter, watcher, seconds)
            painter.command("animate 60")
            watcher.stop()
        finally:
            agent.terminate()
            agent.wait(timeout=10)
    return result, still


def window(pid, watcher, seconds):
    """CPU milliseconds of the agent per frame that reached `watcher` during `seconds`."""
    cpu0, frames0, bytes0 = cpu_seconds(pid), watcher.frames, watcher.video_bytes
    time.sleep(seconds)
    frames = watcher.frames - frames0
    return {"frames": frames, "fps": frames / seconds,
            "cpu_ms_per_frame": (cpu_seconds(pid) - cpu0) * 1000 / max(frames, 1),
            "kb_per_frame": (watcher.video_bytes - bytes0) / 1000 / max(frames, 1)}


# The agent's low-latency encoder settings (src/media/sw_encoder.cpp) in FFmpeg's words.
FFMPEG_X264 = ["-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency",
               "-profile:v", "baseline", "-pix_fmt", "yuv420p", "-b:v", "4000k",
               "-maxrate", "4000k", "-bufsize", "4000k", "-g", "120", "-bf", "0", "-threads", "4"]


def measure_ffmpeg(display, seconds):
    """FFmpeg's own screen pipeline on the display: CPU milliseconds per frame it encoded
    during `seconds`, after a second of warm-up."""
    proc = subprocess.Popen(["ffmpeg", "-hide_banner", "-nostats", "-loglevel", "error",
                             "-f", "x11grab", "-framerate", "60", "-video_size", "1920x1080",
                             "-draw_mouse", "1", "-i", display, *FFMPEG_X264,
                             "-progress", "pipe:1", "-stats_period", "0.1", "-f", "null", "-"],
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, text=True)
    frames = [0]

    def read():
        for line in proc.stdout:
            if line.startswith("frame="):
                frames[0] = int(line.split("=", 1)[1])

    reader = threading.Thread(target=read, daemon=True)
    reader.start()
    try:
        time.sleep(1)
        cpu0, frames0 = cpu_seconds(proc.pid), frames[0]
        time.sleep(seconds)
        cpu1, frames1 = cpu_seconds(proc.pid), frames[0]
    finally:
        proc.terminate()
        proc.wait(timeout=10)
        reader.join(timeout=5)
    count = frames1 - frames0
    return {"frames": count, "fps": count / seconds,
            "cpu_ms_per_frame": (cpu1 - cpu0) * 1000 / max(count, 1)}


def reference_capture_ms(build, seconds):
    out = subprocess.run([os.path.join(build, "bench", "capture_bench"), str(seconds)],
                         capture_output=True, text=True, check=True).stdout
    for line in out.splitlines():
        if line.startswith("MacCapture, polled"):
            return float(re.split(r"\s{2,}", line.strip())[3])
    raise RuntimeError("capture_bench printed no MacCapture row:\n" + out)


def reference_encoder_ms(build):
    # The painter's animation, so that the encoder has the same work as in the agent.
    env = dict(os.environ, VANTREL_BENCH_ROUNDS="3", VANTREL_BENCH_CONTENT="bars")
    out = subprocess.run([os.path.join(build, "bench", "encoder_bench"),
                          "--benchmark_filter=encoder_vs_ffmpeg_cli/1920x1080/low",
                          "--benchmark_format=json"],
                         capture_output=True, text=True, check=True, env=env).stdout
    runs = json.loads(out)["benchmarks"]
    return float(runs[0]["our_cpu_ms_per_frame"])


def report_pacing(pacing, still, host, ratio_ffmpeg, still_ms_per_s, verdict):
    print()
    print("pacing: a fresh agent at 60 fps and 4000 kbit/s, one decoding viewer")
    for rate, rounds in pacing.items():
        for i, r in enumerate(rounds, 1):
            print(f"  {rate} Hz round {i}: painter {r['painted']} frames ({r['painter_fps']:.2f} "
                  f"fps), viewer {r['pictures']} pictures of {r['shown']} painted frames: "
                  f"{r['pictures_per_painted']:.3f} pictures and {r['shown_per_painted']:.3f} "
                  f"frames per painted frame; glass to viewer median {r['glass'][0]:.2f} ms, "
                  f"p99 {r['glass'][1]:.2f} ms")
    changing = percentiles([d for r in pacing[60] for d in r["delays"]])
    still_median, still_p99 = still["glass"]
    print(f"  still screen, one change at a time ({still['shown']} of {still['painted']} "
          f"changes shown): glass to viewer median {still_median:.2f} ms, p99 {still_p99:.2f} ms")
    print(f"  content changing every frame (the 60 Hz rounds): glass to viewer median "
          f"{changing[0]:.2f} ms, p99 {changing[1]:.2f} ms")
    print()
    rounds = [r for rs in pacing.values() for r in rs]
    painter_rate = min(r["painter_fps"] / rate for rate, rs in pacing.items() for r in rs)
    shown = min(r["shown_per_painted"] for r in rounds)
    pictures = max(r["pictures_per_painted"] for r in rounds)
    print(f"painter's rate reached, lowest round: {painter_rate:.3f} of its rate (goal >= 0.99): "
          f"{verdict(painter_rate >= 0.99)}")
    print(f"painted frames that reach the viewer, lowest round at 60 and 30 Hz: {shown:.3f} "
          f"(goal >= 0.99): {verdict(shown >= 0.99)}")
    print(f"pictures per painted frame, highest round: {pictures:.3f} (goal <= 1): "
          f"{verdict(pictures <= 1)}")
    # The millisecond goals, as ratios against the still screen's median of this run:
    # + 2 ms over its 12.1 ms, and 25 ms against it.
    median_ratio = changing[0] / max(still_median, 1e-9)
    median_goal = (still_median + 2) / max(still_median, 1e-9)
    print(f"glass to viewer median, changing / still: {median_ratio:.3f} (goal <= still + 2 ms, "
          f"{median_goal:.3f}): {verdict(changing[0] <= still_median + 2)}")
    p99_ratio = changing[1] / max(still_median, 1e-9)
    print(f"glass to viewer p99 changing / still median: {p99_ratio:.3f} (goal <= 25 / 12.1 = "
          f"{25 / 12.1:.3f}; {changing[1]:.2f} ms against 25 ms): "
          f"{verdict(p99_ratio <= 25 / 12.1)}")
    still_over = still_median - host["median_ms"]
    print(f"glass to viewer median on a still screen - host latency median: {still_over:.2f} ms "
          f"(goal: hold, <= 10 ms): {verdict(still_over <= 10)}")
    host_p99 = host["p99_ms"] / host["encode_median_ms"]
    print(f"host latency p99 / encode median: {host_p99:.3f} (goal <= 2): "
          f"{verdict(host_p99 <= 2)}")
    print(f"agent / ffmpeg CPU per frame, 1 viewer: {ratio_ffmpeg:.3f} (goal: hold, <= 0.7): "
          f"{verdict(ratio_ffmpeg <= 0.7)}")
    print(f"still screen: {still_ms_per_s / 10:.2f} % of one core (goal: hold, < 1 %): "
          f"{verdict(still_ms_per_s < 10)}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build", default=os.path.join(ROOT, "build"))
    parser.add_argument("--seconds", type=float, default=10)
    parser.add_argument("--rounds", type=int, default=3,
                        help="pacing rounds at each painter rate")
    args = parser.parse_args()
    args.build = os.path.abspath(args.build)  # the agent runs in a folder of its own

    token = secrets.token_hex(16)
    server = Xvfb()
    painter = Painter(args.build, server.display)
    relay = Relay(token=token).start()
    env = dict(os.environ, DISPLAY=server.display)
    try:
        host = measure_host_latency(args.build, relay, token, args.seconds, env)
        one, four, glass, still, memory = measure_agent(args.build, relay, token,
                                                        server.display, painter, args.seconds)
        still_ms_per_s, still_bytes_per_s, capture_ms_per_s = still
        pacing, still_glass = measure_pacing(args.build, relay, token, server.display, painter,
                                             args.rounds, args.seconds)
        pages = {mode: viewer_sees.measure_pages(args.build, relay, token, server.display,
                                                 painter, mode, 4, (1920, 1080))
                 for mode in (0, 1)}
        rates = {mode: viewer_sees.measure_rates(args.build, relay, token, server.display,
                                                 painter, mode, max(2.0, args.seconds / 4))
                 for mode in (0, 1)}
        stalls = viewer_sees.measure_stall(args.build, token, server.display, painter,
                                           args.rounds)
        ffmpeg = measure_ffmpeg(server.display, args.seconds)
    finally:
        relay.stop()
        painter.stop()
        server.stop()
    capture_ms = reference_capture_ms(args.build, max(3.0, args.seconds / 2))
    encoder_ms = reference_encoder_ms(args.build)

    def verdict(met):
        return "met" if met else "missed"

    reference = capture_ms + encoder_ms
    ratio_one = one["cpu_ms_per_frame"] / reference
    ratio_ffmpeg = one["cpu_ms_per_frame"] / ffmpeg["cpu_ms_per_frame"]
    per_viewer = 1 + (four["cpu_ms_per_frame"] / one["cpu_ms_per_frame"] - 1) / 3
    encode_ms = host["encode_median_ms"]
    host_median = host["median_ms"] / encode_ms
    host_p99 = host["p99_ms"] / encode_ms
    glass_over = glass["one"][0] - host["median_ms"]
    print(f"1920x1080 at 60 fps, content changing every frame, {args.seconds:.0f} s per phase\n")
    print(f"host latency (sample arrival to socket): median {host['median_ms']:.2f} ms, "
          f"p99 {host['p99_ms']:.2f} ms over {host['frames']} frames")
    print(f"one encode call in that stream:          median {encode_ms:.2f} ms, "
          f"p99 {host['encode_p99_ms']:.2f} ms")
    print(f"arrival until the loop takes the frame:  median {host['taken_median_ms']:.2f} ms, "
          f"p99 {host['taken_p99_ms']:.2f} ms")
    print(f"the stream's first second (warm-up, not in the above): first frame "
          f"{host['first_ms']:.2f} ms, worst {host['warm_up_max_ms']:.2f} ms over "
          f"{host['warm_up_frames']} frames")
    print(f"glass to viewer (painted to decoded):    median {glass['one'][0]:.2f} ms, "
          f"p99 {glass['one'][1]:.2f} ms; with 4 viewers median {glass['four'][0]:.2f} ms, "
          f"p99 {glass['four'][1]:.2f} ms")
    print(f"agent, 1 viewer:  {one['fps']:.1f} fps, {one['cpu_ms_per_frame']:.2f} ms CPU per "
          f"frame, {one['kb_per_frame']:.1f} kB of video per frame")
    print(f"agent, 4 viewers: {four['fps']:.1f} fps, {four['cpu_ms_per_frame']:.2f} ms CPU per "
          "frame")
    print(f"agent, still screen, 1 viewer: {still_ms_per_s:.2f} ms CPU per second, "
          f"{still_bytes_per_s:.0f} bytes of video per second; capture thread "
          f"{capture_ms_per_s:.3f} ms CPU per second")
    print(f"ffmpeg x11grab + libx264: {ffmpeg['fps']:.1f} fps, "
          f"{ffmpeg['cpu_ms_per_frame']:.2f} ms CPU per frame")
    print(f"reference: capture {capture_ms:.2f} + encoder {encoder_ms:.2f} = {reference:.2f} ms "
          "CPU per frame")
    print()
    print(f"agent / ffmpeg CPU per frame, 1 viewer: {ratio_ffmpeg:.3f} (goal <= 0.8): "
          f"{verdict(ratio_ffmpeg <= 0.8)}")
    print(f"host latency median / encode median: {host_median:.3f} (goal <= 1.3): "
          f"{verdict(host_median <= 1.3)}")
    print(f"host latency p99 / encode median: {host_p99:.3f} (goal <= 2): "
          f"{verdict(host_p99 <= 2)}")
    print(f"glass to viewer median - host latency median: {glass_over:.2f} ms (goal <= 10 ms): "
          f"{verdict(glass_over <= 10)}")
    print(f"still screen: {still_ms_per_s / 10:.2f} % of one core (goal < 1 %): "
          f"{verdict(still_ms_per_s < 10)}")
    print(f"still screen, capture thread: {capture_ms_per_s / 10:.3f} % of one core "
          f"(goal < 0.1 %): {verdict(capture_ms_per_s < 1)}")
    print(f"each additional viewer: x{per_viewer:.3f} (goal < 1.05): "
          f"{verdict(per_viewer < 1.05)}")
    print(f"agent / (capture + encoder) with 1 viewer: {ratio_one:.3f} (goal <= 1.15): "
          f"{verdict(ratio_one <= 1.15)}")
    print(f"agent peak memory: {memory:.0f} MiB")
    report_pacing(pacing, still_glass, host, ratio_ffmpeg, still_ms_per_s, verdict)
    viewer_sees.report(pages, rates, stalls, verdict)
    return 0


if __name__ == "__main__":
    sys.exit(main())
