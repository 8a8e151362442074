"""A loopback HTTP server in place of the model hub that answers every request with one status."""
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


class RefusingHub:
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

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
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
