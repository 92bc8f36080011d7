"""What a viewer of the test tools sees, for tests and benchmarks: the picture on show at a given
time (told by the frames' arrival, however late they are read), the video that arrived in a
while, and how close a picture is to the screen."""

import os
import threading
import time

import av
import numpy

# The frame counter that tests/e2e/x_painter paints along the top edge while it animates.
COUNTER_BLOCK = 48
COUNTER_BITS = 16


class Shown:
    """Every video frame a viewer gets, decoded in arrival order."""

    def __init__(self, viewer):
        self.viewer = viewer
        self.decoder = av.CodecContext.create("h264", "r")
        self.decoder.options = {"flags": "low_delay"}  # a picture for every frame, at once
        self.latest = None
        self.received = []  # (arrival, bytes) of every video frame
        self._ahead = None  # a message that arrived after the last deadline

    def until(self, deadline):
        """Decodes what arrived until `deadline` (time.monotonic()); the picture on show then,
        RGB, or None before the first."""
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


def count_video(viewer, seconds):
    """The video frames that reach `viewer` in `seconds`, and their bytes."""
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


def most_in_window(received, seconds):
    """The most bytes of (arrival, bytes) pairs, in arrival order, within any `seconds`."""
    best, start, total = 0, 0, 0
    for t, size in received:
        total += size
        while received[start][0] < t - seconds:
            total -= received[start][1]
            start += 1
        best = max(best, total)
    return best


def psnr(picture, reference):
    """PSNR of an RGB picture against the screen's, in dB, leaving out the bottom right-hand
    corner, where the pointer (drawn into the stream, not into the server's own picture of the
    screen) is to be parked, and the top right-hand corner, where the agent's status item shows."""
    a = picture.astype(numpy.int32)
    b = reference.astype(numpy.int32)
    a[-64:, -64:] = b[-64:, -64:]
    a[:40, -160:] = b[:40, -160:]
    mse = float(numpy.mean((a - b) ** 2))
    return 99.0 if mse == 0 else 10 * numpy.log10(255.0 ** 2 / mse)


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


class Watcher(threading.Thread):
    """Takes a viewer's video frames as they come, each with its arrival time, and with `decode`
    the painter's frame counter of each picture."""

    def __init__(self, viewer, decode):
        super().__init__(daemon=True)
        self.viewer = viewer
        self.decoder = av.CodecContext.create("h264", "r") if decode else None
        if self.decoder:
            self.decoder.thread_count = 1  # frame threading would hold pictures back
        self.frames = []    # (arrived, keyframe, made, bytes)
        self.pictures = []  # (arrived, counter)
        self._cond = threading.Condition()
        self._running = True
        self.start()

    def run(self):
        while self._running:
            try:
                arrived, message = self.viewer.recv_message_timed(timeout=0.2)
            except TimeoutError:
                continue
            if message["type"] != "video_frame":
                continue
            counters = self._counters(message["data"]) if self.decoder else []
            with self._cond:
                self.frames.append((arrived, message["keyframe"], message["timestamp_us"] / 1e6,
                                    len(message["data"])))
                self.pictures += [(arrived, c) for c in counters]
                self._cond.notify_all()

    def _counters(self, data):
        counters = []
        for picture in self.decoder.decode(av.Packet(data)):
            plane = picture.planes[0]
            luma = numpy.frombuffer(plane, numpy.uint8).reshape(-1, plane.line_size)
            row = luma[COUNTER_BLOCK // 2]
            counters.append(sum(1 << bit for bit in range(COUNTER_BITS)
                                if row[bit * COUNTER_BLOCK + COUNTER_BLOCK // 2] > 128))
        return counters

    def records(self):
        """Copies of the frames and pictures so far."""
        with self._cond:
            return list(self.frames), list(self.pictures)

    def wait(self, what, found, timeout=60):
        """The first non-None result of found() (called with the records locked)."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while (result := found()) is None:
                left = deadline - time.monotonic()
                assert left > 0, f"no {what} within {timeout} s"
                self._cond.wait(left)
            return result

    def stop(self):
        self._running = False
        self.join(timeout=5)
