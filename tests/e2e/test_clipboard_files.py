"""The clipboard both ways between the host's X clipboard and a viewer, and a large file from a
viewer, through the whole agent and the test relay (xclip plays the host's other application)."""

import hashlib
import os
import random
import signal
import struct
import subprocess
import time

from conftest import STEP_TIMEOUT, http_url, next_of, watch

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


def test_text_from_the_viewer_is_pasted_on_the_host(relay, start_agent, x_server):
    agent, viewer = ready_agent(relay, start_agent)
    text = "sent by the viewer \u00e9"
    viewer.send_clipboard(text)
    agent.wait_log(f"Clipboard set from viewer ({len(text.encode())} chars)")
    deadline = time.monotonic() + STEP_TIMEOUT
    pasted = paste_on_host(x_server)
    while pasted != text:
        assert time.monotonic() < deadline, f"xclip pasted {pasted!r}"
        time.sleep(0.1)
        pasted = paste_on_host(x_server)
    # The monitor sees the viewer's text as a change like any other and sends it back.
    assert next_of(viewer, "clipboard")["text"] == text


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


def test_a_restarted_transfer_leaves_no_truncated_file(relay, start_agent):
    agent, viewer = ready_agent(relay, start_agent)
    name = "report.pdf"
    data = random.Random(7).randbytes(4 * CHUNK)
    viewer.send_messages([viewer_chunk(name, offset, data) for offset in (0, CHUNK)])
    path = downloads(agent) / name
    agent.wait_log(f"File transfer started: {path} ({len(data)} bytes)")
    # The viewer starts over: the restart is refused and the first attempt's file goes.
    viewer.send_messages([viewer_chunk(name, o, data) for o in range(0, len(data), CHUNK)])
    agent.wait_log(abandoned(path, 2 * CHUNK, len(data),
                             "restarted from offset 0, and the restart was refused"))
    # A whole file of another name behind it: once it is complete, the restart's chunks are in.
    viewer.send_messages([viewer_chunk("marker.txt", 0, b"done")])
    agent.wait_log("File transfer complete: " + str(downloads(agent) / "marker.txt"))
    assert sorted(os.listdir(downloads(agent))) == ["marker.txt"]
    assert agent.index("Cannot open") is None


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
