#!/usr/bin/python3
"""Test REST service: the three POST endpoints the setup wizard uses, over http:// or https://.

Endpoints (the service's own behaviour, unless an answer is scripted for the path)
  /api/auth/register      {"email", "password", "username"} -> 200 {"status": "created"};
                          409 {"error": "username taken"} for a known user name
  /api/auth/login         {"password", "username"} -> 200 {"token": T} for a registered user
                          (or one given as `users`), else 401 {"error": "invalid credentials"}
  /api/machines/register  {"machine_name", "os_info"} with "Authorization: Bearer T" for a
                          token it handed out -> 200 {"machine_id": M}, else 401
  anything else           404

Scripted answers replace that behaviour for one path, for every request or only the next few:
    service.answer(path, status=200, body=b"" or str or dict, headers={...}, times=None,
                   reset_after_headers=False, gzip=False)
  - `body` given as a dict is sent as JSON; `headers` are added (e.g. {"Location": url} for a
    redirect);
  - `reset_after_headers`: the status line and headers (announcing the whole body) and the
    first half of the body go out, then the connection is reset (RST);
  - `gzip`: the body is sent compressed with "Content-Encoding: gzip".

Every request is recorded: service.requests is a list of dicts with "method", "path" (as
sent; answered as if a leading "//" were one slash),
"headers" (a dict, names in lower case), "body" (bytes) and "json" (the parsed body or None);
service.wait_requests(n) waits until at least n have arrived.

Command line
    python3 tools/setup_service.py [--host 127.0.0.1] [--port 0] [--cert C --key K]
prints {"event": "listening", "url": U}, then one JSON line per request.

Python
    service = SetupService(host="127.0.0.1", certfile=None, keyfile=None,
                           users={"name": "password"}).start()
    service.url                                # "http://127.0.0.1:N" (or https://)
    service.stop()
"""

import argparse
import gzip as gzip_module
import json
import socket
import ssl
import struct
import sys
import threading
import time
import uuid
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


class _Answer:
    def __init__(self, status, body, headers, times, reset_after_headers, gzip):
        if isinstance(body, (dict, list)):
            body = json.dumps(body).encode()
        elif isinstance(body, str):
            body = body.encode()
        self.status = status
        self.body = body
        self.headers = dict(headers or {})
        self.times = times
        self.reset_after_headers = reset_after_headers
        self.gzip = gzip


class SetupService:
    def __init__(self, host="127.0.0.1", port=0, certfile=None, keyfile=None, users=None,
                 on_request=None):
        self.host = host
        self.port = port
        self.tls = None
        if certfile:
            self.tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            self.tls.load_cert_chain(certfile, keyfile)
        self.users = dict(users or {})
        self.tokens = {}     # token -> user name
        self.machines = []   # (machine id, machine name, os info, user name)
        self.requests = []
        self._answers = {}   # path -> list of _Answer, the first one in force
        self._cond = threading.Condition()
        self._on_request = on_request
        self._server = None
        self._thread = None

    @property
    def url(self):
        return f"{'https' if self.tls else 'http'}://{self.host}:{self.port}"

    def start(self):
        service = self

        class Handler(_Handler):
            owner = service

        self._server = ThreadingHTTPServer((self.host, self.port), Handler)
        self._server.daemon_threads = True
        if self.tls:
            # The handshake happens in the request's own thread, so a client that refuses the
            # certificate only ends its own connection.
            self._server.socket = self.tls.wrap_socket(self._server.socket, server_side=True,
                                                       do_handshake_on_connect=False)
        self.port = self._server.server_address[1]
        self._thread = threading.Thread(target=self._server.serve_forever,
                                        kwargs={"poll_interval": 0.05}, daemon=True)
        self._thread.start()
        return self

    def stop(self):
        if self._server:
            self._server.shutdown()
            self._server.server_close()
            self._server = None

    def answer(self, path, status=200, body=b"", headers=None, times=None,
               reset_after_headers=False, gzip=False):
        with self._cond:
            self._answers.setdefault(path, []).append(
                _Answer(status, body, headers, times, reset_after_headers, gzip))
        return self

    def wait_requests(self, count, timeout=10):
        deadline = time.monotonic() + timeout
        with self._cond:
            while len(self.requests) < count:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise TimeoutError(f"{len(self.requests)} of {count} requests arrived")
                self._cond.wait(left)
            return list(self.requests)

    # -- called by the handler --------------------------------------------------------------

    def _record(self, request):
        with self._cond:
            self.requests.append(request)
            self._cond.notify_all()
        if self._on_request:
            self._on_request(request)

    def _scripted(self, path):
        with self._cond:
            queue = self._answers.get(path)
            if not queue:
                return None
            answer = queue[0]
            if answer.times is not None:
                answer.times -= 1
                if answer.times <= 0:
                    queue.pop(0)
            return answer

    def _serve(self, path, request):
        """The service's own answer: (status, JSON body)."""
        body = request["json"] if isinstance(request["json"], dict) else {}
        with self._cond:
            if path == "/api/auth/register":
                name = body.get("username")
                if name in self.users:
                    return 409, {"error": "username taken"}
                self.users[name] = body.get("password")
                return 200, {"status": "created"}
            if path == "/api/auth/login":
                name = body.get("username")
                if name not in self.users or self.users[name] != body.get("password"):
                    return 401, {"error": "invalid credentials"}
                token = "token-" + uuid.uuid4().hex
                self.tokens[token] = name
                return 200, {"token": token}
            if path == "/api/machines/register":
                auth = request["headers"].get("authorization", "")
                token = auth[len("Bearer "):] if auth.startswith("Bearer ") else None
                if token not in self.tokens:
                    return 401, {"error": "not signed in"}
                machine_id = str(uuid.uuid4())
                self.machines.append((machine_id, body.get("machine_name"),
                                      body.get("os_info"), self.tokens[token]))
                return 200, {"machine_id": machine_id}
        return 404, {"error": "not found"}


class _Handler(BaseHTTPRequestHandler):
    owner = None
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def setup(self):
        super().setup()
        if isinstance(self.connection, ssl.SSLSocket):
            self.connection.settimeout(10)
            try:
                self.connection.do_handshake()
            except (ssl.SSLError, OSError):
                self.close_connection = True
                raise

    def handle(self):
        try:
            super().handle()
        except (ssl.SSLError, ConnectionError, TimeoutError):
            pass

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        raw = self.rfile.read(length) if length else b""
        try:
            parsed = json.loads(raw)
        except ValueError:
            parsed = None
        request = {
            "method": self.command,
            # As sent: the server library folds a leading "//" into one slash.
            "path": self.requestline.split(" ")[1],
            "headers": {k.lower(): v for k, v in self.headers.items()},
            "body": raw,
            "json": parsed,
        }
        self.owner._record(request)
        scripted = self.owner._scripted(self.path)
        if scripted is None:
            status, body = self.owner._serve(self.path, request)
            scripted = _Answer(status, body, None, None, False, False)
        self._send(scripted)

    do_GET = do_POST
    do_PUT = do_POST

    def _send(self, answer):
        body = answer.body
        headers = dict(answer.headers)
        if answer.gzip:
            body = gzip_module.compress(body)
            headers["Content-Encoding"] = "gzip"
        if body and "Content-Type" not in headers:
            headers["Content-Type"] = "application/json"
        self.send_response(answer.status)
        for name, value in headers.items():
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if answer.reset_after_headers:
            self.wfile.write(body[:len(body) // 2])
            self.wfile.flush()
            self._reset()
            return
        self.wfile.write(body)
        self.wfile.flush()

    def _reset(self):
        raw = self.connection
        if isinstance(raw, ssl.SSLSocket):
            raw = socket.socket(fileno=raw.detach())
        # A zero linger time turns the close into a reset.
        raw.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        raw.close()
        self.close_connection = True


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--cert")
    parser.add_argument("--key")
    args = parser.parse_args()

    def show(request):
        shown = {k: v for k, v in request.items() if k != "body"}
        print(json.dumps(shown), flush=True)

    service = SetupService(args.host, args.port, args.cert, args.key, on_request=show).start()
    print(json.dumps({"event": "listening", "url": service.url}), flush=True)
    try:
        threading.Event().wait()
    except KeyboardInterrupt:
        service.stop()


if __name__ == "__main__":
    sys.exit(main())
