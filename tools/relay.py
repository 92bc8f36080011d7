#!/usr/bin/python3
"""Test relay: the service's WebSocket relay between one agent per machine and its viewers.

Endpoints
  /ws/agent?machine_id=M&token=T   the agent; refused (HTTP 401) unless T is the relay's token
  /ws/viewer?machine_id=M          a viewer of machine M; gets a new 36-character session id
  /ws/viewer?machine_id=M&session_id=S
                                   a viewer taking up session S again (after a relay restart):
                                   the agent is not asked again

Routing
  - a viewer joins: the viewer gets {"type": "session", "session_id": S}, the agent gets
    {"type": "session_request", "session_id": S}; when it leaves the agent gets
    {"type": "session_end", "session_id": S}
  - binary from a viewer: forwarded to the agent as S (36 bytes) + the frame
  - binary from the agent: the first 36 bytes name the session; the rest goes to its viewer
  - text {"type": "p2p_signal", "payload": P} from a viewer goes to the agent with
    "session_id" added; the agent's "p2p_signal" goes to the named viewer without it

Command line
    python3 tools/relay.py --token T [--host 127.0.0.1] [--port 0] [--cert C --key K]
prints one JSON line per event on stdout, the first {"event": "listening", "port": N}.

Python
    relay = Relay(token="T").start()         # in-process, on a background loop
    Relay(token="T", receive_buffer=B)       # each connection's socket receive buffer set to B
                                              # bytes (the kernel doubles it), not grown
    relay.port, relay.url                     # "ws://127.0.0.1:N" (or wss://)
    relay.wait_agent("M"); relay.send_to_agent("M", b"..." or "text")
    relay.hold_agent("M"); relay.release_agent("M")   # stop and resume reading from the agent
    relay.throttle_agent("M", bytes_per_second)       # read from the agent at most that fast
                                                      # (None: as fast as it sends)
    relay.events (list of dicts), relay.wait_event(pred), relay.stop()
"""

import argparse
import asyncio
import json
import socket
import ssl
import sys
import threading
import time
import uuid
from http import HTTPStatus
from urllib.parse import parse_qs, urlsplit

import websockets

try:
    from . import aio_thread  # type: ignore
except ImportError:  # run as a script or imported from tools/ on sys.path
    import aio_thread

SESSION_ID_SIZE = 36
MAX_MESSAGE = 64 << 20
# A throttled agent's socket is read in slices of this long at the rate, at least READ_MIN bytes.
THROTTLE_SLICE = 0.005
READ_MIN = 4096


class _Gate:
    """A connection's transport as the WebSocket layer above it sees it: reading from the
    socket pauses while that layer asks for it, while the relay holds the connection, and after
    each read for the time its bytes take at the throttle's rate. Everything else is the
    transport's own."""

    def __init__(self, transport):
        self._transport = transport
        self._paused_by = set()
        self._rate = None
        self._default_read = getattr(transport, "max_size", None)  # not on TLS transports

    def __getattr__(self, name):
        return getattr(self._transport, name)

    def pause_reading(self):
        self._pause("layer")

    def resume_reading(self):
        self._resume("layer")

    def hold(self, held):
        (self._pause if held else self._resume)("hold")

    def throttle(self, rate):
        self._rate = rate or None
        if self._default_read is None:
            pass  # a TLS transport reads as it will; the pauses alone keep to the rate
        elif self._rate:
            self._transport.max_size = max(READ_MIN, int(rate * THROTTLE_SLICE))
        else:
            self._transport.max_size = self._default_read
        if not self._rate:
            self._resume("rate")

    def took(self, size):
        if self._rate:
            self._pause("rate")
            asyncio.get_running_loop().call_later(size / self._rate, self._resume, "rate")

    def _pause(self, reason):
        self._paused_by.add(reason)
        self._transport.pause_reading()

    def _resume(self, reason):
        self._paused_by.discard(reason)
        if not self._paused_by:
            self._transport.resume_reading()


class _GatedProtocol(websockets.WebSocketServerProtocol):
    """A server connection whose reading the relay can hold and throttle beneath the WebSocket
    layer and its buffers."""

    def connection_made(self, transport):
        self.gate = _Gate(transport)
        super().connection_made(self.gate)

    def data_received(self, data):
        super().data_received(data)
        self.gate.took(len(data))


class Relay:
    def __init__(self, token, host="127.0.0.1", port=0, certfile=None, keyfile=None,
                 on_event=None, receive_buffer=None):
        self.token = token
        self.receive_buffer = receive_buffer
        self.host = host
        self.port = port
        self.tls = None
        if certfile:
            self.tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            self.tls.load_cert_chain(certfile, keyfile)
        self.events = []
        self._cond = threading.Condition()
        self._on_event = on_event
        self._agents = {}    # machine id -> websocket
        self._held = set()   # machine ids whose agent is not read from
        self._rates = {}     # machine id -> bytes per second read from the agent
        self._viewers = {}   # session id -> (machine id, websocket)
        self._server = None

    # -- life cycle -------------------------------------------------------------------------

    @property
    def url(self):
        return f"{'wss' if self.tls else 'ws'}://{self.host}:{self.port}"

    def start(self):
        aio_thread.run(self.serve())
        return self

    async def serve(self):
        self._server = await websockets.serve(
            self._handle, self.host, self.port, ssl=self.tls, max_size=MAX_MESSAGE,
            process_request=self._check_request, ping_interval=None,
            create_protocol=_GatedProtocol)
        self.port = self._server.sockets[0].getsockname()[1]
        if self.receive_buffer:
            # Set before any connection is taken: its window is made for it from the start.
            for listening in self._server.sockets:
                listening.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, self.receive_buffer)
        self._event("listening", port=self.port)
        return self

    def stop(self):
        async def close():
            for ws in self._agents.values():
                # A held agent's closing handshake would keep the server from closing.
                ws.gate.hold(False)
                ws.gate.throttle(None)
            self._server.close()
            await self._server.wait_closed()
        if self._server:
            aio_thread.run(close(), timeout=10)
            self._server = None

    # -- observation and injection ----------------------------------------------------------

    def _event(self, name, **fields):
        record = {"event": name, "time": time.monotonic(), **fields}
        with self._cond:
            self.events.append(record)
            self._cond.notify_all()
        if self._on_event:
            self._on_event(record)

    def wait_event(self, predicate, timeout=10, start=0):
        """The first event from index `start` on that satisfies the predicate."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                for record in self.events[start:]:
                    if predicate(record):
                        return record
                left = deadline - time.monotonic()
                if left <= 0:
                    raise TimeoutError(f"no matching relay event; have {self.events[-5:]}")
                self._cond.wait(left)

    def wait_agent(self, machine_id, timeout=10):
        return self.wait_event(
            lambda e: e["event"] == "agent_connected" and e["machine_id"] == machine_id, timeout)

    def send_to_agent(self, machine_id, data, timeout=10):
        """Sends one raw text (str) or binary (bytes) message to the agent; returns once it is
        written, within `timeout` seconds (an agent that reads slowly takes long for a large
        one)."""
        async def send():
            await self._agents[machine_id].send(data)
        aio_thread.run(send(), timeout=timeout)

    def hold_agent(self, machine_id):
        """Stops reading from the agent's socket, as a stalled relay would: what the agent sends
        waits in the socket and then in the agent. Holds its later connections too."""
        async def hold():
            self._held.add(machine_id)
            self._apply_flow(machine_id)
        aio_thread.run(hold(), timeout=10)

    def release_agent(self, machine_id):
        async def release():
            self._held.discard(machine_id)
            self._apply_flow(machine_id)
        aio_thread.run(release(), timeout=10)

    def throttle_agent(self, machine_id, bytes_per_second):
        """Reads from the agent's socket at most this many bytes a second (None or 0: as fast as
        it sends), as an uplink of that rate would pass them on, with little read ahead: what
        waits for the throttle waits in the socket and in the agent. Can be changed while the
        agent sends; holds for its later connections too."""
        async def throttle():
            if bytes_per_second:
                self._rates[machine_id] = bytes_per_second
            else:
                self._rates.pop(machine_id, None)
            self._apply_flow(machine_id)
        aio_thread.run(throttle(), timeout=10)

    def _apply_flow(self, machine_id):
        ws = self._agents.get(machine_id)
        if ws is not None:
            ws.gate.throttle(self._rates.get(machine_id))
            ws.gate.hold(machine_id in self._held)

    # -- connections ------------------------------------------------------------------------

    async def _check_request(self, path, headers):
        parts = urlsplit(path)
        query = parse_qs(parts.query)
        if parts.path == "/ws/agent":
            if query.get("token", [None])[0] != self.token or "machine_id" not in query:
                self._event("agent_refused")
                return HTTPStatus.UNAUTHORIZED, [], b"unauthorized\n"
            return None
        if parts.path == "/ws/viewer" and "machine_id" in query:
            return None
        return HTTPStatus.NOT_FOUND, [], b"not found\n"

    async def _handle(self, ws, path=None):
        parts = urlsplit(ws.path)
        query = {k: v[0] for k, v in parse_qs(parts.query).items()}
        if parts.path == "/ws/agent":
            await self._serve_agent(ws, query["machine_id"])
        else:
            await self._serve_viewer(ws, query["machine_id"], query.get("session_id"))

    async def _serve_agent(self, ws, machine_id):
        self._agents[machine_id] = ws
        self._apply_flow(machine_id)
        self._event("agent_connected", machine_id=machine_id)
        try:
            async for data in ws:
                if isinstance(data, bytes):
                    await self._from_agent_binary(machine_id, data)
                else:
                    await self._from_agent_text(machine_id, data)
        except websockets.ConnectionClosed:
            pass
        finally:
            if self._agents.get(machine_id) is ws:
                del self._agents[machine_id]
            self._event("agent_disconnected", machine_id=machine_id, code=ws.close_code,
                        reason=ws.close_reason)

    async def _from_agent_binary(self, machine_id, data):
        session_id = data[:SESSION_ID_SIZE].decode("latin-1")
        self._event("agent_binary", machine_id=machine_id, session_id=session_id,
                    size=len(data))
        viewer = self._viewers.get(session_id)
        if viewer and viewer[0] == machine_id:
            await _send_quietly(viewer[1], data[SESSION_ID_SIZE:])

    async def _from_agent_text(self, machine_id, text):
        self._event("agent_text", machine_id=machine_id, text=text)
        try:
            message = json.loads(text)
            session_id = message["session_id"]
        except (ValueError, KeyError, TypeError):
            return
        viewer = self._viewers.get(session_id)
        if message.get("type") == "p2p_signal" and viewer and viewer[0] == machine_id:
            await _send_quietly(viewer[1], json.dumps(
                {"type": "p2p_signal", "payload": message.get("payload")}))

    async def _serve_viewer(self, ws, machine_id, resumed_id):
        resumed = resumed_id is not None and len(resumed_id) == SESSION_ID_SIZE
        session_id = resumed_id if resumed else str(uuid.uuid4())
        agent = self._agents.get(machine_id)
        if not resumed and agent is None:
            await ws.close(4404, "machine offline")
            return
        self._viewers[session_id] = (machine_id, ws)
        self._event("viewer_joined", machine_id=machine_id, session_id=session_id,
                    resumed=resumed)
        await ws.send(json.dumps({"type": "session", "session_id": session_id}))
        if not resumed:
            await _send_quietly(agent, _compact(type="session_request", session_id=session_id))
        try:
            async for data in ws:
                agent = self._agents.get(machine_id)
                if agent is None:
                    continue
                if isinstance(data, bytes):
                    await _send_quietly(agent, session_id.encode("latin-1") + data)
                else:
                    message = json.loads(data)
                    if message.get("type") == "p2p_signal":
                        await _send_quietly(agent, _compact(
                            type="p2p_signal", session_id=session_id,
                            payload=message.get("payload")))
        except (websockets.ConnectionClosed, ValueError):
            pass
        finally:
            if self._viewers.get(session_id, (None, None))[1] is ws:
                del self._viewers[session_id]
                agent = self._agents.get(machine_id)
                if agent is not None:
                    await _send_quietly(agent, _compact(type="session_end",
                                                        session_id=session_id))
            self._event("viewer_left", machine_id=machine_id, session_id=session_id)


def _compact(**fields):
    return json.dumps(fields, separators=(",", ":"))


async def _send_quietly(ws, data):
    try:
        await ws.send(data)
    except websockets.ConnectionClosed:
        pass


def main():
    parser = argparse.ArgumentParser(description="Vantrel test relay")
    parser.add_argument("--token", required=True, help="the only auth token accepted")
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0, help="0 picks a free port")
    parser.add_argument("--cert", help="PEM certificate: serve wss://")
    parser.add_argument("--key", help="PEM private key of --cert")
    args = parser.parse_args()

    def print_event(record):
        record = {k: v for k, v in record.items() if k != "time"}
        print(json.dumps(record), flush=True)

    relay = Relay(args.token, args.host, args.port, args.cert, args.key, on_event=print_event)

    async def run():
        await relay.serve()
        await asyncio.Future()

    try:
        asyncio.run(run())
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
