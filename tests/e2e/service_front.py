"""One address for the whole service, as the agent sees it: a front that answers the setup
wizard's sign-in and machine registration itself (recorded, with the token and machine id it is
given) and passes every other request, byte for byte, to a relay behind it."""

import json
import socket
import socketserver
import threading

from conftest import STEP_TIMEOUT


class Front(socketserver.ThreadingTCPServer):
    """`requests`: (path, parsed body) of each REST request; `forwarded`: the request line of
    each request passed to the relay (the agent's names its machine id and token)."""

    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, relay_port, token, machine_id):
        self.relay_port = relay_port
        self.answers = {"/api/auth/login": {"token": token},
                        "/api/machines/register": {"machine_id": machine_id}}
        self.requests = []
        self.forwarded = []
        super().__init__(("127.0.0.1", 0), FrontHandler)
        self.port = self.server_address[1]
        threading.Thread(target=self.serve_forever, daemon=True).start()

    def close(self):
        self.shutdown()
        self.server_close()


class FrontHandler(socketserver.BaseRequestHandler):
    def handle(self):
        self.request.settimeout(STEP_TIMEOUT)
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = self.request.recv(4096)
            if not chunk:
                return
            head += chunk
        if head.startswith(b"POST "):
            self.answer(head)
        else:
            self.forward(head)

    def answer(self, head):
        head, _, body = head.partition(b"\r\n\r\n")
        lines = head.decode().split("\r\n")
        path = lines[0].split()[1]
        length = next(int(l.split(":")[1]) for l in lines if l.lower().startswith("content-length"))
        while len(body) < length:
            body += self.request.recv(4096)
        self.server.requests.append((path, json.loads(body)))
        answers = self.server.answers
        answer = json.dumps(answers[path]).encode() if path in answers else b""
        status = "200 OK" if answer else "404 Not Found"
        self.request.sendall(f"HTTP/1.1 {status}\r\nContent-Type: application/json\r\n"
                             f"Content-Length: {len(answer)}\r\nConnection: close\r\n\r\n"
                             .encode() + answer)

    def forward(self, head):
        self.server.forwarded.append(head.partition(b"\r\n")[0].decode(errors="replace"))
        relay = socket.create_connection(("127.0.0.1", self.server.relay_port))
        relay.sendall(head)

        def pump(source, sink):
            try:
                while data := source.recv(65536):
                    sink.sendall(data)
            except OSError:
                pass
            finally:
                for s in (source, sink):
                    try:
                        s.shutdown(socket.SHUT_RDWR)
                    except OSError:
                        pass

        back = threading.Thread(target=pump, args=(relay, self.request), daemon=True)
        back.start()
        self.request.settimeout(None)
        pump(self.request, relay)
        back.join(STEP_TIMEOUT)
        relay.close()
