#!/usr/bin/python3
"""Test viewer: joins a machine through the relay, agrees a session key with the agent, sends
every viewer-to-agent message type sealed end to end, and opens and decodes what the agent
sends.

Wire format (viewer side)
  - key exchange: 0x06 + the viewer's raw X25519 public key; the agent answers the same way
  - key: HKDF-SHA256(shared secret, salt "vantrel-e2e-hkdf1", info "AES-256-GCM"), 32 bytes
  - sealed message: nonce (4-byte prefix, 00 00 00 00 for the viewer, then its 64-bit
    little-endian counter), AES-256-GCM ciphertext, 16-byte tag; the agent's nonces are
    taken as they stand

Command line
    python3 tools/viewer.py --relay ws://127.0.0.1:N --machine-id M [--cafile CA]
        [--count N] [--duration S] [--video-out FILE] [--png FILE] [--latest FILE]
        [--status] [--quiet]
prints one JSON line per message received from the agent (type and fields; payload sizes,
not payloads; --quiet leaves them out), can write the H.264 of every video frame to FILE, and
with --png decodes the video (PyAV) and saves the first picture as a PNG file, printing
{"event": "png", "path": FILE}. --latest decodes the video and keeps FILE replaced with the
newest picture: at once for the first (printing {"event": "latest", "path": FILE}), then at
most once a second, each time written to a temporary file beside it and renamed over it, so
a reader never sees half a picture. --status prints one line a second:
    status: video 30.0 fps, 2104 kbit/s, key frames 1.7 %; audio 100.0 frames/s;
        host cpu 12.50 %, memory 2048 of 16384 MiB, 412 processes
(one line): video frames and kbit/s of their H.264 over the last second, the share of key
frames among all video frames so far, PCM and Opus audio frames over the last second, and
the agent's last SystemStats ("host: no statistics yet" before the first).

Python
    v = Viewer("ws://127.0.0.1:N", "M").connect()
    v.key_exchange()                       # returns the agent's public key
    v.send_key(65, flags=0); v.send_mouse(x, y, button, action, wheel)
    v.send_clipboard("text"); v.send_file_chunk(name, offset, total, data)
    v.send_bitrate(8000); v.send_encode_mode(1); v.send_audio_codec(1)
    v.send_messages([plaintext, ...])      # sealed and sent back to back
    v.send_messages_raw([frame, ...])      # raw frames sent back to back
    msg = v.recv_message()                 # decoded dict, e.g. {"type": "video_frame", ...}
    v.send_p2p_signal(payload_text); v.recv_text(); v.close()
    v.send_p2p_signals([text, ...])        # signalling payloads sent back to back

    link = PeerLink(v)                     # a WebRTC peer of the viewer (python3-aiortc);
                                           # label="…" names its data channel
    link.offer()                           # offers with a data channel, through "p2p_signal"
    link.next_signal()                     # the agent's next signalling payload (text)
    link.connect(answer, candidates)       # takes the agent's answer and candidates
    link.opened.wait(t); link.close_channel(); link.close()
    link.open_channels(["a", "b"])         # more channels on the connected link; waits
                                           # until they are open
"""

import argparse
import asyncio
import json
import os
import queue
import signal
import ssl
import struct
import sys
import tempfile
import threading
import time

import websockets
from cryptography.exceptions import InvalidTag
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

try:
    from . import aio_thread  # type: ignore
except ImportError:
    import aio_thread

KEY_EXCHANGE = 0x06
HKDF_SALT = b"vantrel-e2e-hkdf1"
HKDF_INFO = b"AES-256-GCM"
VIEWER_PREFIX = b"\x00\x00\x00\x00"
AGENT_PREFIX = b"\x00\x00\x00\x01"

# Viewer-to-agent message types.
MOUSE_EVENT, KEY_EVENT, CLIPBOARD, FILE_CHUNK = 0x04, 0x05, 0x0A, 0x0B
BITRATE_REQUEST, ENCODE_MODE_REQUEST, AUDIO_CODEC_REQUEST = 0x0E, 0x10, 0x11


def raw_public(private_key):
    return private_key.public_key().public_bytes(serialization.Encoding.Raw,
                                                 serialization.PublicFormat.Raw)


def derive_key(private_key, agent_public):
    secret = private_key.exchange(X25519PublicKey.from_public_bytes(agent_public))
    return HKDF(hashes.SHA256(), 32, HKDF_SALT, HKDF_INFO).derive(secret)


def decode_agent_message(data):
    """Decodes one opened agent-to-viewer message into a dict (payloads as bytes)."""
    kind = data[0] if data else None
    if kind == 0x01 and len(data) >= 14:
        ts, key, width, height = struct.unpack_from("<QBHH", data, 1)
        return {"type": "video_frame", "timestamp_us": ts, "keyframe": bool(key),
                "width": width, "height": height, "data": data[14:]}
    if kind == 0x02 and len(data) >= 7:
        rate, channels = struct.unpack_from("<IH", data, 1)
        return {"type": "audio_frame", "sample_rate": rate, "channels": channels,
                "pcm": data[7:]}
    if kind == 0x12 and len(data) >= 7:
        rate, channels = struct.unpack_from("<IH", data, 1)
        return {"type": "opus_frame", "sample_rate": rate, "channels": channels,
                "packet": data[7:]}
    if kind == 0x03 and len(data) >= 11:
        visible, has_shape, x, y = struct.unpack_from("<BBii", data, 1)
        out = {"type": "cursor_update", "visible": bool(visible), "has_shape": bool(has_shape),
               "x": x, "y": y}
        if has_shape and len(data) >= 31:
            w, h, hx, hy, n = struct.unpack_from("<IIiiI", data, 11)
            out.update(width=w, height=h, hotspot_x=hx, hotspot_y=hy, pixels=data[31:31 + n])
        return out
    if kind == 0x0F and len(data) >= 25:
        cpu, used, total, procs = struct.unpack_from("<IQQI", data, 1)
        return {"type": "system_stats", "cpu_percent": cpu / 100.0, "mem_used_mb": used,
                "mem_total_mb": total, "process_count": procs}
    if kind == 0x0A and len(data) >= 5:
        (length,) = struct.unpack_from("<I", data, 1)
        return {"type": "clipboard", "text": data[5:5 + length].decode("utf-8", "replace")}
    if kind == 0x09:
        return {"type": "heartbeat"}
    return {"type": "unknown", "code": kind, "data": data}


class Viewer:
    def __init__(self, relay_url, machine_id, session_id=None, cafile=None):
        self.machine_id = machine_id
        self.url = f"{relay_url}/ws/viewer?machine_id={machine_id}"
        if session_id:
            self.url += f"&session_id={session_id}"
        self.ssl = None
        if relay_url.startswith("wss://"):
            self.ssl = ssl.create_default_context(cafile=cafile)
        self.session_id = session_id
        self.private_key = X25519PrivateKey.generate()
        self.public_key = raw_public(self.private_key)
        self.agent_public_key = None
        self.key = None
        self.send_counter = 0
        self.received_nonces = []
        self.closed = None  # (code, reason) once the relay closed the connection
        self._ws = None
        self._binary = queue.Queue()
        self._text = queue.Queue()

    # -- connection -------------------------------------------------------------------------

    def connect(self, timeout=10):
        aio_thread.run(self._connect(), timeout)
        hello = self.recv_text(timeout)
        self.session_id = hello["session_id"]
        return self

    async def _connect(self):
        self._ws = await websockets.connect(self.url, ssl=self.ssl, max_size=64 << 20,
                                            ping_interval=None)
        asyncio.get_running_loop().create_task(self._reader())

    async def _reader(self):
        try:
            async for data in self._ws:
                if isinstance(data, bytes):
                    self._binary.put((time.monotonic(), data))
                else:
                    self._text.put(data)
        except websockets.ConnectionClosed:
            pass
        self.closed = (self._ws.close_code, self._ws.close_reason)

    def close(self):
        if self._ws is not None:
            aio_thread.run(self._ws.close(), timeout=10)

    def resume(self, relay_url, timeout=10):
        """Joins again (after a relay restart) under the same session id and key."""
        self.url = (f"{relay_url}/ws/viewer?machine_id={self.machine_id}"
                    f"&session_id={self.session_id}")
        self._binary, self._text, self.closed = queue.Queue(), queue.Queue(), None
        aio_thread.run(self._connect(), timeout)
        self.recv_text(timeout)
        return self

    # -- raw frames -------------------------------------------------------------------------

    def send_raw(self, data):
        """One binary frame as it stands (the relay puts the session id in front)."""
        aio_thread.run(self._ws.send(bytes(data)), timeout=10)

    def send_text(self, text):
        aio_thread.run(self._ws.send(text), timeout=10)

    def recv_raw(self, timeout=10):
        return self.recv_raw_timed(timeout)[1]

    def recv_raw_timed(self, timeout=10):
        """The next binary frame and when it arrived (time.monotonic())."""
        try:
            return self._binary.get(timeout=timeout)
        except queue.Empty:
            raise TimeoutError("no binary frame from the agent") from None

    def recv_text(self, timeout=10):
        try:
            return json.loads(self._text.get(timeout=timeout))
        except queue.Empty:
            raise TimeoutError("no text message from the relay") from None

    def pending_raw(self):
        return self._binary.qsize()

    # -- key exchange and sealing -----------------------------------------------------------

    def key_exchange(self, timeout=10, private_key=None):
        """Sends the public key (a new pair when given) and waits for the agent's answer."""
        if private_key is not None:
            self.private_key = private_key
            self.public_key = raw_public(private_key)
        self.send_raw(bytes([KEY_EXCHANGE]) + self.public_key)
        reply = self.recv_raw(timeout)
        if len(reply) != 33 or reply[0] != KEY_EXCHANGE:
            raise ValueError(f"not a key exchange reply: {reply[:8].hex()} ({len(reply)} bytes)")
        self.agent_public_key = reply[1:]
        key = derive_key(self.private_key, self.agent_public_key)
        if key != self.key:
            self.send_counter = 0
        self.key = key
        return self.agent_public_key

    def seal(self, plaintext, counter=None, prefix=VIEWER_PREFIX):
        if counter is None:
            counter = self.send_counter
            self.send_counter += 1
        nonce = prefix + struct.pack("<Q", counter)
        return nonce + AESGCM(self.key).encrypt(nonce, bytes(plaintext), None)

    def open(self, sealed):
        """The plaintext of one agent message, or None when it does not authenticate."""
        if len(sealed) < 28:
            return None
        nonce = sealed[:12]
        try:
            plaintext = AESGCM(self.key).decrypt(nonce, sealed[12:], None)
        except InvalidTag:
            return None
        self.received_nonces.append(nonce)
        return plaintext

    def send_message(self, plaintext, counter=None):
        sealed = self.seal(plaintext, counter)
        self.send_raw(sealed)
        return sealed

    def send_messages(self, plaintexts):
        """Seals several messages and sends them back to back, without waiting in between."""
        sealed = [self.seal(p) for p in plaintexts]

        async def send():
            for frame in sealed:
                await self._ws.send(frame)
        aio_thread.run(send(), timeout=10)
        return sealed

    def send_messages_raw(self, frames):
        """Sends binary frames as they stand, back to back."""
        async def send():
            for frame in frames:
                await self._ws.send(bytes(frame))
        aio_thread.run(send(), timeout=30)

    def recv_plain(self, timeout=10):
        sealed = self.recv_raw(timeout)
        plaintext = self.open(sealed)
        if plaintext is None:
            raise ValueError("agent message did not authenticate")
        return plaintext

    def recv_message(self, timeout=10):
        return decode_agent_message(self.recv_plain(timeout))

    def recv_message_timed(self, timeout=10):
        """The next agent message and when its frame arrived (time.monotonic())."""
        arrived, sealed = self.recv_raw_timed(timeout)
        plaintext = self.open(sealed)
        if plaintext is None:
            raise ValueError("agent message did not authenticate")
        return arrived, decode_agent_message(plaintext)

    # -- viewer-to-agent messages -----------------------------------------------------------

    def send_mouse(self, x, y, button=0, action=0, wheel_delta=0):
        return self.send_message(struct.pack("<BHHBBh", MOUSE_EVENT, x, y, button, action,
                                             wheel_delta))

    def send_key(self, vk, key_aux=0, flags=0):
        return self.send_message(struct.pack("<BHHB", KEY_EVENT, vk, key_aux, flags))

    def send_clipboard(self, text):
        data = text.encode("utf-8")
        return self.send_message(struct.pack("<BI", CLIPBOARD, len(data)) + data)

    def send_file_chunk(self, name, offset, total_size, data):
        raw_name = name.encode("utf-8")
        return self.send_message(
            struct.pack("<BH", FILE_CHUNK, len(raw_name)) + raw_name +
            struct.pack("<QQI", offset, total_size, len(data)) + bytes(data))

    def send_bitrate(self, kbps):
        return self.send_message(struct.pack("<BI", BITRATE_REQUEST, kbps))

    def send_encode_mode(self, mode):
        return self.send_message(struct.pack("<BB", ENCODE_MODE_REQUEST, mode))

    def send_audio_codec(self, codec):
        return self.send_message(struct.pack("<BB", AUDIO_CODEC_REQUEST, codec))

    def send_p2p_signal(self, payload):
        self.send_text(json.dumps({"type": "p2p_signal", "payload": payload}))

    def send_p2p_signals(self, payloads):
        """Several signalling payloads, back to back."""
        texts = [json.dumps({"type": "p2p_signal", "payload": p}) for p in payloads]

        async def send():
            for text in texts:
                await self._ws.send(text)
        aio_thread.run(send(), timeout=60)


class PeerLink:
    """The viewer's side of a peer-to-peer link over python3-aiortc: the viewer offers with a
    data channel (no STUN server: host candidates only) and trades signalling with the agent
    through the relay's "p2p_signal" messages. Runs on the shared background loop."""

    def __init__(self, viewer, label="vantrel-p2p"):
        self.viewer = viewer
        self.label = label
        self.opened = threading.Event()
        self.closed = threading.Event()
        self._pc = None
        self._channel = None

    def offer(self, timeout=30):
        """Sends the offer; returns its payload text."""
        return aio_thread.run(self._offer(), timeout)

    async def _offer(self):
        from aiortc import RTCConfiguration, RTCPeerConnection
        self._pc = RTCPeerConnection(RTCConfiguration(iceServers=[]))
        self._channel = self._pc.createDataChannel(self.label)
        self._channel.on("open", self.opened.set)
        self._channel.on("close", self.closed.set)
        await self._pc.setLocalDescription(await self._pc.createOffer())
        payload = json.dumps({"type": "offer", "sdp": self._pc.localDescription.sdp})
        await self.viewer._ws.send(json.dumps({"type": "p2p_signal", "payload": payload}))
        return payload

    def next_signal(self, timeout=10):
        """The payload text of the agent's next "p2p_signal"."""
        message = self.viewer.recv_text(timeout)
        if message.get("type") != "p2p_signal":
            raise ValueError(f"not a p2p_signal: {message}")
        return message["payload"]

    def connect(self, answer, candidates, timeout=30):
        """Takes the agent's answer and candidate objects (dicts); the candidates go in
        first, so the connectivity checks start with them."""
        aio_thread.run(self._connect(answer, candidates), timeout)

    async def _connect(self, answer, candidates):
        from aiortc import RTCSessionDescription
        from aiortc.sdp import candidate_from_sdp
        for offered in candidates:
            candidate = candidate_from_sdp(offered["candidate"].split(":", 1)[1])
            candidate.sdpMid = offered["sdpMid"]
            await self._pc.addIceCandidate(candidate)
        await self._pc.setRemoteDescription(RTCSessionDescription(answer["sdp"], answer["type"]))

    def send(self, data, timeout=10):
        async def send():
            self._channel.send(data)
        aio_thread.run(send(), timeout)

    def open_channels(self, labels, timeout=30):
        """Opens one more data channel per label on the connected link; returns once each
        is open."""
        async def open_all():
            opened = []
            for label in labels:
                channel = self._pc.createDataChannel(label)
                event = asyncio.Event()
                channel.on("open", event.set)
                opened.append(event)
            for event in opened:
                await event.wait()
        aio_thread.run(open_all(), timeout)

    def close_channel(self, timeout=10):
        async def close():
            self._channel.close()
        aio_thread.run(close(), timeout)

    def close(self, timeout=30):
        if self._pc is not None:
            aio_thread.run(self._pc.close(), timeout)


def png_bytes(rgb, level=6):
    """An RGB picture (height x width x 3 bytes, numpy) as the bytes of a PNG file."""
    import zlib
    height, width, _ = rgb.shape
    rows = b"".join(b"\x00" + rgb[y].tobytes() for y in range(height))

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    header = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
            chunk(b"IDAT", zlib.compress(rows, level)) + chunk(b"IEND", b""))


def write_png(path, rgb, level=6):
    """Writes an RGB picture (height x width x 3 bytes, numpy) as a PNG file."""
    with open(path, "wb") as f:
        f.write(png_bytes(rgb, level))


class FirstPicture:
    """Decodes the video until the first picture and saves it as a PNG file."""

    def __init__(self, path):
        import av
        self.av = av
        self.path = path
        self.decoder = av.CodecContext.create("h264", "r")
        self.saved = False

    def feed(self, data):
        if self.saved:
            return
        for picture in self.decoder.decode(self.av.Packet(data)):
            write_png(self.path, picture.to_ndarray(format="rgb24"))
            self.saved = True
            print(json.dumps({"event": "png", "path": self.path}), flush=True)
            return


class LatestPicture:
    """Decodes every video frame and keeps a PNG file replaced with the newest picture: at once
    for the first, then at most once per `interval` seconds. Each picture is written to a
    temporary file in the same folder and renamed over the file, so that the file always holds
    a whole picture."""

    def __init__(self, path, interval=1.0):
        import av
        self.av = av
        self.path = os.path.abspath(path)
        self.interval = interval
        self.decoder = av.CodecContext.create("h264", "r")
        self.newest = None  # the newest decoded picture not yet saved
        self.saved_at = None
        # The temporary file is made readable by its owner only; the picture gets the
        # permissions that a file made in the usual way would have.
        mask = os.umask(0o022)
        os.umask(mask)
        self.mode = 0o666 & ~mask

    def feed(self, data):
        try:
            for picture in self.decoder.decode(self.av.Packet(data)):
                self.newest = picture
        except self.av.FFmpegError:
            # A unit the decoder cannot use (one that refers to a picture it never saw) costs
            # that unit only; the next key frame sets it right.
            return
        self.save_if_due()

    def due_in(self, now):
        """Seconds until the newest picture is to be saved, or None when none waits."""
        if self.newest is None:
            return None
        return 0.0 if self.saved_at is None else self.saved_at + self.interval - now

    def save_if_due(self, now=None):
        now = time.monotonic() if now is None else now
        due = self.due_in(now)
        if due is None or due > 0:
            return
        first = self.saved_at is None
        self.saved_at = now
        rgb = self.newest.to_ndarray(format="rgb24")
        self.newest = None
        # Fast compression: the picture is replaced every second. Made before the temporary
        # file exists, so that the file stands only for the moment of its write.
        data = png_bytes(rgb, level=1)
        folder, name = os.path.split(self.path)
        handle, temporary = tempfile.mkstemp(prefix=f".{name}.", suffix=".tmp", dir=folder)
        try:
            os.fchmod(handle, self.mode)
            with os.fdopen(handle, "wb") as f:
                f.write(data)
            os.replace(temporary, self.path)
        except BaseException:
            os.unlink(temporary)
            raise
        if first:
            print(json.dumps({"event": "latest", "path": self.path}), flush=True)


class StreamStatus:
    """Counts what the agent sends and sums it up in one line per interval: video frames per
    second, the video's kbit/s, the share of key frames so far, audio frames per second (PCM
    and Opus), and the agent's last SystemStats."""

    def __init__(self, now=None):
        self.started = time.monotonic() if now is None else now
        self.video_frames = self.video_bytes = self.audio_frames = 0
        self.all_video_frames = self.all_key_frames = 0
        self.stats = None

    def count(self, message):
        kind = message["type"]
        if kind == "video_frame":
            self.video_frames += 1
            self.video_bytes += len(message["data"])
            self.all_video_frames += 1
            self.all_key_frames += message["keyframe"]
        elif kind in ("audio_frame", "opus_frame"):
            self.audio_frames += 1
        elif kind == "system_stats":
            self.stats = message

    def line(self, now=None):
        """The line for the time since the previous one; starts the next interval."""
        now = time.monotonic() if now is None else now
        seconds = max(now - self.started, 1e-6)
        key_share = 100.0 * self.all_key_frames / max(self.all_video_frames, 1)
        text = (f"status: video {self.video_frames / seconds:.1f} fps, "
                f"{self.video_bytes * 8 / 1000 / seconds:.0f} kbit/s, "
                f"key frames {key_share:.1f} %; "
                f"audio {self.audio_frames / seconds:.1f} frames/s; ")
        if self.stats is None:
            text += "host: no statistics yet"
        else:
            s = self.stats
            text += (f"host cpu {s['cpu_percent']:.2f} %, memory {s['mem_used_mb']} of "
                     f"{s['mem_total_mb']} MiB, {s['process_count']} processes")
        self.started = now
        self.video_frames = self.video_bytes = self.audio_frames = 0
        return text


def main():
    parser = argparse.ArgumentParser(description="Vantrel test viewer")
    parser.add_argument("--relay", required=True, help="ws://host:port or wss://host:port")
    parser.add_argument("--machine-id", required=True)
    parser.add_argument("--cafile", help="CA certificate for wss://")
    parser.add_argument("--count", type=int, default=0, help="stop after N messages")
    parser.add_argument("--duration", type=float, default=0, help="stop after S seconds")
    parser.add_argument("--video-out", help="append every video frame's H.264 to this file")
    parser.add_argument("--png", help="save the first decoded picture to this PNG file")
    parser.add_argument("--latest", help="keep this PNG file replaced with the newest picture, "
                        "once a second")
    parser.add_argument("--status", action="store_true",
                        help="print a status line once a second")
    parser.add_argument("--quiet", action="store_true", help="print no line per message")
    args = parser.parse_args()
    # A stop ends the program through its clean-up, which takes a picture's temporary file away.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(128 + signal.SIGTERM))

    viewer = Viewer(args.relay, args.machine_id, cafile=args.cafile).connect()
    print(json.dumps({"event": "joined", "session_id": viewer.session_id}), flush=True)
    viewer.key_exchange(timeout=60)
    print(json.dumps({"event": "ready"}), flush=True)
    video = open(args.video_out, "ab") if args.video_out else None
    first_picture = FirstPicture(args.png) if args.png else None
    latest = LatestPicture(args.latest) if args.latest else None
    status = StreamStatus() if args.status else None
    next_status = time.monotonic() + 1.0
    deadline = time.monotonic() + args.duration if args.duration else None
    silent_until = time.monotonic() + 3600
    received = 0
    try:
        while not args.count or received < args.count:
            now = time.monotonic()
            if status and now >= next_status:
                print(status.line(now), flush=True)
                next_status += 1.0
                if next_status <= now:
                    # Behind by a whole second (a slow picture save): a second from now,
                    # rather than two lines at once.
                    next_status = now + 1.0
            if latest:
                latest.save_if_due(now)
            left = min(deadline, silent_until) - now if deadline else silent_until - now
            if left <= 0:
                break
            wait = min(left, next_status - now) if status else left
            if latest and latest.due_in(now) is not None:
                wait = min(wait, latest.due_in(now))
            try:
                message = viewer.recv_message(timeout=max(wait, 0.001))
            except TimeoutError:
                continue
            silent_until = time.monotonic() + 3600
            received += 1
            if status:
                status.count(message)
            if message["type"] == "video_frame":
                if video:
                    video.write(message["data"])
                if first_picture:
                    first_picture.feed(message["data"])
                if latest:
                    latest.feed(message["data"])
            if args.quiet:
                continue
            shown = {k: (len(v) if isinstance(v, bytes) else v) for k, v in message.items()}
            print(json.dumps(shown), flush=True)
    finally:
        if video:
            video.close()
        viewer.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
