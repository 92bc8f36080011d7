"""The demo command, scripts/run, on the built programs in a folder of its own, with no display
and (but for one case) no sound server: the picture arrives in latest.png and changes, a tone
reaches a viewer, the viewer's status lines count video, audio and the agent's statistics, and a
stop (Ctrl-C, SIGTERM, or the script killed outright) ends every process the demo started."""

import ctypes
import json
import os
import re
import signal
import subprocess
import time

import av
import numpy as np
import pytest

from conftest import (BUILD_DIR, SANITIZER_MARKS, SOURCE_DIR, STEP_TIMEOUT, OutputLines,
                      next_of)
from sound_server import RATE, TONE_HZ, SoundServer
from viewer import Viewer

MACHINE = "demo-machine"
DEMO_SCREEN = (1920, 1080)
DEMO_TONE_HZ = 440.0
PR_SET_CHILD_SUBREAPER = 36
STATUS = re.compile(r"^status: video (?P<fps>[\d.]+) fps, (?P<kbps>\d+) kbit/s, key frames "
                    r"(?P<key>[\d.]+) %; audio (?P<audio>[\d.]+) frames/s; (?P<host>.*)$")
HOST = re.compile(r"^host cpu [\d.]+ %, memory (?P<used>\d+) of (?P<total>\d+) MiB, "
                  r"(?P<procs>\d+) processes$")


@pytest.fixture(scope="module", autouse=True)
def subreaper():
    """Whatever the demo leaves behind when it ends comes to this process, so that it can be
    seen: without this, an orphan would go to init and out of sight."""
    libc = ctypes.CDLL(None, use_errno=True)
    assert libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0, os.strerror(ctypes.get_errno())


class Demo(OutputLines):
    """scripts/run with its output (its own lines, the agent's console and the viewer's)."""

    def __init__(self, folder, env):
        self.folder = folder
        # The script traps SIGINT; a shell ignores a signal for good that it was started
        # ignoring, as happens to any child of a background job.
        self.proc = subprocess.Popen(
            ["env", "--default-signal=INT", "bash", os.path.join(SOURCE_DIR, "scripts", "run")],
            env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
            encoding="utf-8", errors="replace", bufsize=1)
        self._collect(self.proc.stdout)

    def wait_line(self, pattern, timeout=STEP_TIMEOUT, start=0):
        regex = re.compile(pattern)

        def find():
            return next((m for m in map(regex.search, self.lines[start:]) if m), None)

        return self._wait(find, timeout, lambda: f"no line matching {pattern!r}; last lines:\n" +
                          "\n".join(self.lines[-25:]))

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(timeout=STEP_TIMEOUT)


def processes():
    """pid -> (parent pid, start time, state, command line) of every process."""
    table = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            with open(f"/proc/{name}/cmdline", "rb") as f:
                command = f.read().replace(b"\0", b" ").decode(errors="replace").strip()
        except OSError:
            continue  # ended meanwhile
        table[int(name)] = (int(fields[1]), int(fields[19]), fields[0], command)
    return table


def descendants(root, table):
    found, todo = {}, [root]
    while todo:
        parent = todo.pop()
        for pid, entry in table.items():
            if entry[0] == parent and pid not in found:
                found[pid] = entry
                todo.append(pid)
    return found


def wait_gone(started, keep, timeout=STEP_TIMEOUT):
    """Waits until none of the processes in `started` (pid -> entry) runs, and no process but
    those in `keep` is left below this one; reaps the orphans that come here."""
    deadline = time.monotonic() + timeout
    while True:
        table = processes()
        left = {pid: entry for pid, entry in descendants(os.getpid(), table).items()
                if pid not in keep and entry[2] != "Z"}
        left.update({pid: table[pid] for pid, entry in started.items()
                     if pid in table and table[pid][1] == entry[1] and table[pid][2] != "Z"})
        for pid, entry in descendants(os.getpid(), table).items():
            if entry[0] == os.getpid() and entry[2] == "Z" and pid not in keep:
                os.waitpid(pid, os.WNOHANG)
        if not left:
            return
        if time.monotonic() > deadline:
            raise TimeoutError("still running after the demo's stop:\n" + "\n".join(
                f"{pid} {entry[3]}" for pid, entry in sorted(left.items())))
        time.sleep(0.05)


def decode_png(path):
    with av.open(str(path)) as container:
        return next(container.decode(video=0)).to_ndarray(format="rgb24")


def changed_picture(path, timeout=STEP_TIMEOUT):
    """Reads the picture until it changes (the display's content moves); each read must be a
    whole picture of the screen's size. Returns the number of reads."""
    first = decode_png(path)
    assert first.shape == (DEMO_SCREEN[1], DEMO_SCREEN[0], 3)
    deadline = time.monotonic() + timeout
    reads = 1
    while True:
        picture = decode_png(path)
        reads += 1
        assert picture.shape == first.shape
        if not np.array_equal(picture, first):
            return reads
        if time.monotonic() > deadline:
            raise TimeoutError(f"{path} did not change within {timeout} s")
        time.sleep(0.1)


def peak_frequency(samples):
    window = np.hanning(len(samples))
    size = 16 * len(samples)
    return np.argmax(np.abs(np.fft.rfft(samples * window, size))) * RATE / size


def tone_at_a_viewer(port, seconds=0.5):
    """Left-channel samples of `seconds` of sound (not silence) at a viewer of the demo."""
    viewer = Viewer(f"ws://127.0.0.1:{port}", MACHINE).connect(STEP_TIMEOUT)
    try:
        viewer.key_exchange(STEP_TIMEOUT)
        collected = []
        deadline = time.monotonic() + STEP_TIMEOUT
        while sum(map(len, collected)) < seconds * RATE:
            frame = next_of(viewer, "audio_frame", deadline - time.monotonic())
            samples = np.frombuffer(frame["pcm"], dtype="<f4")[0::2]
            if np.max(np.abs(samples)) > 0.005:
                collected.append(samples)
        return np.concatenate(collected)
    finally:
        viewer.close()


@pytest.fixture
def sound_server(tmp_path):
    """A sound server that answers, playing the tests' tone."""
    folder = tmp_path / "pulse"
    folder.mkdir()
    server = SoundServer(folder)
    server.play_tone()
    yield server
    server.stop()


# (stop signal, where the sound server is looked for, the tone the viewer hears, its peak
# at most): the demo's own server plays a quiet tone; one that answers plays the tests' tone.
CASES = [
    pytest.param(signal.SIGINT, "nowhere", DEMO_TONE_HZ, 0.1, id="ctrl-c, no sound server"),
    pytest.param(signal.SIGTERM, "answers", TONE_HZ, 1.0, id="sigterm, a sound server answers"),
    pytest.param(signal.SIGKILL, "unset", DEMO_TONE_HZ, 0.1, id="killed, PULSE_SERVER unset"),
]


@pytest.mark.parametrize("stop, sound, tone_hz, peak_at_most", CASES)
def test_demo_streams_picture_audio_and_status_and_its_stop_ends_everything(
        tmp_path, request, stop, sound, tone_hz, peak_at_most):
    home, runtime, work = tmp_path / "home", tmp_path / "run", tmp_path / "demo"
    home.mkdir()
    runtime.mkdir()
    # As an earlier run left it: the demo may take it again, and makes it afresh.
    work.mkdir()
    (work / ".vantrel-demo").touch()
    (work / "stale.txt").write_text("from an earlier run")
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "PULSE_SERVER")}
    # An empty runtime folder: no user's sound server (nor its socket) to be found.
    env.update(HOME=str(home), XDG_RUNTIME_DIR=str(runtime), VANTREL_DEMO_HOME=str(work),
               VANTREL_BUILD_DIR=BUILD_DIR, VANTREL_DEMO_PREBUILT="1")
    keep = set()
    if sound == "nowhere":
        env["PULSE_SERVER"] = "unix:" + str(tmp_path / "nobody")
    elif sound == "answers":
        server = request.getfixturevalue("sound_server")
        env["PULSE_SERVER"] = server.address
        keep = {server.proc.pid, server.player.pid}

    demo = Demo(work, env)
    try:
        port = int(demo.wait_line(r"^demo: relay on ws://127\.0\.0\.1:(\d+)$").group(1))
        assert not (work / "stale.txt").exists()
        demo.wait_line(r'^\{"event": "latest", "path": ".*/latest\.png"\}$')
        if sound == "answers":
            demo.wait_line(r"^demo: a sound server answers")
        else:
            demo.wait_line(r"^demo: no sound server answered; started a private one")

        # Status lines, one a second, with audio and, within a few of them, the agent's
        # statistics.
        start = demo.mark()
        status = demo.wait_line(STATUS.pattern, start=start)
        host = demo.wait_line(r"^status: .*; host cpu ", start=start)
        line = STATUS.match(host.string)
        stats = HOST.match(line["host"])
        assert stats, host.string
        assert 0 < int(stats["used"]) <= int(stats["total"]) and int(stats["procs"]) > 0
        assert float(line["fps"]) > 0 and int(line["kbps"]) > 0, host.string
        assert 0 < float(line["key"]) <= 100, host.string
        audio_lines = [m for m in map(STATUS.match, demo.lines[start:]) if m]
        assert any(float(m["audio"]) > 0 for m in audio_lines), status.string

        reads = changed_picture(work / "latest.png")
        assert reads > 1
        samples = tone_at_a_viewer(port)
        assert abs(peak_frequency(samples) - tone_hz) < 5
        assert np.max(np.abs(samples)) <= peak_at_most

        started = descendants(demo.proc.pid, processes())
        commands = [entry[3] for entry in started.values()]
        expected = ["Xvfb", "x_painter", "tools/relay.py", os.path.join(BUILD_DIR, "agent"),
                    "tools/viewer.py"]
        if sound != "answers":
            expected.append("pulseaudio")
        for program in expected:
            assert any(program in c for c in commands), f"no {program} among {commands}"
        if sound == "answers":
            assert not any("pulseaudio" in c for c in commands), commands

        demo.proc.send_signal(stop)
        code = demo.proc.wait(timeout=STEP_TIMEOUT)
        assert code == (-stop if stop == signal.SIGKILL else 128 + stop), code
        wait_gone(started, keep)
        if stop != signal.SIGKILL:
            demo.wait_line(r"^demo: stopped$")
        assert not list(work.glob(".latest.png.*")), "a temporary picture was left"
        output = "\n".join(demo.lines)
        assert not [mark for mark in SANITIZER_MARKS if mark in output], output[-3000:]
        token = json.loads((work / "home" / "Library" / "Application Support" / "Vantrel" /
                            "config.json").read_text())["auth_token"]
        assert token not in output, "the auth token is in the demo's output"
        assert token not in (work / "agent.log").read_text(errors="replace")
    finally:
        demo.stop()


def refuse_env(tmp_path, work, build=BUILD_DIR):
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "PULSE_SERVER")}
    env.update(HOME=str(tmp_path), VANTREL_DEMO_HOME=str(work), VANTREL_BUILD_DIR=str(build),
               VANTREL_DEMO_PREBUILT="1")
    return env


# (what VANTREL_DEMO_HOME names, or the build folder, and the demo's answer): the folder that
# the variable names is cleared at the start, so only one that an earlier demo made, or an
# empty one, may be.
REFUSALS = [
    pytest.param("foreign folder", "is not empty and no earlier demo made it", id="foreign folder"),
    pytest.param("file", "is not a folder", id="a file"),
    pytest.param("no build", "VANTREL_DEMO_PREBUILT is set, but", id="no build"),
]


@pytest.mark.parametrize("kind, answer", REFUSALS)
def test_demo_refuses_what_it_must_not_clear_or_cannot_run(tmp_path, kind, answer):
    work, build = tmp_path / "chosen", BUILD_DIR
    if kind == "foreign folder":
        work.mkdir()
        (work / "notes.txt").write_text("keep me")
    elif kind == "file":
        work.write_text("keep me")
    else:
        build = tmp_path / "empty-build"
        build.mkdir()
    result = subprocess.run(["bash", os.path.join(SOURCE_DIR, "scripts", "run")],
                            env=refuse_env(tmp_path, work, build), capture_output=True,
                            text=True, timeout=STEP_TIMEOUT)
    assert result.returncode == 1, result
    assert answer in result.stderr, result.stderr
    if kind == "foreign folder":
        assert (work / "notes.txt").read_text() == "keep me"
    elif kind == "file":
        assert work.read_text() == "keep me"
    else:
        assert not work.exists()

