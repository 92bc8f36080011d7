#!/usr/bin/python3
"""System audio through the whole agent: the delay from a tone's write into a player on the
sound server to its first loud PCM sample at a viewer.

    bench/audio_delay_bench.py [--build DIR] [--tones N]

A private sound server with a null sink, a private X display, the test relay and a viewer of
tools/. A player (pacat, 10 ms of buffering) plays silence, and every half second a 100 ms
tone; the time runs from the write of a tone's first samples to the viewer's first PCM frame
that holds it. The reference, in the same run, is the same tone recorded straight from the
sink's monitor by a recorder (parec, 10 ms fragments) beside the agent: the sound server's and
the player's own share of the delay. Prints the median and 99th percentile of both, in ms.
"""

import argparse
import fcntl
import json
import os
import secrets
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tools"))

import numpy as np  # noqa: E402
from agent_process import MACHINE, start_agent  # noqa: E402
from relay import Relay  # noqa: E402
from sound_server import RATE, TONE_HZ, SoundServer  # noqa: E402
from viewer import Viewer  # noqa: E402
from xvfb import Xvfb  # noqa: E402

BLOCK = 480  # 10 ms
F_SETPIPE_SZ = 1031
LOUD = 0.1


def stereo(samples):
    return np.repeat(samples.astype("<f4"), 2).tobytes()


class Player:
    """pacat fed 10 ms of samples every 10 ms by the clock, so nothing waits in the pipe:
    silence, and a tone on request. `tone_times` holds the monotonic time of each tone's
    first write."""

    def __init__(self, server):
        env = {"PATH": "/usr/bin:/bin", "HOME": str(server.folder / "home")}
        self.proc = subprocess.Popen(
            ["pacat", "--playback", "--server=" + server.address, "--raw",
             "--format=float32le", f"--rate={RATE}", "--channels=2", "--latency-msec=10"],
            stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)
        # A small pipe: what waits in it would count as the player's delay.
        fcntl.fcntl(self.proc.stdin.fileno(), F_SETPIPE_SZ, 4096)
        t = np.arange(10 * BLOCK) / RATE
        tone = stereo(0.5 * np.sin(2 * np.pi * TONE_HZ * t))
        block = len(tone) // 10
        self.tone = [tone[i:i + block] for i in range(0, len(tone), block)]
        self.silence = stereo(np.zeros(BLOCK))
        self.tone_times = []
        self._wanted = threading.Event()
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        due = time.monotonic()
        playing = []
        try:
            # A little ahead of the clock, so the player never runs dry and grows its buffer.
            self.proc.stdin.write(self.silence * 3)
            while not self._stop.is_set():
                due += BLOCK / RATE
                time.sleep(max(0.0, due - time.monotonic()))
                if not playing and self._wanted.is_set():
                    self._wanted.clear()
                    playing = list(self.tone)
                    self.tone_times.append(time.monotonic())
                self.proc.stdin.write(playing.pop(0) if playing else self.silence)
                self.proc.stdin.flush()
        except BrokenPipeError:
            pass

    def play_tone(self):
        self._wanted.set()

    def stop(self):
        self._stop.set()
        self._thread.join(timeout=5)
        self.proc.kill()
        self.proc.wait()


class Recorder:
    """parec on the sink's monitor: the monotonic time of each loud 10 ms fragment."""

    def __init__(self, server):
        env = {"PATH": "/usr/bin:/bin", "HOME": str(server.folder / "home")}
        self.proc = subprocess.Popen(
            ["parec", "--server=" + server.address, "--device=vtl_e2e.monitor", "--raw",
             "--format=float32le", f"--rate={RATE}", "--channels=2", "--latency-msec=10"],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env)
        self.loud_times = []
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        size = BLOCK * 2 * 4
        while True:
            data = self.proc.stdout.read(size)
            if len(data) < size:
                return
            if np.max(np.abs(np.frombuffer(data, dtype="<f4"))) > LOUD:
                self.loud_times.append(time.monotonic())

    def stop(self):
        self.proc.kill()
        self.proc.wait()
        self._thread.join(timeout=5)


def first_after(times, start, within=0.4):
    later = [t for t in times if start <= t <= start + within]
    return later[0] - start if later else None


def viewer_loud_times(viewer, seconds):
    """The arrival time of every loud PCM frame for `seconds`."""
    times = []
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            message = viewer.recv_message(max(0.01, deadline - time.monotonic()))
        except TimeoutError:
            continue
        if message["type"] == "audio_frame":
            arrived = time.monotonic()
            if np.max(np.abs(np.frombuffer(message["pcm"], dtype="<f4"))) > LOUD:
                times.append(arrived)
    return times


def figures(delays):
    ms = sorted(d * 1000 for d in delays)
    return {"median_ms": round(statistics.median(ms), 1),
            "p99_ms": round(ms[min(len(ms) - 1, int(0.99 * len(ms)))], 1), "tones": len(ms)}


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build", default=os.path.join(ROOT, "build"))
    parser.add_argument("--tones", type=int, default=40)
    args = parser.parse_args()
    token = secrets.token_hex(16)
    xvfb = Xvfb("640x480")
    relay = Relay(token=token).start()
    try:
        with tempfile.TemporaryDirectory() as workdir:
            folder = Path(workdir) / "pulse"
            folder.mkdir()
            server = SoundServer(folder)
            player = Player(server)
            recorder = Recorder(server)
            agent = start_agent(args.build, relay, token, xvfb.display, workdir, 10,
                                PULSE_SERVER=server.address)
            try:
                viewer = Viewer(relay.url, MACHINE).connect(30)
                viewer.key_exchange(30)
                viewer_loud_times(viewer, 2)  # past the start of capture
                tones = threading.Thread(target=lambda: [
                    (player.play_tone(), time.sleep(0.5)) for _ in range(args.tones)])
                tones.start()
                arrivals = viewer_loud_times(viewer, 0.5 * args.tones + 1)
                tones.join()
                viewer.close()
            finally:
                agent.terminate()
                agent.wait(timeout=60)
                recorder.stop()
                player.stop()
                server.stop()
    finally:
        relay.stop()
        xvfb.stop()
    at_viewer = [d for d in (first_after(arrivals, t) for t in player.tone_times) if d is not None]
    at_monitor = [d for d in (first_after(recorder.loud_times, t) for t in player.tone_times)
                  if d is not None]
    if not at_viewer or not at_monitor:
        print(json.dumps({"error": "no tone arrived", "tones": len(player.tone_times)}))
        return 1
    result = {"viewer": figures(at_viewer), "monitor_reference": figures(at_monitor)}
    result["median_over_reference_ms"] = round(
        result["viewer"]["median_ms"] - result["monitor_reference"]["median_ms"], 1)
    print(json.dumps(result))
    return 0


if __name__ == "__main__":
    sys.exit(main())
