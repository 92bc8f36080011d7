"""What a relay or viewer that means harm can do to the agent's memory and log: session requests
with odd ids or in great number, floods of frames that are refused, and text made to look like
log lines or to command a terminal."""

import base64
import hashlib
import json
import os
import signal
import socket
import struct
import threading
import time
import uuid

from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey

from conftest import (MACHINE, SETTLE_ID, STEP_TIMEOUT, http_url, join, ready_viewer, settle,
                      watch)
from viewer import raw_public

BURST = 5  # lines a second that one source may cause
FIRST_BURST, FIRST_WINDOW = 512, 60  # first lines of a kind of all sessions, in seconds
FIRST_LINE_BYTES = 128  # at most, with the time stamp


def allowed(began):
    """The most lines one source may have caused since `began` (a monotonic time)."""
    return BURST * (int(time.monotonic() - began) + 2)


def first_lines_allowed(began):
    """The most first lines of one kind (start, end) that sessions may have caused since
    `began`: each session's own, bounded for all sessions together."""
    return FIRST_BURST * (int(time.monotonic() - began) // FIRST_WINDOW + 2)


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS")


def under_sanitizer(pid):
    with open(f"/proc/{pid}/maps") as maps:
        mapped = maps.read()
    return any(name in mapped for name in ("libasan", "libtsan"))


def request(relay, session_id):
    relay.send_to_agent(MACHINE, json.dumps({"type": "session_request",
                                             "session_id": session_id}))


def log_bytes(agent, start):
    return sum(len(line) + 1 for line in agent.lines[start:] if line.startswith("LOG "))


def handled(relay, agent):
    """Waits until the relay thread has handled everything sent before, also a backlog that
    takes long (a sanitizer build parsing megabytes): the end of a session never had, sent
    after it, is logged. `settle` sends its end again and again and then finds an earlier
    one; once alone in its second, this one is never left out."""
    session_id = str(uuid.uuid4())
    mark = agent.mark()
    end(relay, session_id)
    agent.wait_log(f"Session ended: {session_id}", timeout=STEP_TIMEOUT, start=mark)


def test_requests_with_ids_that_can_carry_no_frame_are_ignored(relay, agent):
    start = agent.mark()
    began = time.monotonic()
    odd = ["", "a" * 35, "a" * 37, "a" * 35 + "\n", "é" + "a" * 34, "\x1b" + "a" * 35]
    for session_id in odd:
        request(relay, session_id)
    # Each batch of 40 MiB of ids passes through the reading buffers; the first batch leaves
    # them at their working size, and nothing of either batch may stay.
    sizes = []
    for batch in range(2):
        for i in range(40):
            request(relay, f"{batch}{i}".ljust(1 << 20, "b"))
        handled(relay, agent)
        sizes.append(rss_kib(agent.proc.pid))
    print(f"resident size after 40 and 80 requests with 1 MiB ids: {sizes} KiB")
    assert "EVENT approval" not in "\n".join(agent.lines[start:])
    assert agent.count("Session started", start) == 0
    warned = agent.count("Ignoring session request with an invalid id", start)
    assert 1 <= warned <= allowed(began)
    # A slow (sanitizer) build handles fewer of them a second than the limit lets through.
    assert log_bytes(agent, start) < 128 * allowed(began)
    if not under_sanitizer(agent.proc.pid):  # its quarantine keeps freed memory resident
        assert sizes[1] - sizes[0] < 16 * 1024

    # A well-formed id still gets its session.
    viewer = ready_viewer(relay, agent)
    agent.event("session_count", count=1)
    assert viewer.session_id


def quiet(relay, agent, start):
    """Waits until everything sent before is handled and a window of the rate limits has
    passed since: the next line of each kind is written."""
    settle(relay, agent, start)
    time.sleep(1.1)


def test_session_table_is_bounded(relay, agent):
    start = agent.mark()
    ids = [str(uuid.uuid4()) for _ in range(256)]
    for session_id in ids:
        request(relay, session_id)
    request(relay, str(uuid.uuid4()))
    agent.wait_log("Refusing session request", start=start)

    # A request for an id already in the table replaces its record, as before.
    quiet(relay, agent, start)
    request(relay, ids[0])
    agent.wait_log(f"Session started: {ids[0]}", start=start)
    # One session gone makes room for one more.
    relay.send_to_agent(MACHINE, json.dumps({"type": "session_end", "session_id": ids[1]}))
    agent.wait_log(f"Session ended: {ids[1]}", start=start)
    viewer = join(relay)
    agent.wait_log(f"Session started: {viewer.session_id}", start=start)
    viewer.key_exchange()
    agent.event("session_count", start=start, count=1)


def test_flood_of_refused_frames_writes_a_bounded_log(relay, agent):
    viewer = ready_viewer(relay, agent)
    sid = viewer.session_id
    start = agent.mark()
    began = time.monotonic()
    forged = bytes(12) + os.urandom(40)  # viewer nonce, tag that cannot verify
    stranger = b"f" * 36
    for _ in range(20):
        viewer.send_messages_raw([forged] * 100)
        relay.send_to_agent(MACHINE, stranger + forged)
        viewer.send_raw(bytes([0x06]) + bytes(31))
    settle(relay, agent, start)
    # 2000 undecryptable frames, 20 for an unknown id, 20 bad key exchanges.
    limit = allowed(began)
    assert agent.count(f"Dropping undecryptable message for session {sid}", start) <= limit
    assert agent.count("E2E: Decryption failed - authentication tag mismatch",
                       start) <= allowed(began)
    assert agent.count("Dropping pre-handshake plaintext for session fff", start) <= limit
    assert log_bytes(agent, start) < 16 * 1024

    # The count of what was left out follows when the session ends, or with the first relay
    # event once the window of the lines of all sessions has room for it.
    viewer.send_key(65)
    agent.event("binary", start=start, hex="054100000000")
    viewer.close()
    agent.wait_log(f"Session ended: {sid}", start=start)
    quiet(relay, agent, start)
    settle(relay, agent, agent.mark())
    left_out = [line for line in agent.logs(start) if "Left out" in line]
    counted = sum(int(line.split("Left out ")[1].split()[0]) for line in left_out)
    drops = agent.count(f"Dropping undecryptable message for session {sid}", start)
    fails = agent.count(f"E2E: Key exchange failed for session {sid}", start)
    assert drops + fails + counted >= 2020 - allowed(began)


def test_peer_text_cannot_forge_lines_or_reach_a_terminal(relay, agent):
    start = agent.mark()
    forged = "x\n[2020-01-01 00:00:00.000] [info] Session started: forged"
    relay.send_to_agent(MACHINE, json.dumps({"type": "session_end", "session_id": forged}))
    relay.send_to_agent(MACHINE, json.dumps({"type": "session_end",
                                             "session_id": "\x1b[2J\x1b]0;owned\x07"}))
    relay.send_to_agent(MACHINE, b"\x1b[31m" + b"\n" * 31 + bytes(40))
    settle(relay, agent, start)
    lines = agent.lines[start:]
    assert all(line.startswith(("LOG ", "EVENT ")) for line in lines), lines
    assert not any("\x1b" in line for line in lines)
    assert agent.count("Session ended: x\\n[2020-01-01 00:00:00.000] [info]", start) == 1
    assert agent.count("Session ended: \\x1b[2J\\x1b]0;owned\\x07", start) == 1
    assert agent.count("Dropping pre-handshake plaintext for session \\x1b[31m\\n\\n", start) == 1


def end(relay, session_id):
    relay.send_to_agent(MACHINE, json.dumps({"type": "session_end", "session_id": session_id}))


def test_ends_of_sessions_never_had_are_few_and_short_in_the_log(relay, agent):
    viewer = ready_viewer(relay, agent)
    start = agent.mark()
    began = time.monotonic()
    # Just within what the agent takes of a text message.
    size = (1 << 20) - 64
    end(relay, "z" * size)
    agent.wait_log("Session ended: " + "z" * 72 + f"... ({size} bytes)", start=start)
    for _ in range(1000):
        end(relay, str(uuid.uuid4()))
    # Those do not crowd out the end of a session the agent has.
    viewer.close()
    agent.wait_log(f"Session ended: {viewer.session_id}", timeout=5, start=start)
    settle(relay, agent, start)
    assert agent.count("Session ended: ", start) <= allowed(began) + 1
    assert log_bytes(agent, start) < 8 * 1024
    left_out = [line for line in agent.lines[start:] if "Left out" in line]
    counted = sum(int(line.split("Left out ")[1].split()[0]) for line in left_out)
    assert counted + agent.count("Session ended: ", start) >= 1002


def test_refusals_are_bounded_and_the_newest_are_kept(relay, driver_factory):
    agent = driver_factory("--approval", "no")
    assert agent.connect(f"http://127.0.0.1:{relay.port}")["ok"]
    relay.wait_agent(MACHINE)
    start = agent.mark()
    began = time.monotonic()
    ids = [f"{i:036d}" for i in range(300)]
    for session_id in ids:
        request(relay, session_id)
    settle(relay, agent, start)
    assert agent.count("denied by user", start) <= allowed(began)
    mark = agent.mark()
    for session_id in (ids[0], ids[-1]):
        relay.send_to_agent(MACHINE, session_id.encode() + bytes([0x06]) + bytes(32))
    settle(relay, agent, mark)
    assert agent.count(f"ignoring key exchange for denied session {ids[-1]}", mark) == 1
    assert agent.count(f"ignoring key exchange for denied session {ids[0]}", mark) == 0


# -- the agent program and its log file ----------------------------------------------------------


def test_agent_log_stays_small_and_true_under_a_flood(relay, painter, start_agent):
    agent = start_agent(http_url(relay))
    viewer = watch(relay)
    agent.wait_log("E2E: Key exchange complete")
    began = time.monotonic()
    forged = bytes(12) + os.urandom(40)
    for _ in range(40):
        viewer.send_messages_raw([forged] * 250)
    relay.send_to_agent(MACHINE, json.dumps(
        {"type": "session_end",
         "session_id": "y\n[2020-01-01 00:00:00.000] [info] forged\x1b[0m"}))
    relay.send_to_agent(MACHINE, json.dumps({"type": "session_end", "session_id": SETTLE_ID}))
    agent.wait_log("Session ended: " + SETTLE_ID)
    # The file is complete once the agent has ended.
    agent.send_signal(signal.SIGTERM)
    assert agent.wait_exit() == 0
    text = agent.log_file()
    size = len(text.encode())
    print(f"agent.log: {size} bytes in all, after 10000 refused frames")
    assert size < 24 * 1024
    assert text.count("Dropping undecryptable message") <= allowed(began)
    assert "Left out" in text
    assert "\x1b" not in text
    assert not [line for line in text.splitlines() if line.startswith("[2020-01-01")]
    assert "Session ended: y\\n[2020-01-01 00:00:00.000] [info] forged\\x1b[0m" in text



def test_agent_output_stays_small_under_repeated_requests_and_text(relay, painter,
                                                                     start_agent):
    agent = start_agent(http_url(relay))
    viewer = watch(relay)
    agent.wait_log("E2E: Key exchange complete")
    start = agent.mark()
    began = time.monotonic()
    viewer.send_messages_raw([bytes([0x06]) + viewer.public_key] * 2000)
    again = str(uuid.uuid4())
    for _ in range(500):
        request(relay, again)
    for _ in range(500):
        session_id = str(uuid.uuid4())
        request(relay, session_id)
        end(relay, session_id)
    for _ in range(10):
        relay.send_to_agent(MACHINE, '{"type": "' + "x" * (1 << 20))
    settle(relay, agent, start, timeout=STEP_TIMEOUT)
    agent.send_signal(signal.SIGTERM)
    assert agent.wait_exit() == 0

    console = sum(len(line) + 1 for line in agent.lines[start:])
    log = agent.log_file()
    print(f"after 2000 key exchanges, 1500 requests, 500 ends and 10 MiB of malformed text: "
          f"{console} bytes on the console, agent.log {len(log.encode())} bytes in all")
    for text in ("E2E: Key exchange complete", "E2E: Shared key derived successfully",
                 "E2E: Generated X25519 keypair", "Text message: ", "text message of"):
        assert agent.count(text, start) <= allowed(began), text
    # Each new id's start and end are its first lines of their kinds; `again`'s repeats are
    # cut.
    started = agent.count("Session started: ", start)
    assert started <= first_lines_allowed(began) + allowed(began)
    assert agent.count(f"Session started: {again}", start) <= allowed(began)
    ended = agent.count("Session ended: ", start) - agent.count(SETTLE_ID, start)
    assert ended <= first_lines_allowed(began)
    assert max(len(line) for line in agent.lines[start:]) < 1024
    # What the other kinds write, and the first lines of the new ids.
    first_bytes = (started + ended) * FIRST_LINE_BYTES
    assert console < 48 * 1024 + first_bytes
    assert len(log.encode()) < 32 * 1024 + first_bytes
    assert "Left out" in log

# -- a relay of the test's own that stops reading ------------------------------------------------


def ws_frame(opcode, payload):
    """One unmasked frame, as a server sends it."""
    size = len(payload)
    if size < 126:
        head = bytes([0x80 | opcode, size])
    elif size < 1 << 16:
        head = bytes([0x80 | opcode, 126]) + struct.pack(">H", size)
    else:
        head = bytes([0x80 | opcode, 127]) + struct.pack(">Q", size)
    return head + payload


class StalledRelay:
    """Answers the agent's opening handshake, then sends what it is given and reads nothing
    until `read_all`: what the agent sends piles up in its socket and then in its queue."""

    ACCEPT_KEY = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"

    def __init__(self):
        self._listener = socket.socket()
        # Small, so that little of what the agent sends hides in this end's buffers.
        self._listener.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        self._listener.bind(("127.0.0.1", 0))
        self._listener.listen(1)
        self._listener.settimeout(30)
        self.port = self._listener.getsockname()[1]
        self._conn = None
        self._failure = None
        self._accepted = threading.Event()
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        try:
            conn, _ = self._listener.accept()
            conn.settimeout(30)
            request = b""
            while b"\r\n\r\n" not in request:
                chunk = conn.recv(4096)
                if not chunk:
                    raise ConnectionError("the agent left during its handshake")
                request += chunk
            key = next(line.split(b":", 1)[1].strip() for line in request.split(b"\r\n")
                       if line.lower().startswith(b"sec-websocket-key:"))
            accept = base64.b64encode(hashlib.sha1(key + self.ACCEPT_KEY).digest())
            conn.sendall(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                         b"Connection: Upgrade\r\nSec-WebSocket-Accept: " + accept + b"\r\n\r\n")
            self._conn = conn
        except Exception as error:  # reported by the next call that needs the connection
            self._failure = error
        self._accepted.set()

    def _connection(self):
        if not self._accepted.wait(30) or self._conn is None:
            raise TimeoutError(f"the agent did not open its connection: {self._failure}")
        return self._conn

    def send(self, data):
        self._connection().sendall(data)

    def send_text(self, text):
        self.send(ws_frame(1, text.encode()))

    def read_all(self, quiet=2.0):
        """The payload sizes of the frames the agent sent, read until it has sent nothing for
        `quiet` seconds."""
        conn = self._connection()
        conn.settimeout(quiet)
        data = bytearray()
        try:
            while True:
                chunk = conn.recv(1 << 20)
                if not chunk:
                    break
                data += chunk
        except socket.timeout:
            pass
        sizes = []
        at = 0
        while at + 2 <= len(data):
            size = data[at + 1] & 0x7F
            at += 2
            if size == 126:
                size = struct.unpack(">H", data[at:at + 2])[0]
                at += 2
            elif size == 127:
                size = struct.unpack(">Q", data[at:at + 8])[0]
                at += 8
            at += 4 + size  # the mask, then the payload
            if at > len(data):
                break
            sizes.append(size)
        return sizes

    def close(self):
        if self._conn is not None:
            self._conn.close()
        self._listener.close()


REPLY_SIZE = 36 + 1 + 32


def test_repeated_key_exchanges_to_a_relay_that_reads_nothing(driver_factory):
    stalled = StalledRelay()
    try:
        agent = driver_factory("--approval", "yes")
        assert agent.connect(f"http://127.0.0.1:{stalled.port}")["ok"]
        sid = str(uuid.uuid4())
        exchange = ws_frame(2, sid.encode() + bytes([0x06]) +
                            raw_public(X25519PrivateKey.generate()))
        stalled.send_text(json.dumps({"type": "session_request", "session_id": sid}))
        stalled.send(exchange)
        agent.wait_log(f"E2E: Key exchange complete for session {sid}")
        # Frames of 1 MiB fill the socket and the queue behind it, as a relay that stops
        # reading during a stream would.
        start = agent.mark()
        agent.cmd("stream 1 1048576")
        agent.wait_log("WebSocket send queue full", timeout=60, start=start)
        agent.cmd("stream 0 0")
        agent.event("stream", start=start, running=False)

        # Two rounds: the first leaves the buffers that take in the flood at their working
        # size, and nothing of the second may stay.
        repeats = 30000
        resident = []
        start = agent.mark()
        began = time.monotonic()
        for _ in range(2):
            mark = agent.mark()
            stalled.send(exchange * repeats)
            stalled.send_text(json.dumps({"type": "session_end", "session_id": SETTLE_ID}))
            agent.wait_log("Session ended: " + SETTLE_ID, timeout=300, start=mark)
            resident.append(rss_kib(agent.proc.pid))
        written = log_bytes(agent, start)
        print(f"2 x {repeats} key exchanges in {time.monotonic() - began:.1f} s: resident size "
              f"{resident} KiB, {written} bytes of log")
        assert agent.count(f"E2E: Key exchange complete for session {sid}",
                           start) <= allowed(began)
        assert agent.count("E2E: Shared key derived successfully", start) <= allowed(began)
        assert written < 16 * 1024
        if not under_sanitizer(agent.proc.pid):
            assert resident[1] - resident[0] < 2 * 1024

        # The reply to the first exchange went out before the stall; of the others the newest
        # still goes out, once.
        replies = stalled.read_all().count(REPLY_SIZE)
        assert replies == 2, f"{replies} key-exchange replies"
    finally:
        stalled.close()
