#!/usr/bin/env python3
"""A stand-in for a container engine, for tests: serves the few Docker Engine API requests the
native driver makes on a Unix socket, records each request as one JSON line, and runs a created
container's command as a host process (in its working directory, with only its Env).

Usage: fake_docker.py SOCKET RECORD_FILE
An image named "missing" is refused as an engine refuses an unknown image.
"""
import json
import os
import re
import signal
import socketserver
import subprocess
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler

containers = {}
lock = threading.Lock()
next_id = [0]


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def address_string(self):
        return "unix"

    def record(self, body):
        entry = {"method": self.command, "path": self.path}
        if body is not None:
            entry["body"] = body
        with lock:
            with open(self.server.record, "a") as f:
                f.write(json.dumps(entry) + "\n")

    def reply(self, code, obj=None):
        data = b"" if obj is None else json.dumps(obj).encode()
        self.send_response(code)
        if data:
            self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if data:
            self.wfile.write(data)

    def do_DELETE(self):
        self.record(None)
        m = re.match(r"^(?:/v[0-9.]+)?/containers/([^/?]+)", self.path)
        with lock:
            containers.pop(m.group(1) if m else "", None)
        self.reply(204)

    def do_POST(self):
        n = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(n) if n else b""
        body = json.loads(raw) if raw else None
        self.record(body)
        path = re.sub(r"^/v[0-9.]+", "", self.path)
        if path == "/containers/create":
            if body.get("Image") == "missing":
                return self.reply(404, {"message": "No such image: missing"})
            with lock:
                next_id[0] += 1
                cid = "c%04d" % next_id[0]
                containers[cid] = {"config": body, "proc": None}
            return self.reply(201, {"Id": cid, "Warnings": []})
        m = re.match(r"^/containers/([^/?]+)/(start|stop|wait)(?:\?(.*))?$", path)
        if not m:
            return self.reply(404, {"message": "page not found"})
        cid, op, query = m.group(1), m.group(2), m.group(3) or ""
        with lock:
            c = containers.get(cid)
        if c is None:
            return self.reply(404, {"message": "No such container: " + cid})
        if op == "start":
            cfg = c["config"]
            env = dict(e.split("=", 1) for e in cfg.get("Env") or [])
            env.setdefault("PATH", "/usr/local/bin:/usr/bin:/bin")
            c["proc"] = subprocess.Popen(cfg["Cmd"], cwd=cfg.get("WorkingDir") or None, env=env,
                                         start_new_session=True)
            return self.reply(204)
        if op == "stop":
            t = 10
            q = re.search(r"(?:^|&)t=(\d+)", query)
            if q:
                t = int(q.group(1))
            p = c["proc"]
            if p is None or p.poll() is not None:
                return self.reply(304)
            os.killpg(p.pid, signal.SIGTERM)
            try:
                p.wait(timeout=t)
            except subprocess.TimeoutExpired:
                os.killpg(p.pid, signal.SIGKILL)
                p.wait()
            return self.reply(204)
        p = c["proc"]
        code = p.wait() if p is not None else 0
        with lock:
            if c["config"].get("HostConfig", {}).get("AutoRemove"):
                containers.pop(cid, None)
        return self.reply(200, {"StatusCode": code, "Error": None})


class Server(socketserver.ThreadingMixIn, socketserver.UnixStreamServer):
    daemon_threads = True


def main():
    sock, record = sys.argv[1], sys.argv[2]
    if os.path.exists(sock):
        os.unlink(sock)
    srv = Server(sock, Handler)
    srv.record = record

    def stop(*_):
        threading.Thread(target=srv.shutdown).start()

    signal.signal(signal.SIGTERM, stop)
    srv.serve_forever()
    with lock:
        for c in containers.values():
            p = c["proc"]
            if p is not None and p.poll() is None:
                os.killpg(p.pid, signal.SIGKILL)
                p.wait()


if __name__ == "__main__":
    main()
