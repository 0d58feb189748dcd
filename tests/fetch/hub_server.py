#!/usr/bin/python3
"""A model hub on 127.0.0.1 for the --fetch-model tests.

Serves one model directory in the hub's address layout:
  GET /api/models/OWNER/NAME[?...]         the listing: {"id", "sha", "siblings": [
                                             {"rfilename", "size", "lfs": {"sha256", "size"}}]}
                                             (lfs only for *.safetensors, like a real hub)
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
            self.send_file(name)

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
            self.send_header("Content-Length", str(size - start))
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

    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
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
