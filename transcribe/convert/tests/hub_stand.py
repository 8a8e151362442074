"""Loopback HTTP servers in place of the model hub: one that answers every request with one
status, and one that serves a checkpoint folder but stalls on one of its files."""
import hashlib
import json
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path


class _Stand:
    """A loopback server on a free port, serving on its own thread while the stand is entered."""

    def __init__(self, handler):
        self.server = ThreadingHTTPServer(("127.0.0.1", 0), handler)
        self.server.daemon_threads = True
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)

    @property
    def endpoint(self) -> str:
        return f"http://127.0.0.1:{self.server.server_address[1]}"

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.server.shutdown()
        self.server.server_close()


class RefusingHub(_Stand):
    def __init__(self, status: int):
        answer = status

        class Handler(BaseHTTPRequestHandler):
            def _answer(self):
                self.send_response(answer)
                self.send_header("Content-Length", "0")
                self.end_headers()

            do_GET = do_HEAD = do_POST = _answer

            def log_message(self, *args):
                pass

        super().__init__(Handler)


class StallingHub(_Stand):
    """Serves a checkpoint folder as the hub's repository `repo` and stalls on `stall`: its answer
    sends the headers and a first few bytes, then nothing more until the stand closes. `stalled`
    is set once a download of that file has begun."""

    COMMIT = "0123456789abcdef0123456789abcdef01234567"

    def __init__(self, folder: Path, repo: str, stall: str):
        stand = self
        self.stalled = threading.Event()
        self.closing = threading.Event()

        class Handler(BaseHTTPRequestHandler):
            def _send(self, status: int, body: bytes, headers: dict, send_body: bool, stall_after: int = -1):
                self.send_response(status)
                for k, v in {"Content-Length": str(len(body)), **headers}.items():
                    self.send_header(k, v)
                self.end_headers()
                if not send_body:
                    return
                if stall_after >= 0:
                    self.wfile.write(body[:stall_after])
                    self.wfile.flush()
                    stand.stalled.set()
                    stand.closing.wait(60)
                    return
                self.wfile.write(body)

            def _json(self, value, send_body: bool):
                self._send(200, json.dumps(value).encode(), {"Content-Type": "application/json"}, send_body)

            def _answer(self, send_body: bool):
                path = self.path.split("?")[0]
                files = sorted(p.name for p in folder.iterdir())
                if path.startswith(f"/api/models/{repo}/tree/"):
                    self._json([{"type": "file", "path": n, "size": (folder / n).stat().st_size,
                                 "oid": hashlib.sha1((folder / n).read_bytes()).hexdigest()} for n in files], send_body)
                elif path in (f"/api/models/{repo}", f"/api/models/{repo}/revision/main"):
                    self._json({"id": repo, "sha": stand.COMMIT, "siblings": [{"rfilename": n} for n in files]},
                               send_body)
                elif path.startswith(f"/{repo}/resolve/") and (folder / path.rsplit("/", 1)[1]).is_file():
                    name = path.rsplit("/", 1)[1]
                    body = (folder / name).read_bytes()
                    headers = {"X-Repo-Commit": stand.COMMIT, "ETag": f'"{hashlib.sha256(body).hexdigest()}"'}
                    self._send(200, body, headers, send_body, 1024 if name == stall else -1)
                else:
                    self._send(404, b"", {}, send_body)

            def do_GET(self):
                self._answer(True)

            def do_HEAD(self):
                self._answer(False)

            def log_message(self, *args):
                pass

        super().__init__(Handler)

    def __exit__(self, *exc):
        self.closing.set()
        super().__exit__(*exc)
