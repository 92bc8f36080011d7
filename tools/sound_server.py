"""A private sound server for the tests and benchmarks: PulseAudio in user mode with a null
sink, reached only by clients given its address (PULSE_SERVER)."""

import socket
import subprocess
import time

import numpy as np

from parent_death import die_with_parent

RATE = 48000
TONE_HZ = 1000.0


class SoundServer:
    """A private PulseAudio in user mode: its runtime folder and HOME in a temporary folder, a
    null sink as the only (so the default) sink, no other client. It ends with the thread that
    started it, also when the process that started it is killed."""

    def __init__(self, folder, timeout=30):
        self.folder = folder
        home, runtime = folder / "home", folder / "run"
        home.mkdir()
        runtime.mkdir()
        self.socket = str(folder / "native")
        self.address = "unix:" + self.socket
        env = {"PATH": "/usr/bin:/bin", "HOME": str(home), "XDG_RUNTIME_DIR": str(runtime),
               # no session bus: it must not start one of its own
               "DBUS_SESSION_BUS_ADDRESS": "unix:path=" + str(folder / "no-bus")}
        self.proc = subprocess.Popen(
            ["pulseaudio", "--daemonize=no", "--exit-idle-time=-1", "-n", "--use-pid-file=no",
             "--system=no", "--disable-shm=yes", "--realtime=no", "--high-priority=no",
             "--log-target=stderr",
             "--load=module-native-protocol-unix auth-anonymous=1 socket=" + self.socket,
             f"--load=module-null-sink sink_name=vtl_e2e rate={RATE} channels=2"],
            env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            preexec_fn=die_with_parent())
        self.player = None
        self.timeout = timeout
        deadline = time.monotonic() + timeout
        while not self._accepts():
            if self.proc.poll() is not None or time.monotonic() > deadline:
                self.stop()
                raise RuntimeError("pulseaudio did not accept connections")
            time.sleep(0.02)

    def _accepts(self):
        with socket.socket(socket.AF_UNIX) as s:
            try:
                s.connect(self.socket)
                return True
            except OSError:
                return False

    def play_tone(self, seconds=60):
        """Plays a sine tone into the sink through pacat."""
        t = np.arange(int(seconds * RATE)) / RATE
        tone = (0.5 * np.sin(2 * np.pi * TONE_HZ * t)).astype("<f4")
        path = self.folder / "tone.raw"
        np.repeat(tone, 2).tofile(path)
        with open(path, "rb") as source:
            self.player = subprocess.Popen(
                ["pacat", "--playback", "--server=" + self.address, "--raw",
                 "--format=float32le", f"--rate={RATE}", "--channels=2", "--latency-msec=20"],
                stdin=source, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                env={"PATH": "/usr/bin:/bin", "HOME": str(self.folder / "home")},
                preexec_fn=die_with_parent())

    def stop(self):
        for proc in (self.player, self.proc):
            if proc is not None and proc.poll() is None:
                proc.kill()
                proc.wait(timeout=self.timeout)
