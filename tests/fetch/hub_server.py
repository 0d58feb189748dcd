#!/usr/bin/python3
"""A model hub on 127.0.0.1 for the --fetch-model tests.

Serves one model directory in the hub's address layout:
  GET /api/models/OWNER/NAME[?...]         the listing: {"id", "sha", "siblings": [
                                             {"rfilename", "size", "blobId", "lfs": {"sha256", "size"}}]}
                                             (lfs only for *.safetensors, like a real hub; the
                                             others with their git blob id)
  GET /OWNER/NAME/resolve/main/FILE        the file, with Range support (206)
Any other model gives 404. The port goes to standard output as one line;
each request is appended to --log as "PATH RANGE" (RANGE "-" when none).

Faults (--fault, repeatable):
  cut:FILE:N     the first request of FILE ends after N bytes of the file
                 (the connection is closed while more was announced)
  badsha:FILE    the listing announces a wrong SHA-256 for FILE
  stall:FILE     FILE sends its headers and half its body, then nothing
  name:TEXT      the listing also names TEXT (for unsafe names)
  redirect-loop  every file request is redirected, endlessly, to another address
  error500:FILE  FILE answers HTTP 500 with a 50 MB error page
  trickle:FILE   FILE sends its headers, then one byte a second
  longer:FILE:N  FILE announces N bytes more than it has (Content-Length)
With --tls CERT:KEY it speaks HTTPS.
"""

import argparse
import hashlib
import json
import os
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import unquote, urlsplit


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("model_dir")
    ap.add_argument("--id", required=True)
    ap.add_argument("--log", required=True)
    ap.add_argument("--fault", action="append", default=[])
    ap.add_argument("--tls", help="CERT:KEY: serve HTTPS with this certificate")
    args = ap.parse_args()

    cuts, bad_sha, stalls, extra_names = {}, set(), set(), []
    errors500, trickles, longer = set(), set(), {}
    redirect_loop = False
    for f in args.fault:
        kind, _, rest = f.partition(":")
        if kind == "cut":
            name, _, n = rest.rpartition(":")
            cuts[name] = int(n)
        elif kind == "badsha":
            bad_sha.add(rest)
        elif kind == "stall":
            stalls.add(rest)
        elif kind == "name":
            extra_names.append(rest)
        elif kind == "error500":
            errors500.add(rest)
        elif kind == "trickle":
            trickles.add(rest)
        elif kind == "longer":
            name, _, n = rest.rpartition(":")
            longer[name] = int(n)
        elif kind == "redirect-loop":
            redirect_loop = True
        else:
            sys.exit("unknown fault " + f)

    files = sorted(n for n in os.listdir(args.model_dir) if os.path.isfile(os.path.join(args.model_dir, n)))
    siblings = []
    for name in files:
        path = os.path.join(args.model_dir, name)
        entry = {"rfilename": name, "size": os.path.getsize(path)}
        if name.endswith(".safetensors"):
            h = hashlib.sha256()
            with open(path, "rb") as fh:
                for block in iter(lambda: fh.read(1 << 20), b""):
                    h.update(block)
            digest = h.hexdigest()
            if name in bad_sha:
                digest = hashlib.sha256(b"not this file").hexdigest()
            entry["lfs"] = {"sha256": digest, "size": entry["size"]}
        else:
            with open(path, "rb") as fh:
                body = fh.read()
            entry["blobId"] = hashlib.sha1(b"blob %d\0" % len(body) + body).hexdigest()
        siblings.append(entry)
    for name in extra_names:
        siblings.append({"rfilename": name, "size": 2})
    listing = json.dumps({"id": args.id, "sha": "0123456789abcdef0123456789abcdef01234567",
                          "siblings": siblings}).encode()
    lock = threading.Lock()

    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *a):
            pass

        def record(self, path):
            with lock, open(args.log, "a") as log:
                log.write("%s %s\n" % (path, self.headers.get("Range", "-")))

        def answer(self, status, body=b"", headers=()):
            self.send_response(status)
            for k, v in headers:
                self.send_header(k, v)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def do_GET(self):
            path = urlsplit(self.path).path
            self.record(path)
            if path == "/api/models/" + args.id:
                return self.answer(200, listing, [("Content-Type", "application/json")])
            if path.startswith("/loop/"):
                n = int(path[len("/loop/"):]) + 1
                return self.answer(302, headers=[("Location", "/loop/%d" % n)])
            prefix = "/" + args.id + "/resolve/main/"
            name = unquote(path[len(prefix):]) if path.startswith(prefix) else None
            if name is None or name not in files:
                return self.answer(404, b"Entry not found")
            if redirect_loop:
                return self.answer(302, headers=[("Location", "/loop/0")])
            try:
                if name in errors500:
                    return self.send_error_page()
                if name in trickles:
                    return self.send_trickle(name)
                self.send_file(name)
            except (BrokenPipeError, ConnectionResetError):
                self.close_connection = True

        def send_error_page(self):
            size = 50 << 20
            self.send_response(500)
            self.send_header("Content-Length", str(size))
            self.end_headers()
            block = b"<p>Internal error</p>\n" * 4096
            sent = 0
            while sent < size:
                chunk = block[:size - sent]
                self.wfile.write(chunk)
                sent += len(chunk)

        def send_trickle(self, name):
            with open(os.path.join(args.model_dir, name), "rb") as fh:
                body = fh.read()
            self.send_response(200)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            for i in range(len(body)):
                self.wfile.write(body[i:i + 1])
                self.wfile.flush()
                time.sleep(1)

        def send_file(self, name):
            full = os.path.join(args.model_dir, name)
            size = os.path.getsize(full)
            start = 0
            rng = self.headers.get("Range")
            if rng and rng.startswith("bytes=") and rng.endswith("-"):
                start = int(rng[len("bytes="):-1])
                if start >= size:
                    return self.answer(416, headers=[("Content-Range", "bytes */%d" % size)])
            self.send_response(206 if start else 200)
            if start:
                self.send_header("Content-Range", "bytes %d-%d/%d" % (start, size - 1, size))
            self.send_header("Content-Length", str(size - start + longer.get(name, 0)))
            self.end_headers()
            end = size
            with lock:
                cut = cuts.pop(name, None)
            if cut is not None:
                end = cut
            stall = name in stalls
            if stall:
                end = start + (size - start) // 2
            with open(full, "rb") as fh:
                fh.seek(start)
                left = end - start
                while left > 0:
                    block = fh.read(min(left, 1 << 20))
                    if not block:
                        break
                    self.wfile.write(block)
                    left -= len(block)
            self.wfile.flush()
            if stall:
                time.sleep(3600)
            if cut is not None:
                self.close_connection = True
                self.connection.shutdown(2)

    class Server(ThreadingHTTPServer):
        def handle_error(self, request, client_address):
            # A client that hangs up early (as it should on an error page
            # or a file it refuses) is no fault of the hub.
            if isinstance(sys.exc_info()[1], (BrokenPipeError, ConnectionResetError)):
                return
            super().handle_error(request, client_address)

    server = Server(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    if args.tls:
        import ssl
        cert, _, key = args.tls.partition(":")
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(cert, key)
        server.socket = ctx.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
