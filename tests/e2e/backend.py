#!/usr/bin/env python3
"""Scripted local assistant backend for tests and demonstrations.

It answers each POST with the next scripted answer of a scenario file and
records every request. Standard library only; HTTPS certificates are made
with the ``openssl`` command.

Command line::

    backend.py serve --scenario S.json [--record R.jsonl] [--port-file F]
                     [--host 127.0.0.1] [--port 0] [--tls-dir D]
                     [--event-log E.jsonl] [--exit-on-stdin-eof]
    backend.py make-ca D

``serve`` listens on 127.0.0.1 (a free port unless ``--port`` is given) and,
when ready, prints the port number alone on a line on standard output and,
with ``--port-file``, writes it to that file (atomically: the file appears
complete or not at all). With ``--tls-dir`` it serves HTTPS with
``D/server.pem`` and ``D/server.key`` as made by ``make-ca``. It runs until
SIGTERM or SIGINT, or with ``--exit-on-stdin-eof`` until its standard input
is closed (give it a pipe, and it cannot outlive the test that started it).

``make-ca D`` makes a throwaway certificate authority and a server
certificate for 127.0.0.1, ::1 and localhost in directory D::

    D/ca.pem, D/ca.key          the authority (trust it with SSL_CERT_FILE=D/ca.pem)
    D/server.pem, D/server.key  the server's certificate and key
    D/certs/<hash>.0            the authority in OpenSSL's hashed layout
                                (SSL_CERT_DIR=D/certs)

Scenario file (JSON)::

    {"answers": [ANSWER, ...]}

Request n (counting from 0) gets answer n; requests beyond the list get
status 500 with the JSON body {"error": {"code": "scenario exhausted"}}.
An ANSWER is an object:

    "status"     HTTP status, default 200
    "headers"    response headers, an object or a list of [name, value]
                 pairs, sent as given; default {"Content-Type":
                 "text/event-stream"} for an event answer and none for a
                 body answer. ({} sends no Content-Type at all.)
    "events"     a list of EVENTs: an event-stream answer
    "body"       a text (sent as UTF-8) or any other JSON value (sent as
                 its compact JSON text): a plain answer with Content-Length
    "framing"    for event answers: "chunked" (default) or "close" (the
                 body ends when the connection closes, no length given)
    "hold_open"  seconds to keep the connection open after the last event
                 without ending the body (default 0); the wait ends early
                 when the client closes its side
    "raw_response"  instead of all of the above: these exact characters
                 (a text, sent as UTF-8; "" sends nothing), then the
                 connection is dropped as by {"drop": true}. For a
                 connection lost before or inside the headers.
    "body_b64"   for a body answer: the body's bytes in base64 (binary
                 bodies); replaces "body"

An EVENT is an object, sent and flushed on its own after its delay:

    {"event": "delta", "data": {...}}   "event:" line, then the data: a text
                                        is sent as it is (one "data:" line
                                        per line), anything else as compact
                                        JSON (non-ASCII as UTF-8); then an
                                        empty line. "event" may be left out.
    {"raw": "text"}                     these exact characters, as UTF-8
    {"raw_b64": "..."}                  these exact bytes, given in base64
    {"repeat": "text", "times": n}      the text n times, sent in pieces
                                        of at most 1 MiB (an endless line)
    {"drop": true}                      close the connection at once,
                                        mid-body (no final chunk, no TLS
                                        close_notify)
    "delay": seconds                    optional on every EVENT: wait first

Record file (``--record``, appended to): one JSON object per line, written and flushed
before the answer starts::

    {"index": n, "method": "POST", "path": "/api/ops",
     "headers": [[name, value], ...],   # as received, in order
     "body": "...",                     # the body as text (UTF-8, replaced)
     "json": {...} or null}             # the body parsed, when it is JSON

Event log (``--event-log``): one line per event written, after its flush:
{"answer": n, "event": i, "t_ns": <time.monotonic_ns()>} (CLOCK_MONOTONIC,
comparable with the client's clock on the same machine).

From Python, in process::

    import backend
    backend.make_ca(tls_dir)
    with backend.Backend({"answers": [...]}, tls_dir=tls_dir) as b:
        ... b.url ("https://127.0.0.1:<port>") ...
        b.requests()   # the recorded requests, as above
"""

import argparse
import base64
import http.server
import json
import os
import select
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
from typing import Any, List, Optional

EXHAUSTED = {"status": 500, "headers": {"Content-Type": "application/json"},
             "body": {"error": {"code": "scenario exhausted"}}}


def make_ca(directory: str) -> None:
    """Makes a throwaway CA and a server certificate for loopback in directory."""
    os.makedirs(directory, exist_ok=True)

    def path(name: str) -> str:
        return os.path.join(directory, name)

    def openssl(*args: str) -> str:
        r = subprocess.run(["openssl", *args], capture_output=True, text=True)
        if r.returncode != 0:
            raise RuntimeError(f"openssl {args[0]} failed: {r.stderr.strip()}")
        return r.stdout

    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    openssl("req", "-x509", *ec, "-keyout", path("ca.key"), "-out", path("ca.pem"),
            "-days", "7", "-subj", "/CN=tessary test CA",
            "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    openssl("req", *ec, "-keyout", path("server.key"), "-out", path("server.csr"),
            "-subj", "/CN=localhost")
    with open(path("server.ext"), "w") as f:
        f.write("basicConstraints=CA:FALSE\n"
                "keyUsage=critical,digitalSignature\n"
                "extendedKeyUsage=serverAuth\n"
                "subjectAltName=IP:127.0.0.1,IP:::1,DNS:localhost\n")
    openssl("x509", "-req", "-in", path("server.csr"), "-CA", path("ca.pem"),
            "-CAkey", path("ca.key"), "-CAcreateserial", "-out", path("server.pem"),
            "-days", "7", "-extfile", path("server.ext"))
    certs = path("certs")
    os.makedirs(certs, exist_ok=True)
    digest = openssl("x509", "-hash", "-noout", "-in", path("ca.pem")).strip()
    with open(path("ca.pem"), "rb") as src, open(os.path.join(certs, digest + ".0"), "wb") as dst:
        dst.write(src.read())


def _event_bytes(event: dict) -> bytes:
    if "raw" in event:
        return event["raw"].encode("utf-8")
    if "raw_b64" in event:
        return base64.b64decode(event["raw_b64"])
    lines = []
    if "event" in event:
        lines.append("event: " + event["event"])
    data = event.get("data", "")
    if not isinstance(data, str):
        data = json.dumps(data, ensure_ascii=False, separators=(",", ":"))
    for line in data.split("\n"):
        lines.append("data: " + line)
    return ("\n".join(lines) + "\n\n").encode("utf-8")


def _header_pairs(headers: Any) -> List[List[str]]:
    if isinstance(headers, dict):
        return [[k, str(v)] for k, v in headers.items()]
    return [[str(k), str(v)] for k, v in headers]


class _Dropped(Exception):
    pass


class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server: "_Server"

    def log_message(self, format: str, *args: Any) -> None:  # noqa: A002
        pass

    def do_GET(self) -> None:
        self._answer()

    def do_POST(self) -> None:
        self._answer()

    def do_PUT(self) -> None:
        self._answer()

    def _answer(self) -> None:
        length = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(length) if length > 0 else b""
        body = raw.decode("utf-8", "replace")
        try:
            parsed = json.loads(body)
        except ValueError:
            parsed = None
        index, answer = self.server.next_answer()
        self.server.record({"index": index, "method": self.command, "path": self.path,
                            "headers": [[k, v] for k, v in self.headers.items()],
                            "body": body, "json": parsed})
        self.close_connection = True
        try:
            if "raw_response" in answer:
                self.wfile.write(answer["raw_response"].encode("utf-8"))
                self.wfile.flush()
                raise _Dropped()
            if "events" in answer:
                self._stream(index, answer)
            else:
                self._plain(answer)
        except _Dropped:
            self._drop()
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
            pass

    def _plain(self, answer: dict) -> None:
        body = answer.get("body", "")
        if not isinstance(body, str):
            body = json.dumps(body, separators=(",", ":"))
        data = body.encode("utf-8")
        if "body_b64" in answer:
            data = base64.b64decode(answer["body_b64"])
        self.send_response_only(answer.get("status", 200))
        for name, value in _header_pairs(answer.get("headers", {})):
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(data)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(data)
        self.wfile.flush()

    def _stream(self, index: int, answer: dict) -> None:
        chunked = answer.get("framing", "chunked") == "chunked"
        self.send_response_only(answer.get("status", 200))
        for name, value in _header_pairs(answer.get("headers", {"Content-Type": "text/event-stream"})):
            self.send_header(name, value)
        if chunked:
            self.send_header("Transfer-Encoding", "chunked")
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.flush()
        for i, event in enumerate(answer["events"]):
            delay = float(event.get("delay", 0))
            if delay > 0:
                time.sleep(delay)
            if event.get("drop"):
                raise _Dropped()
            if "repeat" in event:
                self._repeat(event["repeat"].encode("utf-8"), int(event["times"]), chunked)
                self.server.log_event(index, i)
                continue
            data = _event_bytes(event)
            if chunked and data:
                data = b"%x\r\n%s\r\n" % (len(data), data)
            self.wfile.write(data)
            self.wfile.flush()
            self.server.log_event(index, i)
        self._hold(float(answer.get("hold_open", 0)))
        if chunked:
            self.wfile.write(b"0\r\n\r\n")
            self.wfile.flush()

    def _repeat(self, unit: bytes, times: int, chunked: bool) -> None:
        per_piece = max(1, (1 << 20) // max(1, len(unit)))
        while times > 0:
            n = min(times, per_piece)
            data = unit * n
            if chunked:
                data = b"%x\r\n%s\r\n" % (len(data), data)
            self.wfile.write(data)
            times -= n
        self.wfile.flush()

    def _hold(self, seconds: float) -> None:
        deadline = time.monotonic() + seconds
        sock = self.connection
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                return
            readable, _, _ = select.select([sock], [], [], min(left, 0.05))
            if readable:
                try:
                    if not sock.recv(4096):
                        return  # the client closed its side
                except (OSError, ssl.SSLError):
                    return

    def _drop(self) -> None:
        # The body ends without its last chunk (and, over TLS, without a
        # close_notify): what a lost connection looks like to the client.
        try:
            self.connection.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass


class _Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, address, scenario: dict, record_path: Optional[str],
                 event_log_path: Optional[str], tls: Optional[ssl.SSLContext]):
        self.answers = list(scenario.get("answers", []))
        self.lock = threading.Lock()
        self.count = 0
        self.records: List[dict] = []
        self.record_file = open(record_path, "a", encoding="utf-8") if record_path else None
        self.event_log = open(event_log_path, "a", encoding="utf-8") if event_log_path else None
        self.tls = tls
        super().__init__(address, _Handler)

    def get_request(self):
        conn, addr = self.socket.accept()
        if self.tls is not None:
            conn = self.tls.wrap_socket(conn, server_side=True, do_handshake_on_connect=False)
        return conn, addr

    def finish_request(self, request, client_address) -> None:
        if isinstance(request, ssl.SSLSocket):
            request.settimeout(30)
            try:
                request.do_handshake()
            except (OSError, ssl.SSLError):
                # An untrusting client hangs up during the handshake.
                return
            request.settimeout(None)
        super().finish_request(request, client_address)

    def handle_error(self, request, client_address) -> None:
        pass

    def next_answer(self):
        with self.lock:
            index = self.count
            self.count += 1
        answer = self.answers[index] if index < len(self.answers) else EXHAUSTED
        return index, answer

    def record(self, entry: dict) -> None:
        with self.lock:
            self.records.append(entry)
            if self.record_file:
                self.record_file.write(json.dumps(entry) + "\n")
                self.record_file.flush()

    def log_event(self, answer: int, event: int) -> None:
        if self.event_log:
            t = time.monotonic_ns()
            with self.lock:
                self.event_log.write(json.dumps({"answer": answer, "event": event, "t_ns": t}) + "\n")
                self.event_log.flush()


def _tls_context(tls_dir: str) -> ssl.SSLContext:
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(os.path.join(tls_dir, "server.pem"), os.path.join(tls_dir, "server.key"))
    return ctx


class Backend:
    """The backend in a thread of this process; a context manager."""

    def __init__(self, scenario: dict, tls_dir: Optional[str] = None, host: str = "127.0.0.1",
                 port: int = 0, record_path: Optional[str] = None,
                 event_log_path: Optional[str] = None):
        tls = _tls_context(tls_dir) if tls_dir else None
        self._server = _Server((host, port), scenario, record_path, event_log_path, tls)
        self.port = self._server.server_address[1]
        self.url = f"{'https' if tls else 'http'}://{host}:{self.port}"
        self._thread = threading.Thread(target=self._server.serve_forever, daemon=True)

    def __enter__(self) -> "Backend":
        self._thread.start()
        return self

    def __exit__(self, *exc) -> None:
        self.close()

    def requests(self) -> List[dict]:
        with self._server.lock:
            return list(self._server.records)

    def close(self) -> None:
        self._server.shutdown()
        self._server.server_close()


def _serve(args: argparse.Namespace) -> int:
    with open(args.scenario, encoding="utf-8") as f:
        scenario = json.load(f)
    tls = _tls_context(args.tls_dir) if args.tls_dir else None
    server = _Server((args.host, args.port), scenario, args.record, args.event_log, tls)
    port = server.server_address[1]
    if args.port_file:
        fd, tmp = tempfile.mkstemp(dir=os.path.dirname(os.path.abspath(args.port_file)))
        with os.fdopen(fd, "w") as f:
            f.write(f"{port}\n")
        os.replace(tmp, args.port_file)

    def stop(*_: Any) -> None:
        threading.Thread(target=server.shutdown, daemon=True).start()

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    if args.exit_on_stdin_eof:
        def watch() -> None:
            while os.read(0, 4096):
                pass
            stop()
        threading.Thread(target=watch, daemon=True).start()
    print(port, flush=True)
    server.serve_forever(poll_interval=0.1)
    server.server_close()
    return 0


def main(argv: Optional[List[str]] = None) -> int:
    parser = argparse.ArgumentParser(description="Scripted local assistant backend.")
    sub = parser.add_subparsers(dest="command", required=True)
    serve = sub.add_parser("serve", help="answer requests from a scenario file")
    serve.add_argument("--scenario", required=True)
    serve.add_argument("--record")
    serve.add_argument("--port-file")
    serve.add_argument("--host", default="127.0.0.1")
    serve.add_argument("--port", type=int, default=0)
    serve.add_argument("--tls-dir")
    serve.add_argument("--event-log")
    serve.add_argument("--exit-on-stdin-eof", action="store_true")
    ca = sub.add_parser("make-ca", help="make a throwaway CA and a loopback server certificate")
    ca.add_argument("directory")
    args = parser.parse_args(argv)
    if args.command == "make-ca":
        make_ca(args.directory)
        return 0
    return _serve(args)


if __name__ == "__main__":
    sys.exit(main())
