#!/usr/bin/env python3
"""A local S3 for the tests: moto_server on loopback behind a proxy of our own, or the
proxy alone in front of an S3 that already runs (--upstream-port: SeaweedFS, started once
for a test run by support/seaweedfs.py).

moto checks no signature, so the proxy checks every request with an independent
Signature Version 4 signer before it forwards it, logs it as one JSON line, and
applies the faults a test asks for (a JSON list in the faults file, read again on
every request). A server that checks signatures gets each request as the client
signed it, and one that a fault changed signed again. A "hold" rule keeps its request
until the test releases it: the proxy prints "HELD <name>" when the request arrives and
forwards it once "release <name>" comes in on stdin.

Beside them, a TLS listener with a self-signed certificate that no client should trust.

Prints "READY <proxy port> <TLS port>" once all listen; stops when its stdin closes.
"""
import argparse, ssl, tempfile, hashlib, hmac, http.client, http.server, json, os, re, socket, subprocess, sys, threading, time


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def xml_error(code, message="refused by the test proxy"):
    return ("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>%s</Code><Message>%s</Message></Error>"
            % (code, message)).encode()


def fold(value):
    return " ".join(value.split())


def expected_signature(secret, method, path, headers, signed, amz_date, region):
    canonical = "\n".join([
        method, path, "",
        "".join("%s:%s\n" % (name, fold(headers.get(name, ""))) for name in signed),
        ";".join(signed),
        headers.get("x-amz-content-sha256", ""),
    ])
    scope = "%s/%s/s3/aws4_request" % (amz_date[:8], region)
    to_sign = "\n".join(["AWS4-HMAC-SHA256", amz_date, scope, hashlib.sha256(canonical.encode()).hexdigest()])
    key = ("AWS4" + secret).encode()
    for part in (amz_date[:8], region, "s3", "aws4_request"):
        key = hmac.new(key, part.encode(), hashlib.sha256).digest()
    return hmac.new(key, to_sign.encode(), hashlib.sha256).hexdigest()


def sign_again(secret, method, path, headers, dropped):
    """The Authorization header of a request after the proxy dropped some of its headers."""
    m = AUTH.match(headers["authorization"])
    key_id, date, region, signed, _ = m.groups()
    signed = [name for name in signed.split(";") if name not in dropped]
    signature = expected_signature(secret, method, path, headers, signed, headers["x-amz-date"], region)
    return "AWS4-HMAC-SHA256 Credential=%s/%s/%s/s3/aws4_request, SignedHeaders=%s, Signature=%s" % (
        key_id, date, region, ";".join(signed), signature)


AUTH = re.compile(r"^AWS4-HMAC-SHA256 Credential=([^/]+)/(\d{8})/([^/]+)/s3/aws4_request, "
                  r"SignedHeaders=([a-z0-9;-]+), Signature=([0-9a-f]{64})$")


class Proxy(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    options = None
    lock = threading.Lock()
    used = {}
    rules_text = None
    released = {}

    @classmethod
    def gate(cls, name):
        with cls.lock:
            return cls.released.setdefault(name, threading.Event())

    def log_message(self, *args):
        pass

    def do_GET(self):
        self.handle_one()

    do_PUT = do_DELETE = do_HEAD = do_POST = do_GET

    def check_signature(self, headers, body):
        auth = headers.get("authorization", "")
        m = AUTH.match(auth)
        if not m:
            return "AuthorizationHeaderMalformed", None
        key_id, date, region, signed, signature = m.groups()
        signed = signed.split(";")
        if key_id != self.options.access_key:
            return "InvalidAccessKeyId", signed
        if signed != sorted(signed) or "host" not in signed or "x-amz-date" not in signed \
                or "x-amz-content-sha256" not in signed:
            return "AuthorizationHeaderMalformed", signed
        if headers.get("x-amz-content-sha256") != hashlib.sha256(body).hexdigest():
            return "XAmzContentSHA256Mismatch", signed
        amz_date = headers.get("x-amz-date", "")
        if amz_date[:8] != date:
            return "AuthorizationHeaderMalformed", signed
        try:
            skew = abs(time.time() - time.mktime(time.strptime(amz_date, "%Y%m%dT%H%M%SZ")) + time.timezone)
        except ValueError:
            return "AuthorizationHeaderMalformed", signed
        if skew > 900:
            return "RequestTimeTooSkewed", signed
        good = expected_signature(self.options.secret, self.command, self.path, headers, signed, amz_date, region)
        if not hmac.compare_digest(good, signature):
            return "SignatureDoesNotMatch", signed
        return None, signed

    def fault_for(self, entry):
        try:
            with open(self.options.faults) as f:
                text = f.read()
            rules = json.loads(text)
        except (OSError, ValueError):
            return None
        with self.lock:
            # A new set of rules starts its own counts.
            if text != Proxy.rules_text:
                Proxy.rules_text = text
                Proxy.used.clear()
        for i, rule in enumerate(rules):
            if rule.get("method") and rule["method"] != entry["method"]:
                continue
            if rule.get("path_contains") and rule["path_contains"] not in entry["path"]:
                continue
            if rule.get("header") and rule["header"] not in entry["headers"]:
                continue
            with self.lock:
                seen = self.used.get(i, 0)
                if "times" in rule and seen >= rule["times"]:
                    continue
                self.used[i] = seen + 1
            return rule
        return None

    def reply(self, status, headers, body, entry):
        entry["status"] = status
        self.append_log(entry)
        self.send_response(status)
        sent_length = False
        for name, value in headers:
            if name.lower() in ("transfer-encoding", "connection"):
                continue
            if name.lower() == "content-length":
                sent_length = True
            self.send_header(name, value)
        if not sent_length:
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def append_log(self, entry):
        with self.lock, open(self.options.log, "a") as f:
            f.write(json.dumps(entry) + "\n")

    def handle_one(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        headers = {k.lower(): v for k, v in self.headers.items()}
        error, signed = self.check_signature(headers, body)
        entry = {"method": self.command, "path": self.path, "signed": ";".join(signed or []),
                 "signature_ok": error is None, "headers": sorted(headers),
                 "if_match": headers.get("if-match"), "if_none_match": headers.get("if-none-match"),
                 "content_type": headers.get("content-type"), "body_bytes": len(body)}
        if error:
            return self.reply(403, [("Content-Type", "application/xml")], xml_error(error), entry)

        rule = self.fault_for(entry) or {}
        entry["fault"] = rule.get("name")
        action = rule.get("action")
        if action == "respond":
            data = rule.get("body", "").encode()
            data = data * rule.get("repeat", 1)
            return self.reply(rule["status"], list(rule.get("headers", {}).items()), data, entry)
        if action == "declare_length":
            entry["status"] = 200
            self.append_log(entry)
            self.send_response(200)
            self.send_header("Content-Length", str(rule["length"]))
            self.end_headers()
            self.wfile.write(b"x" * rule.get("send", 0))
            self.wfile.flush()
            self.close_connection = True
            return
        if action == "chunked":
            entry["status"] = 200
            self.append_log(entry)
            self.send_response(200)
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            piece = b"x" * 1048576
            left = rule["length"]
            while left > 0:
                n = min(left, len(piece))
                self.wfile.write(b"%x\r\n" % n + piece[:n] + b"\r\n")
                left -= n
            self.wfile.write(b"0\r\n\r\n")
            return
        if action == "stall_body":
            entry["status"] = 200
            self.append_log(entry)
            self.send_response(200)
            self.send_header("Content-Length", "100")
            self.end_headers()
            self.wfile.write(b"x" * 10)
            self.wfile.flush()
            time.sleep(rule["seconds"])
            self.close_connection = True
            return
        if action == "stall":
            entry["status"] = 0
            self.append_log(entry)
            time.sleep(rule["seconds"])
            self.close_connection = True
            return
        if action == "drop":
            entry["status"] = 0
            self.append_log(entry)
            self.close_connection = True
            return
        if action == "hold":
            gate = self.gate(rule["name"])
            with self.lock:
                sys.stdout.write("HELD %s\n" % rule["name"])
                sys.stdout.flush()
            gate.wait()
        dropped = []
        if action == "ignore_conditions":
            dropped = [name for name in ("if-match", "if-none-match") if headers.pop(name, None) is not None]

        upstream = http.client.HTTPConnection("127.0.0.1", self.options.upstream_port, timeout=30)
        forward = {k: v for k, v in headers.items() if k not in ("connection", "expect")}
        path = self.path
        if self.options.moto_port:
            forward["host"] = "127.0.0.1:%d" % self.options.moto_port
            # A virtual-hosted request names its bucket in the host; moto is asked in path style.
            bucket = headers.get("host", "").split(".")[0]
            if bucket in self.options.bucket and headers.get("host", "").startswith(bucket + "."):
                path = "/" + bucket + path
        elif dropped:
            forward["authorization"] = sign_again(self.options.secret, self.command, path, headers, dropped)
        upstream.request(self.command, path, body=body, headers=forward)
        answer = upstream.getresponse()
        data = answer.read()
        out = [(k, v) for k, v in answer.getheaders() if k.lower() != "content-length"]
        out.append(("Content-Length", str(len(data))))
        upstream.close()
        if action == "lose_answer":
            # The store did the work; its answer never reaches the client.
            entry["status"] = 0
            entry["upstream_status"] = answer.status
            self.append_log(entry)
            self.close_connection = True
            return
        if action == "etag":
            kept = [(k, v) for k, v in out if k.lower() != "etag"]
            etag = dict((k.lower(), v) for k, v in out).get("etag")
            if rule["form"] == "weak" and etag:
                kept.append(("ETag", "W/" + etag))
            elif rule["form"] == "fixed":
                kept.append(("ETag", "\"fixed\""))
            out = kept
        return self.reply(answer.status, out, data, entry)


class Ok(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Length", "0")
        self.end_headers()

    do_PUT = do_DELETE = do_GET


def self_signed_listener():
    folder = tempfile.mkdtemp()
    cert, key = os.path.join(folder, "cert.pem"), os.path.join(folder, "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                    "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                    "-keyout", key, "-out", cert], check=True, capture_output=True)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Ok)
    server.daemon_threads = True
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server.server_address[1]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--log", required=True)
    ap.add_argument("--faults", required=True)
    ap.add_argument("--access-key", default="AKIATESTKEY")
    ap.add_argument("--secret", default="test-secret-key")
    ap.add_argument("--bucket", action="append", default=[])
    ap.add_argument("--upstream-port", type=int, help="an S3 already running on loopback, in place of moto")
    opts = ap.parse_args()
    opts.moto_port = None

    def start_moto():
        opts.moto_port = free_port()
        return subprocess.Popen(["moto_server", "-H", "127.0.0.1", "-p", str(opts.moto_port)],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    if opts.upstream_port:
        return serve(opts)
    moto = start_moto()
    try:
        # A loaded machine (every test program of a parallel run starts its own) may take a while.
        deadline = time.time() + 60
        while time.time() < deadline:
            if moto.poll() is not None:  # its port was taken meanwhile: another one
                moto = start_moto()
            try:
                c = http.client.HTTPConnection("127.0.0.1", opts.moto_port, timeout=2)
                c.request("GET", "/")
                c.getresponse().read()
                break
            except OSError:
                time.sleep(0.05)
        for bucket in opts.bucket:
            c = http.client.HTTPConnection("127.0.0.1", opts.moto_port, timeout=5)
            c.request("PUT", "/" + bucket, body=b"")
            c.getresponse().read()
        opts.upstream_port = opts.moto_port
        serve(opts)
    finally:
        moto.terminate()
        moto.wait()


def serve(opts):
    Proxy.options = opts
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Proxy)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    tls_port = self_signed_listener()
    print("READY %d %d" % (server.server_address[1], tls_port), flush=True)
    for line in sys.stdin:
        words = line.split()
        if len(words) == 2 and words[0] == "release":
            Proxy.gate(words[1]).set()
    # Nothing stays held once the test program ends.
    with Proxy.lock:
        gates = list(Proxy.released.values())
    for gate in gates:
        gate.set()
    server.shutdown()


if __name__ == "__main__":
    main()
