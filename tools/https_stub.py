#!/usr/bin/env python3
"""A scripted HTTPS service on 127.0.0.1 for the delivery tests (standard library only).

Usage: https_stub.py --cert CERT --key KEY --script SCRIPT.json --log LOG.jsonl [--plain]

Prints "PORT <https port>" (and "PLAIN <port>" with --plain, a plain-HTTP listener that records
what reaches it) on standard output, then serves until it is ended. The script maps a path to
one answer: {"status": 200, "contentType": "application/json", "body": "...", "bodySize": N,
"delay": seconds, "location": "...", "close": true}. Every request is appended to the log as
one JSON line: {"listener", "method", "path", "headers", "body"}.
"""
import argparse
import json
import socketserver
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, HTTPServer


def make_handler(script, log_path, listener, lock):
    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def _record(self, body):
            entry = {
                "listener": listener,
                "method": self.command,
                "path": self.path,
                "headers": {k: v for k, v in self.headers.items()},
                "body": body.decode("utf-8", "replace"),
            }
            with lock:
                with open(log_path, "a", encoding="utf-8") as out:
                    out.write(json.dumps(entry) + "\n")

        def _answer(self):
            length = int(self.headers.get("Content-Length") or 0)
            body = self.rfile.read(length) if length > 0 else b""
            self._record(body)
            answer = script.get(self.path) if listener == "https" else {"status": 200, "body": "{\"ok\":true}"}
            if answer is None:
                answer = {"status": 404, "contentType": "text/plain", "body": "no such path"}
            if answer.get("delay"):
                time.sleep(float(answer["delay"]))
            if answer.get("close"):
                self.close_connection = True
                self.connection.close()
                return
            if "bodySize" in answer:
                payload = b"x" * int(answer["bodySize"])
            else:
                payload = answer.get("body", "").encode("utf-8")
            self.send_response(int(answer.get("status", 200)))
            self.send_header("Content-Type", answer.get("contentType", "application/json"))
            if answer.get("location"):
                self.send_header("Location", answer["location"])
            self.send_header("Content-Length", str(len(payload)))
            self.end_headers()
            try:
                self.wfile.write(payload)
            except (BrokenPipeError, ConnectionResetError):
                pass

        do_POST = _answer
        do_GET = _answer

    return Handler


class Server(socketserver.ThreadingMixIn, HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--script", required=True)
    parser.add_argument("--log", required=True)
    parser.add_argument("--plain", action="store_true")
    args = parser.parse_args()
    with open(args.script, encoding="utf-8") as f:
        script = json.load(f)
    lock = threading.Lock()
    secure = Server(("127.0.0.1", 0), make_handler(script, args.log, "https", lock))
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    secure.socket = context.wrap_socket(secure.socket, server_side=True)
    threading.Thread(target=secure.serve_forever, daemon=True).start()
    print(f"PORT {secure.server_address[1]}", flush=True)
    if args.plain:
        plain = Server(("127.0.0.1", 0), make_handler(script, args.log, "plain", lock))
        threading.Thread(target=plain.serve_forever, daemon=True).start()
        print(f"PLAIN {plain.server_address[1]}", flush=True)
    sys.stdout.flush()
    threading.Event().wait()


if __name__ == "__main__":
    main()
