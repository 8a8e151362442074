"""Loopback HTTP servers in place of the model hub: one that answers every request with one
status, and one that serves checkpoint folders as a repository's revisions, stalling on a file
when asked to."""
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
    """Answers every request with `status`, and the hub's X-Error-Code `code` when given
    ("RepoNotFound", "GatedRepo")."""

    def __init__(self, status: int, code: str | None = None):
        answer = status

        class Handler(BaseHTTPRequestHandler):
            def _answer(self):
                self.send_response(answer)
                self.send_header("Content-Length", "0")
                if code is not None:
                    self.send_header("X-Error-Code", code)
                self.end_headers()

            do_GET = do_HEAD = do_POST = _answer

            def log_message(self, *args):
                pass

        super().__init__(Handler)


class ServingHub(_Stand):
    """Serves checkpoint folders as the revisions of the hub's repository `repo` (a branch or tag
    name -> folder; each revision has a commit of its own) and stalls on the file `stall`: its
    answer sends the headers and a first few bytes, then nothing more until the stand closes.
    `stalled` is set once a download of that file has begun; `revisions_asked` lists the
    revisions of the requests, as the client named them."""

    def __init__(self, repo: str, revisions: dict[str, Path], stall: str | None = None,
                 others: dict[str, Path] | None = None):
        """`others`: more repositories (id -> folder), each served as its main branch."""
        stand = self
        self.stalled = threading.Event()
        self.closing = threading.Event()
        self.revisions_asked: list[str] = []
        served = {repo: revisions, **{r: {"main": f} for r, f in (others or {}).items()}}
        tables = {}
        for name, revs in served.items():
            commits = {rev: hashlib.sha1((rev if name == repo else f"{name}@{rev}").encode()).hexdigest()
                       for rev in revs}
            tables[name] = ({**revs, **{commits[rev]: folder for rev, folder in revs.items()}},
                            {**commits, **{c: c for c in commits.values()}})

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
                # The longest id first: one repository's id may begin another's.
                repo = next((r for r in sorted(tables, key=len, reverse=True)
                             if path.startswith((f"/api/models/{r}/", f"/{r}/resolve/")) or path == f"/api/models/{r}"),
                            None)
                if repo is None:
                    return self._send(404, b"", {}, send_body)
                folders, commit_of = tables[repo]
                api, resolve = f"/api/models/{repo}/", f"/{repo}/resolve/"
                if path == api[:-1]:
                    path = f"{api}revision/main"
                if path.startswith((f"{api}tree/", f"{api}revision/")):
                    revision = path[len(api):].split("/")[1]  # tree/REV/... or revision/REV
                elif path.startswith(resolve):
                    revision = path[len(resolve):].split("/")[0]
                else:
                    return self._send(404, b"", {}, send_body)
                stand.revisions_asked.append(revision)
                folder = folders.get(revision)
                if folder is None:
                    return self._send(404, b"", {"X-Error-Code": "RevisionNotFound"}, send_body)
                files = sorted(p.name for p in folder.iterdir())
                name = path.rsplit("/", 1)[1]
                if path.startswith(f"{api}tree/"):
                    self._json([{"type": "file", "path": n, "size": (folder / n).stat().st_size,
                                 "oid": hashlib.sha1((folder / n).read_bytes()).hexdigest()} for n in files], send_body)
                elif path.startswith(f"{api}revision/"):
                    self._json({"id": repo, "sha": commit_of[revision], "siblings": [{"rfilename": n} for n in files]},
                               send_body)
                elif (folder / name).is_file():
                    body = (folder / name).read_bytes()
                    headers = {"X-Repo-Commit": commit_of[revision], "ETag": f'"{hashlib.sha256(body).hexdigest()}"'}
                    self._send(200, body, headers, send_body, 1024 if name == stall else -1)
                else:
                    self._send(404, b"", {"X-Error-Code": "EntryNotFound"}, send_body)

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


class StallingHub(ServingHub):
    """One checkpoint folder as the main branch of `repo`, stalling on the file `stall`."""

    def __init__(self, folder: Path, repo: str, stall: str):
        super().__init__(repo, {"main": folder}, stall)
