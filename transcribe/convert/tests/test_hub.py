"""Hub ids through scripts/get-model: the revision asked for reaches the hub, and the hub's
progress bars are drawn on a terminal only, as the hub's own tools draw them."""
import fcntl
import os
import pty
import struct
import subprocess
import tempfile
import termios
import unittest
from pathlib import Path

from hub_stand import ServingHub
from support import GET_MODEL, get_model, metadata_of
from tiny import whisper_checkpoint

REPO = "someone/tiny"


def run_on_a_terminal(args, env: dict) -> tuple[int, str]:
    """get-model with its stderr on a pseudo-terminal of 100 columns; the status and what the terminal got."""
    leader, follower = pty.openpty()
    fcntl.ioctl(follower, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 100, 0, 0))
    with subprocess.Popen([str(GET_MODEL), *map(str, args)], stdout=subprocess.DEVNULL, stderr=follower,
                          env={**os.environ, **env}) as p:
        os.close(follower)
        seen = b""
        while True:
            try:
                chunk = os.read(leader, 65536)
            except OSError:  # EIO: the terminal's last writer has gone
                break
            if not chunk:
                break
            seen += chunk
        p.wait(600)
    os.close(leader)
    return p.returncode, seen.decode(errors="replace")


class Hub(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.dir = Path(cls.tmp.name)
        whisper_checkpoint(cls.dir / "main")
        whisper_checkpoint(cls.dir / "v2", encoder_layers=2)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def env(self, hub: ServingHub, label: str) -> dict:
        return {"HF_ENDPOINT": hub.endpoint, "HF_HOME": str(self.dir / f"hf {label}")}

    def test_the_revision_asked_for_is_the_one_converted(self):
        cases = [("no --revision", [], 1), ("--revision main", ["--revision", "main"], 1),
                 ("--revision v2", ["--revision", "v2"], 2)]
        for label, args, layers in cases:
            with self.subTest(label), ServingHub(REPO, {"main": self.dir / "main", "v2": self.dir / "v2"}) as hub:
                out = self.dir / f"{label}.gguf"
                r = get_model(REPO, out, *args, env=self.env(hub, label))
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(metadata_of(out)["stt.whisper.encoder.n_layers"], layers)
                named = "main" if not args else args[1]
                self.assertIn(named, hub.revisions_asked)
                self.assertNotIn("v2" if named == "main" else "main", hub.revisions_asked)

    def test_a_revision_the_hub_lacks(self):
        with ServingHub(REPO, {"main": self.dir / "main"}) as hub:
            out_dir = self.dir / "lacking"
            out_dir.mkdir()
            r = get_model(REPO, out_dir / "m.gguf", "--revision", "v9", env=self.env(hub, "lacking"))
        self.assertEqual(r.returncode, 2, r.stderr)
        self.assertEqual(r.stderr, f"get-model: {REPO}: the hub has no revision 'v9' (404)\n")
        self.assertEqual(list(out_dir.iterdir()), [])

    def test_progress_bars_on_a_terminal_only(self):
        # (label, HF_HUB_DISABLE_PROGRESS_BARS or None, stderr on a terminal, bars expected)
        cases = [
            ("a pipe", None, False, False),
            ("a terminal", None, True, True),
            ("a pipe, bars asked for", "0", False, True),
            ("a terminal, bars turned off", "1", True, False),
        ]
        for label, setting, terminal, bars in cases:
            with self.subTest(label), ServingHub(REPO, {"main": self.dir / "main"}) as hub:
                env = self.env(hub, label)
                environment = {k: v for k, v in os.environ.items() if k != "HF_HUB_DISABLE_PROGRESS_BARS"}
                if setting is not None:
                    env["HF_HUB_DISABLE_PROGRESS_BARS"] = setting
                out = self.dir / f"{label}.gguf"
                if terminal:
                    status, err = run_on_a_terminal([REPO, out], {**environment, **env})
                else:
                    r = subprocess.run([str(GET_MODEL), REPO, str(out)], capture_output=True, text=True,
                                       env={**environment, **env}, timeout=600)
                    status, err = r.returncode, r.stderr
                self.assertEqual(status, 0, err)
                self.assertEqual("Fetching" in err, bars, err)
                if not bars and not terminal:
                    self.assertEqual(err, "")


if __name__ == "__main__":
    unittest.main()
