#!/usr/bin/env python3
"""SeaweedFS as a second local S3 for the tests, started once for a whole test run.

  seaweedfs.py start --weed PATH --state DIR   starts `weed server` on loopback in the background,
                                               creates the tests' buckets and writes DIR/stand.json
  seaweedfs.py stop --state DIR                stops it and removes its data

Unlike moto it checks every signature itself, so the proxy of support/s3_fixture.py forwards
requests to it as the client signed them.
"""
import argparse, datetime, hashlib, hmac, http.client, json, os, shutil, signal, socket, subprocess, sys, tempfile, time

ACCESS_KEY = "AKIATESTKEY"
SECRET = "test-secret-key"
BUCKETS = ["bk1"]
# Virtual-hosted requests reach it as <bucket>.localhost.
DOMAIN = "localhost"


def fail(message):
    print("seaweedfs: " + message, file=sys.stderr)
    sys.exit(1)


def free_ports(n):
    # Held together so that no two are the same.
    socks = []
    try:
        for _ in range(n):
            s = socket.socket()
            s.bind(("127.0.0.1", 0))
            socks.append(s)
        return [s.getsockname()[1] for s in socks]
    finally:
        for s in socks:
            s.close()


def signed_request(port, method, path, body=b""):
    now = datetime.datetime.now(datetime.timezone.utc)
    amz_date, day = now.strftime("%Y%m%dT%H%M%SZ"), now.strftime("%Y%m%d")
    host = "127.0.0.1:%d" % port
    payload = hashlib.sha256(body).hexdigest()
    headers = {"host": host, "x-amz-content-sha256": payload, "x-amz-date": amz_date}
    signed = sorted(headers)
    canonical = "\n".join([method, path, "", "".join("%s:%s\n" % (k, headers[k]) for k in signed),
                           ";".join(signed), payload])
    scope = "%s/us-east-1/s3/aws4_request" % day
    to_sign = "\n".join(["AWS4-HMAC-SHA256", amz_date, scope, hashlib.sha256(canonical.encode()).hexdigest()])
    key = ("AWS4" + SECRET).encode()
    for part in (day, "us-east-1", "s3", "aws4_request"):
        key = hmac.new(key, part.encode(), hashlib.sha256).digest()
    signature = hmac.new(key, to_sign.encode(), hashlib.sha256).hexdigest()
    headers["authorization"] = "AWS4-HMAC-SHA256 Credential=%s/%s, SignedHeaders=%s, Signature=%s" % (
        ACCESS_KEY, scope, ";".join(signed), signature)
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    c.request(method, path, body=body, headers=headers)
    answer = c.getresponse()
    data = answer.read()
    c.close()
    return answer.status, data


def identities():
    return {"identities": [
        {"name": "tests", "credentials": [{"accessKey": ACCESS_KEY, "secretKey": SECRET}],
         "actions": ["Admin", "Read", "Write", "List", "Tagging"]}
    ]}


def launch(weed, data, log_path):
    """A weed server on free ports, once it answers; None when it did not come up."""
    master, volume, filer, s3, *grpc = free_ports(8)
    args = [weed, "server", "-ip=127.0.0.1", "-ip.bind=127.0.0.1", "-dir=" + data,
            "-master.port=%d" % master, "-master.port.grpc=%d" % grpc[0], "-master.telemetry=false",
            # Every bucket takes volumes of its own: small ones, and many.
            "-master.volumeSizeLimitMB=8", "-volume.max=400",
            "-volume.port=%d" % volume, "-volume.port.grpc=%d" % grpc[1], "-volume.preStopSeconds=0",
            "-filer", "-filer.port=%d" % filer, "-filer.port.grpc=%d" % grpc[2],
            "-filer.localSocket=" + os.path.join(data, "filer.sock"),
            "-s3", "-s3.port=%d" % s3, "-s3.port.grpc=%d" % grpc[3],
            "-s3.config=" + os.path.join(data, "identities.json"),
            # As on AWS, a PUT into a missing bucket fails rather than creating it.
            "-s3.autoCreateBucket=false",
            "-s3.domainName=" + DOMAIN, "-s3.port.iceberg=0", "-s3.port.lance=0",
            "-s3.localSocket=" + os.path.join(data, "s3.sock")]
    with open(log_path, "w") as log:
        server = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
                                  start_new_session=True, cwd=data)
    deadline = time.time() + 60
    while time.time() < deadline and server.poll() is None:
        try:
            # Up once it answers a signed request about its buckets.
            if signed_request(s3, "GET", "/")[0] == 200:
                return server, s3
        except OSError:
            pass
        time.sleep(0.2)
    end(server.pid)
    return None


def ready(s3):
    """None once the tests' buckets exist and an object goes in and comes back, else what failed."""
    for bucket in BUCKETS:
        # The first bucket waits for volumes to be grown.
        deadline = time.time() + 60
        while True:
            status, body = signed_request(s3, "PUT", "/" + bucket)
            if status == 200 or b"BucketAlreadyOwnedByYou" in body:
                break
            if time.time() > deadline:
                return "could not create bucket %s: HTTP %d %s" % (bucket, status, body[:300])
            time.sleep(0.2)
    deadline = time.time() + 60
    while True:
        put, _ = signed_request(s3, "PUT", "/%s/ready" % BUCKETS[0], b"ready")
        got, body = signed_request(s3, "GET", "/%s/ready" % BUCKETS[0])
        if put == 200 and got == 200 and body == b"ready":
            signed_request(s3, "DELETE", "/%s/ready" % BUCKETS[0])
            return None
        if time.time() > deadline:
            return "SeaweedFS does not store objects: PUT %d, GET %d" % (put, got)
        time.sleep(0.2)


def start(opts):
    if not os.access(opts.weed, os.X_OK):
        fail("%s is missing: scripts/install-deps builds SeaweedFS (it needs Go at /usr/local/go/bin or on PATH)"
             % opts.weed)
    stop_running(opts.state)
    os.makedirs(opts.state, exist_ok=True)
    log_path = os.path.join(opts.state, "weed.log")
    # A short path: weed puts unix sockets in it.
    data = tempfile.mkdtemp(prefix="weed-")
    began = time.time()
    try:
        with open(os.path.join(data, "identities.json"), "w") as f:
            json.dump(identities(), f)
        # A port taken between choosing it and weed binding it: other ports.
        for _ in range(3):
            up = launch(os.path.abspath(opts.weed), data, log_path)
            if up:
                break
        else:
            raise RuntimeError("weed server did not start; its log: " + log_path)
        server, s3 = up
        problem = ready(s3)
        if problem:
            end(server.pid)
            raise RuntimeError(problem + "; weed's log: " + log_path)
    except (OSError, RuntimeError) as e:
        shutil.rmtree(data, ignore_errors=True)
        fail(str(e))
    stand = {"pid": server.pid, "data": data, "s3_port": s3, "domain": DOMAIN, "buckets": BUCKETS}
    tmp = os.path.join(opts.state, "stand.json.tmp")
    with open(tmp, "w") as f:
        json.dump(stand, f)
    os.replace(tmp, os.path.join(opts.state, "stand.json"))
    print("seaweedfs: S3 on 127.0.0.1:%d, up in %.1f s" % (s3, time.time() - began))


def alive(pid):
    # An orphan that nobody reaps stays a zombie: that counts as gone.
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def stop_running(state):
    path = os.path.join(state, "stand.json")
    try:
        with open(path) as f:
            stand = json.load(f)
    except (OSError, ValueError):
        return
    os.remove(path)
    end(stand["pid"])
    shutil.rmtree(stand["data"], ignore_errors=True)


def end(pid):
    # Its data goes with it, so a short grace is enough.
    try:
        os.killpg(pid, signal.SIGTERM)
        deadline = time.time() + 2
        while time.time() < deadline and alive(pid):
            time.sleep(0.1)
        os.killpg(pid, signal.SIGKILL)
    except ProcessLookupError:
        pass


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("command", choices=["start", "stop"])
    ap.add_argument("--weed")
    ap.add_argument("--state", required=True)
    opts = ap.parse_args()
    if opts.command == "start":
        if not opts.weed:
            fail("start needs --weed")
        start(opts)
    else:
        stop_running(opts.state)


if __name__ == "__main__":
    main()
