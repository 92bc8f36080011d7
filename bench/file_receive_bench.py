#!/usr/bin/python3
"""Receiving throughput of the whole agent: one file from a viewer to the disk.

    bench/file_receive_bench.py [--build DIR] [--mib N]

A viewer of tools/ sends an N MiB file (default 256) in 64 KiB FileChunk messages through the
test relay to the agent, which writes it into $HOME/Downloads/Vantrel; the time runs from the
first chunk sent to the agent's "File transfer complete" line. The reference, in the same run,
is this process writing the same bytes in the same 64 KiB pieces to a new file in the same
folder. Prints both rates in MiB/s and their ratio (agent over reference).
"""

import argparse
import json
import os
import secrets
import struct
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tools"))

from agent_process import MACHINE, start_agent  # noqa: E402
from relay import Relay  # noqa: E402
from viewer import Viewer  # noqa: E402
from xvfb import Xvfb  # noqa: E402

CHUNK = 64 << 10
BATCH = 64


def chunk(name, offset, total, data):
    raw = name.encode()
    return (struct.pack("<BH", 0x0B, len(raw)) + raw + struct.pack("<QQI", offset, total, len(data))
            + data)


def wait_complete(log_path, timeout=300):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        with open(log_path, errors="replace") as f:
            if "File transfer complete: " in f.read():
                return time.monotonic()
        time.sleep(0.005)
    with open(log_path, errors="replace") as f:
        tail = f.read()[-2000:]
    raise TimeoutError("the agent did not complete the transfer; its log ends:\n" + tail)


def through_agent(viewer, log_path, data):
    pieces = [data[o:o + CHUNK] for o in range(0, len(data), CHUNK)]
    messages = [chunk("bench.bin", i * CHUNK, len(data), p) for i, p in enumerate(pieces)]
    start = time.monotonic()
    for i in range(0, len(messages), BATCH):
        viewer.send_messages(messages[i:i + BATCH])
    sent = time.monotonic() - start
    print(json.dumps({"viewer_done_after_s": round(sent, 2)}), file=sys.stderr)
    return wait_complete(log_path) - start


def reference(folder, data):
    start = time.monotonic()
    fd = os.open(os.path.join(folder, "reference.bin"), os.O_WRONLY | os.O_CREAT | os.O_EXCL,
                 0o644)
    for o in range(0, len(data), CHUNK):
        os.write(fd, data[o:o + CHUNK])
    os.close(fd)
    return time.monotonic() - start


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build", default=os.path.join(ROOT, "build"))
    parser.add_argument("--mib", type=int, default=256)
    args = parser.parse_args()
    data = os.urandom(args.mib << 20)
    token = secrets.token_hex(16)
    xvfb = Xvfb("640x480")
    relay = Relay(token=token).start()
    try:
        with tempfile.TemporaryDirectory() as workdir:
            agent = start_agent(args.build, relay, token, xvfb.display, workdir, 10, console=True)
            folder = os.path.join(workdir, "home", "Downloads", "Vantrel")
            try:
                viewer = Viewer(relay.url, MACHINE).connect(30)
                viewer.key_exchange(30)
                agent_seconds = through_agent(viewer, os.path.join(workdir, "console.log"), data)
                reference_seconds = reference(folder, data)
                viewer.close()
            finally:
                agent.terminate()
                agent.wait(timeout=60)
    finally:
        relay.stop()
        xvfb.stop()
    mib = len(data) / (1 << 20)
    result = {"mib": args.mib, "agent_mib_per_s": round(mib / agent_seconds, 1),
              "reference_mib_per_s": round(mib / reference_seconds, 1),
              "ratio": round(reference_seconds / agent_seconds, 3)}
    print(json.dumps(result))
    return 0


if __name__ == "__main__":
    sys.exit(main())
