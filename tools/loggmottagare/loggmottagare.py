#!/usr/bin/python3
"""An HTTPS log collector for tests.

It takes POST /api/ravlon/logg, records each request (headers in the order
sent, raw body) and answers with the next status of its answer list: 200, 400,
401, 403, 429, 503, or "hang" (read the request, never answer). The last answer
of the list stays in force.

Control, on the same server:
  POST /kontroll/svar   body "503,503,503,200": the answers from now on
  GET  /kontroll/batcher  the recorded requests as JSON:
       [{"headers": [[name, value], ...], "body": "<raw text>"}, ...]

From the command line it prints "port <n>" once it listens, then serves until
it is killed:
  loggmottagare.py --cert server.pem --key server.key [--port 0] [--svar 200]
  loggmottagare.py --make-ca DIR [--cert-names a,b] ...
                     (a fresh test CA in DIR, see testca.py)
From Python: Loggmottagare(cert, key).start() ... .stop().
"""
import argparse
import http.server
import json
import pathlib
import ssl
import sys
import threading

PATH = "/api/ravlon/logg"
ANSWERS = ("200", "400", "401", "403", "429", "503", "hang")
MAX_BODY = 64 * 1024 * 1024
HANG_LIMIT = 120.0  # seconds a hanging answer holds its connection at most


class _State:
    def __init__(self, answers):
        self.lock = threading.Lock()
        self.records = []
        self.answers = list(answers)
        self.release = threading.Event()

    def set_answers(self, answers):
        answers = [a.strip() for a in answers]
        if not answers or any(a not in ANSWERS for a in answers):
            raise ValueError(f"answers must be from {ANSWERS}: {answers}")
        with self.lock:
            self.answers = answers

    def next_answer(self):
        with self.lock:
            return self.answers.pop(0) if len(self.answers) > 1 else self.answers[0]


class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "loggmottagare"

    def log_message(self, *args):
        pass

    def _reply(self, status, body=b"", content_type="text/plain"):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def _body(self):
        try:
            length = int(self.headers.get("Content-Length", "0"))
        except ValueError:
            length = -1
        if length < 0 or length > MAX_BODY:
            self._reply(413)
            self.close_connection = True
            return None
        return self.rfile.read(length)

    def do_POST(self):
        state = self.server.state
        body = self._body()
        if body is None:
            return
        if self.path == PATH:
            with state.lock:
                state.records.append({"headers": [[k, v] for k, v in self.headers.items()],
                                      "body": body.decode("utf-8", "replace")})
            answer = state.next_answer()
            if answer == "hang":
                state.release.wait(HANG_LIMIT)
                self.close_connection = True
                return
            self._reply(int(answer), b"svar fr\xc3\xa5n loggmottagaren")
        elif self.path == "/kontroll/svar":
            try:
                state.set_answers(body.decode("ascii").split(","))
            except (UnicodeDecodeError, ValueError) as e:
                self._reply(400, str(e).encode())
                return
            self._reply(204)
        else:
            self._reply(404)

    def do_GET(self):
        if self.path == "/kontroll/batcher":
            with self.server.state.lock:
                body = json.dumps(self.server.state.records, ensure_ascii=False).encode()
            self._reply(200, body, "application/json")
        else:
            self._reply(404)


class _Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, address, context, state):
        super().__init__(address, _Handler)
        self.context = context
        self.state = state

    def get_request(self):
        sock, addr = super().get_request()
        # The handshake runs in the request's own thread, so a client that
        # stalls or refuses our certificate cannot hold up the others.
        return self.context.wrap_socket(sock, server_side=True, do_handshake_on_connect=False), addr

    def handle_error(self, request, client_address):
        # Refused certificates and dropped connections are expected in tests.
        pass


class Loggmottagare:
    def __init__(self, cert, key, host="127.0.0.1", port=0, answers=("200",)):
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(str(cert), str(key))
        self.state = _State(answers)
        self.state.set_answers(list(answers))
        self.server = _Server((host, port), context, self.state)
        self.port = self.server.server_address[1]
        self._thread = None

    @property
    def url(self):
        return f"https://{self.server.server_address[0]}:{self.port}{PATH}"

    def start(self):
        self._thread = threading.Thread(target=self.server.serve_forever, name="loggmottagare", daemon=True)
        self._thread.start()
        return self

    def stop(self):
        self.state.release.set()
        self.server.shutdown()
        self.server.server_close()

    def set_answers(self, *answers):
        self.state.set_answers(list(answers))

    def records(self):
        with self.state.lock:
            return list(self.state.records)

    def batches(self):
        return [json.loads(r["body"]) for r in self.records()]


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--make-ca", metavar="DIR", help="make a fresh test CA and server certificate in DIR")
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--cert-names", help="comma-separated names of the made certificate (default: host,localhost)")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--svar", default="200", help="comma-separated answers")
    args = parser.parse_args(argv)
    if args.make_ca:
        sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))
        import testca
        names = args.cert_names.split(",") if args.cert_names else [args.host, "localhost"]
        made = testca.make(args.make_ca, names=names)
        args.cert, args.key = made.server_cert, made.server_key
    if not args.cert or not args.key:
        parser.error("--cert and --key, or --make-ca, are needed")
    collector = Loggmottagare(args.cert, args.key, args.host, args.port, args.svar.split(","))
    print(f"port {collector.port}", flush=True)
    try:
        collector.server.serve_forever()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
