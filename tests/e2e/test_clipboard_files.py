"""The clipboard both ways between the host's X clipboard and a viewer, and a large file from a
viewer, through the whole agent and the test relay (xclip plays the host's other application;
tests/e2e/x_selection_peer a hostile one)."""

import hashlib
import os
import queue
import random
import signal
import struct
import subprocess
import threading
import time

import pytest

from conftest import (BUILD_DIR, MACHINE, STEP_TIMEOUT, end_command_process, http_url,
                      next_of, watch)

SCREEN = (640, 480)
CHUNK = 64 << 10
FILE_SIZE = 100 << 20


def xclip_env(x_server):
    return dict(os.environ, DISPLAY=x_server.display)


def copy_on_host(x_server, text):
    """xclip owning the clipboard with the text, until it loses it or is ended."""
    proc = subprocess.Popen(["xclip", "-selection", "clipboard", "-quiet", "-i"],
                            stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL, env=xclip_env(x_server))
    proc.stdin.write(text.encode("utf-8"))
    proc.stdin.close()
    return proc


def paste_on_host(x_server):
    result = subprocess.run(["xclip", "-selection", "clipboard", "-o"], capture_output=True,
                            env=xclip_env(x_server), timeout=STEP_TIMEOUT)
    return result.stdout.decode("utf-8", "replace")


class SelectionPeer:
    """tests/e2e/x_selection_peer on the display: an owner of the clipboard that misbehaves."""

    def __init__(self, x_server, *args):
        path = os.path.join(BUILD_DIR, "tests", "e2e", "x_selection_peer")
        self.proc = subprocess.Popen([path, "--display", x_server.display, *args],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                                     bufsize=1)
        self._lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            self._lines.put(line.strip())

    def wait_line(self, prefix, timeout=STEP_TIMEOUT):
        deadline = time.monotonic() + timeout
        while True:
            try:
                line = self._lines.get(timeout=max(deadline - time.monotonic(), 0))
            except queue.Empty:
                raise TimeoutError(f"x_selection_peer wrote no line {prefix!r}") from None
            if line.startswith(prefix):
                return line

    def close(self):
        end_command_process(self.proc)


def resident_mib(proc):
    with open(f"/proc/{proc.pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    raise RuntimeError("no VmRSS")


def under_sanitizer(proc):
    with open(f"/proc/{proc.pid}/maps") as maps:
        mapped = maps.read()
    return any(name in mapped for name in ("libasan", "libtsan"))


def ready_agent(relay, start_agent):
    agent = start_agent(http_url(relay))
    viewer = watch(relay)
    agent.wait_log("Starting capture loop...")
    return agent, viewer


def test_text_copied_on_the_host_reaches_the_viewer(relay, start_agent, x_server):
    agent, viewer = ready_agent(relay, start_agent)
    text = "copied on the host \u2713"
    copier = copy_on_host(x_server, text)
    try:
        assert next_of(viewer, "clipboard")["text"] == text
        agent.wait_log(f"Clipboard pushed to viewers ({len(text.encode())} chars)")
    finally:
        copier.kill()
        copier.wait(timeout=STEP_TIMEOUT)


def clipboard_messages(viewer, wait):
    """The clipboard texts the viewer receives within `wait` seconds."""
    texts = []
    deadline = time.monotonic() + wait
    while (left := deadline - time.monotonic()) > 0:
        try:
            message = viewer.recv_message(left)
        except TimeoutError:
            break
        if message["type"] == "clipboard":
            texts.append(message["text"])
    return texts


def wait_pasted(x_server, text):
    deadline = time.monotonic() + STEP_TIMEOUT
    pasted = paste_on_host(x_server)
    while pasted != text:
        assert time.monotonic() < deadline, f"xclip pasted {pasted!r}, not {text!r}"
        time.sleep(0.1)
        pasted = paste_on_host(x_server)


def test_text_from_a_viewer_is_pasted_on_the_host_and_reaches_only_the_others(
        relay, start_agent, x_server):
    agent, sender = ready_agent(relay, start_agent)
    other = watch(relay)
    text = "sent by the viewer \u00e9"
    sender.send_clipboard(text)
    agent.wait_log(f"Clipboard set from viewer ({len(text.encode())} chars)")
    wait_pasted(x_server, text)
    assert next_of(other, "clipboard")["text"] == text
    agent.wait_log(f"Clipboard pushed to viewers ({len(text.encode())} chars)")
    # Three polls of the clipboard after the others had it: nothing came back to the sender.
    assert clipboard_messages(sender, 1.0) == []

    # Bytes that are no UTF-8 leave the host's clipboard as it was.
    raw = b"ab\xff"
    sender.send_message(struct.pack("<BI", 0x0A, len(raw)) + raw)
    agent.wait_log("Clipboard from viewer refused (3 chars): not valid UTF-8")
    assert clipboard_messages(other, 1.0) == []
    assert paste_on_host(x_server) == text
    assert agent.count("Clipboard from viewer refused") == 1
    assert agent.count("Clipboard set from viewer") == 1


def test_a_copy_that_reaches_only_some_viewers_says_so(relay, start_agent, x_server):
    agent, _first = ready_agent(relay, start_agent)
    if under_sanitizer(agent.proc):
        pytest.skip("the sanitizer builds read so large a copy too slowly for the read's limit")
    _second = watch(relay)
    # While the relay reads nothing, one copy fits into the agent's 64 MiB send queue and a
    # second does not.
    text = "x" * (36 << 20)
    relay.hold_agent(MACHINE)
    copier = copy_on_host(x_server, text)
    try:
        agent.wait_log(f"Clipboard pushed to 1 of 2 viewers ({len(text)} chars): no room to "
                       "send it to the others", timeout=3 * STEP_TIMEOUT)
        assert agent.count("Clipboard pushed to viewers") == 0
    finally:
        relay.release_agent(MACHINE)
        copier.kill()
        copier.wait(timeout=STEP_TIMEOUT)


def test_a_hostile_clipboard_owner_takes_no_memory_and_holds_no_stop(relay, start_agent,
                                                                      x_server):
    agent, viewer = ready_agent(relay, start_agent)
    before = resident_mib(agent.proc)
    # Parts of 1 MiB for ever, far past what the agent takes; after 1 GiB the owner stops
    # sending, so that an agent without a limit cannot take the test machine with it.
    flood = SelectionPeer(x_server, "owner", "parts-forever", str(1 << 20), str(1 << 20),
                          str(1 << 30))
    try:
        flood.wait_line("parts ")
        peak = before
        watch_until = time.monotonic() + 8  # longer than one read may take
        while time.monotonic() < watch_until:
            peak = max(peak, resident_mib(agent.proc))
            time.sleep(0.05)
    finally:
        flood.close()
    print(f"agent memory: {before:.0f} MiB, at most {peak:.0f} MiB while flooded")
    # The sanitizer builds keep freed memory resident or shadow it, and read too slowly to
    # reach the limit before the read's deadline.
    if not under_sanitizer(agent.proc):
        # The 64 MiB taken at most, and its pieces on their way.
        assert peak - before < 3 * 64, f"the agent grew from {before:.0f} to {peak:.0f} MiB"
        agent.wait_log("Clipboard text larger than 64 MiB not taken")

    text = "copied after the flood"
    copier = copy_on_host(x_server, text)
    try:
        assert next_of(viewer, "clipboard")["text"] == text
    finally:
        copier.kill()
        copier.wait(timeout=STEP_TIMEOUT)

    # Small parts for ever: the stop comes while the agent is still reading them.
    trickle = SelectionPeer(x_server, "owner", "parts-forever", "64", "64")
    try:
        trickle.wait_line("parts ")
        agent.send_signal(signal.SIGTERM)
        assert agent.wait_exit(timeout=20) == 0
    finally:
        trickle.close()


def test_a_large_file_arrives_byte_identical(relay, start_agent):
    agent, viewer = ready_agent(relay, start_agent)
    data = random.Random(4711).randbytes(FILE_SIZE)
    name = "large upload.bin"
    chunks = [viewer_chunk(name, offset, data) for offset in range(0, FILE_SIZE, CHUNK)]
    for start in range(0, len(chunks), 32):
        viewer.send_messages(chunks[start:start + 32])
    agent.wait_log("File transfer complete: ", timeout=STEP_TIMEOUT * 3)
    path = agent.home / "Downloads" / "Vantrel" / name
    assert agent.index(f"File transfer complete: {path} ({FILE_SIZE} bytes)") is not None
    with open(path, "rb") as f:
        received = hashlib.sha256(f.read()).hexdigest()
    assert received == hashlib.sha256(data).hexdigest()


def downloads(agent):
    return agent.home / "Downloads" / "Vantrel"


def abandoned(path, received, total, why):
    return (f"File transfer abandoned: {path} ({received} of {total} bytes), {why}; "
            "partial file removed")


def test_a_restarted_or_resent_transfer_never_completes_with_wrong_bytes(relay, start_agent):
    agent, viewer = ready_agent(relay, start_agent)
    name = "report.pdf"
    first = random.Random(7).randbytes(4 * CHUNK)
    viewer.send_messages([viewer_chunk(name, offset, first) for offset in (0, CHUNK)])
    path = downloads(agent) / name
    agent.wait_log(f"File transfer started: {path} ({len(first)} bytes)")
    # The viewer starts over with other bytes: the first attempt's file goes, the new one is whole.
    data = random.Random(17).randbytes(4 * CHUNK)
    viewer.send_messages([viewer_chunk(name, o, data) for o in range(0, len(data), CHUNK)])
    agent.wait_log(abandoned(path, 2 * CHUNK, len(first), "restarted from offset 0"))
    agent.wait_log(f"File transfer complete: {path} ({len(data)} bytes)")
    assert path.read_bytes() == data
    # A chunk sent twice ends its transfer, and the chunks after it find none open.
    resent = downloads(agent) / "resent.bin"
    viewer.send_messages([viewer_chunk(resent.name, o, data)
                          for o in (0, CHUNK, CHUNK, 2 * CHUNK, 3 * CHUNK)])
    agent.wait_log(abandoned(resent, 2 * CHUNK, len(data),
                             f"a chunk came at offset {CHUNK} instead of {2 * CHUNK}"))
    viewer.send_messages([viewer_chunk("marker.txt", 0, b"done")])
    agent.wait_log("File transfer complete: " + str(downloads(agent) / "marker.txt"))
    assert sorted(os.listdir(downloads(agent))) == ["marker.txt", name]
    assert agent.index("Cannot open") is None


def test_two_viewers_sending_one_name_get_two_whole_files(relay, start_agent):
    agent, first = ready_agent(relay, start_agent)
    second = watch(relay)
    name = "photo.jpg"
    sent = {first: random.Random(21).randbytes(3 * CHUNK),
            second: random.Random(22).randbytes(3 * CHUNK)}
    paths = {first: downloads(agent) / name, second: downloads(agent) / "photo (1).jpg"}
    # The second starts while the first's file is open.
    for viewer in (first, second):
        viewer.send_messages([viewer_chunk(name, 0, sent[viewer])])
        agent.wait_log(f"File transfer started: {paths[viewer]} ({3 * CHUNK} bytes)")
    for offset in (CHUNK, 2 * CHUNK):
        for viewer in (first, second):
            viewer.send_messages([viewer_chunk(name, offset, sent[viewer])])
    for viewer in (first, second):
        agent.wait_log(f"File transfer complete: {paths[viewer]} ({3 * CHUNK} bytes)")
        assert paths[viewer].read_bytes() == sent[viewer]
    assert agent.index("File transfer abandoned") is None


def test_a_viewer_that_leaves_midway_leaves_no_file(relay, start_agent):
    agent, viewer = ready_agent(relay, start_agent)
    data = random.Random(8).randbytes(4 * CHUNK)
    viewer.send_messages([viewer_chunk("left.bin", 0, data)])
    path = downloads(agent) / "left.bin"
    agent.wait_log(f"File transfer started: {path} ({len(data)} bytes)")
    viewer.close()
    agent.wait_log(abandoned(path, CHUNK, len(data), "its session ended"))
    assert not path.exists()


def test_a_stop_midway_leaves_no_file(relay, start_agent):
    agent, viewer = ready_agent(relay, start_agent)
    data = random.Random(9).randbytes(4 * CHUNK)
    viewer.send_messages([viewer_chunk("stopped.bin", 0, data)])
    path = downloads(agent) / "stopped.bin"
    agent.wait_log(f"File transfer started: {path} ({len(data)} bytes)")
    agent.send_signal(signal.SIGTERM)
    assert agent.wait_exit() == 0
    assert agent.index(abandoned(path, CHUNK, len(data), "the agent is shutting down")) is not None
    assert not path.exists()


def test_one_viewers_open_transfers_keep_no_other_viewer_out(relay, start_agent):
    agent, hoarder = ready_agent(relay, start_agent)
    total = 10 * CHUNK
    piece = bytes(total)
    hoarder.send_messages([viewer_chunk(f"held {n}.bin", 0, piece) for n in range(17)])
    agent.wait_log("Rejecting file transfer held 16.bin: 16 transfers of session "
                   f"{hoarder.session_id} are open already")
    other = watch(relay)
    other.send_messages([viewer_chunk("welcome.txt", 0, b"hello")])
    path = downloads(agent) / "welcome.txt"
    agent.wait_log(f"File transfer complete: {path} (5 bytes)")
    assert path.read_bytes() == b"hello"
    # The hoarder leaves: its transfers end at once and their files go.
    hoarder.close()
    for n in range(16):
        agent.wait_log(abandoned(downloads(agent) / f"held {n}.bin", CHUNK, total,
                                 "its session ended"))
    assert sorted(os.listdir(downloads(agent))) == ["welcome.txt"]


def viewer_chunk(name, offset, data):
    """The FileChunk of `data` at `offset`, as the viewer builds it."""
    raw_name = name.encode()
    piece = data[offset:offset + CHUNK]
    return (struct.pack("<BH", 0x0B, len(raw_name)) + raw_name +
            struct.pack("<QQI", offset, len(data), len(piece)) + piece)
