#!/usr/bin/python3
"""A small S3-compatible server for tests.

Path-style requests only: HEAD /bucket, GET /bucket?list-type=2 (paged), and
PUT/GET/DELETE /bucket/key. Every request must carry a valid AWS Signature V4
(header form), checked here independently with hmac/hashlib. Objects live in memory.

Control requests (unsigned, for the tests), under /__ctl/:
  POST /__ctl/fail?method=PUT&count=2&status=500&match=CURRENT
       the next `count` matching requests fail with `status`
  GET  /__ctl/keys    every stored key, one per line
  GET  /__ctl/object?key=K   the object's bytes
The port is printed on the first line of standard output.
"""
import argparse
import hashlib
import hmac
import re
import sys
import threading
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from xml.sax.saxutils import escape


def sha256_hex(b):
    return hashlib.sha256(b).hexdigest()


def sign(key, msg):
    return hmac.new(key, msg.encode(), hashlib.sha256).digest()


def encode(s):
    return urllib.parse.quote(s, safe="-_.~")


class State:
    def __init__(self, args):
        self.ak = args.access_key
        self.sk = args.secret_key
        self.region = args.region
        self.page = args.page_size
        self.buckets = {b: {} for b in args.bucket}
        self.faults = []
        self.lock = threading.Lock()


AUTH_RE = re.compile(
    r"AWS4-HMAC-SHA256 Credential=([^/]+)/(\d{8})/([^/]+)/s3/aws4_request, "
    r"SignedHeaders=([a-z0-9;-]+), Signature=([0-9a-f]{64})$")


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def reply(self, status, body=b"", ctype="application/xml"):
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def error(self, status, code):
        body = ("<?xml version=\"1.0\"?><Error><Code>%s</Code><Message>%s</Message></Error>"
                % (code, code)).encode()
        self.reply(status, body)

    def body(self):
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(n) if n else b""

    def check_signature(self, raw_path, raw_query, payload):
        st = self.server.state
        m = AUTH_RE.match(self.headers.get("Authorization", ""))
        if not m:
            return "AccessDenied"
        ak, date, region, signed, signature = m.groups()
        if ak != st.ak:
            return "InvalidAccessKeyId"
        if region != st.region:
            return "AuthorizationHeaderMalformed"
        amz_date = self.headers.get("x-amz-date", "")
        if not amz_date.startswith(date):
            return "AccessDenied"
        if self.headers.get("x-amz-content-sha256") != sha256_hex(payload):
            return "XAmzContentSHA256Mismatch"
        names = signed.split(";")
        if "host" not in names:
            return "AccessDenied"
        headers = ""
        for n in names:
            v = self.headers.get(n)
            if v is None:
                return "AccessDenied"
            headers += n + ":" + " ".join(v.strip().split()) + "\n"
        pairs = urllib.parse.parse_qsl(raw_query, keep_blank_values=True)
        query = "&".join("%s=%s" % kv for kv in sorted((encode(k), encode(v)) for k, v in pairs))
        canonical = "\n".join([self.command, raw_path, query, headers, signed,
                               sha256_hex(payload)])
        scope = "%s/%s/s3/aws4_request" % (date, region)
        to_sign = "\n".join(["AWS4-HMAC-SHA256", amz_date, scope, sha256_hex(canonical.encode())])
        key = sign(("AWS4" + st.sk).encode(), date)
        key = sign(key, region)
        key = sign(key, "s3")
        key = sign(key, "aws4_request")
        want = hmac.new(key, to_sign.encode(), hashlib.sha256).hexdigest()
        if not hmac.compare_digest(want, signature):
            return "SignatureDoesNotMatch"
        return None

    def fault(self, key):
        st = self.server.state
        with st.lock:
            for f in st.faults:
                if f["count"] > 0 and f["method"] in ("", self.command) and f["match"] in key:
                    f["count"] -= 1
                    return f["status"]
        return None

    def control(self, path, query):
        st = self.server.state
        q = dict(urllib.parse.parse_qsl(query))
        if path == "/__ctl/fail":
            with st.lock:
                st.faults.append({"method": q.get("method", ""), "count": int(q.get("count", "1")),
                                  "status": int(q.get("status", "500")),
                                  "match": q.get("match", "")})
            return self.reply(200)
        if path == "/__ctl/keys":
            with st.lock:
                keys = sorted("%s/%s" % (b, k) for b, objs in st.buckets.items() for k in objs)
            return self.reply(200, "".join(k + "\n" for k in keys).encode(), "text/plain")
        if path == "/__ctl/object":
            bucket, _, key = q.get("key", "").partition("/")
            with st.lock:
                data = st.buckets.get(bucket, {}).get(key)
            if data is None:
                return self.error(404, "NoSuchKey")
            return self.reply(200, data, "application/octet-stream")
        return self.error(400, "BadControl")

    def handle_any(self):
        raw_path, _, raw_query = self.path.partition("?")
        payload = self.body()
        if raw_path.startswith("/__ctl/"):
            return self.control(raw_path, raw_query)
        problem = self.check_signature(raw_path, raw_query, payload)
        if problem:
            return self.error(403, problem)
        parts = raw_path.lstrip("/").split("/", 1)
        bucket = urllib.parse.unquote(parts[0])
        key = urllib.parse.unquote(parts[1]) if len(parts) > 1 else ""
        status = self.fault(key)
        if status:
            return self.error(status, "InjectedFault")
        st = self.server.state
        with st.lock:
            objs = st.buckets.get(bucket)
            if objs is None:
                return self.error(404, "NoSuchBucket")
            if not key:
                if self.command == "HEAD":
                    return self.reply(200)
                if self.command == "GET":
                    return self.list(objs, dict(urllib.parse.parse_qsl(raw_query)))
                return self.error(405, "MethodNotAllowed")
            if self.command == "PUT":
                objs[key] = payload
                return self.reply(200)
            if self.command == "GET":
                if key not in objs:
                    return self.error(404, "NoSuchKey")
                return self.reply(200, objs[key], "application/octet-stream")
            if self.command == "DELETE":
                objs.pop(key, None)
                return self.reply(204)
        return self.error(405, "MethodNotAllowed")

    def list(self, objs, q):
        if q.get("list-type") != "2":
            return self.error(400, "InvalidArgument")
        prefix = q.get("prefix", "")
        delim = q.get("delimiter", "")
        start = q.get("continuation-token", "")
        keys, prefixes = [], set()
        for k in sorted(objs):
            if not k.startswith(prefix):
                continue
            rest = k[len(prefix):]
            if delim and delim in rest:
                prefixes.add(prefix + rest.split(delim)[0] + delim)
            else:
                keys.append(k)
        keys = [k for k in keys if k > start]
        page = keys[: self.server.state.page]
        truncated = len(keys) > len(page)
        xml = "<?xml version=\"1.0\"?><ListBucketResult><Prefix>%s</Prefix>" % escape(prefix)
        for k in page:
            xml += "<Contents><Key>%s</Key><Size>%d</Size></Contents>" % (escape(k), len(objs[k]))
        for p in sorted(prefixes):
            xml += "<CommonPrefixes><Prefix>%s</Prefix></CommonPrefixes>" % escape(p)
        xml += "<IsTruncated>%s</IsTruncated>" % ("true" if truncated else "false")
        if truncated:
            xml += "<NextContinuationToken>%s</NextContinuationToken>" % escape(page[-1])
        xml += "</ListBucketResult>"
        return self.reply(200, xml.encode())

    do_GET = do_PUT = do_DELETE = do_HEAD = do_POST = handle_any


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--access-key", required=True)
    p.add_argument("--secret-key", required=True)
    p.add_argument("--region", required=True)
    p.add_argument("--bucket", action="append", default=[])
    p.add_argument("--page-size", type=int, default=1000)
    args = p.parse_args()
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    server.state = State(args)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
