"""scripts/get-model stopped part-way, as Ctrl-C, timeout(1) or CI stop it: exit status 128 + the
signal, one line, OUT as it was, nothing beside it, and no process of the run left."""
import os
import shutil
import signal
import subprocess
import tempfile
import time
import unittest
from pathlib import Path

from hub_stand import StallingHub
from support import GET_MODEL, ROOT
from tiny import whisper_checkpoint

EARLIER = b"the model that was here"

# How the stop comes: to the process alone (kill, CI), or to its whole process group (Ctrl-C on a
# terminal, timeout(1)).
HOW = [
    ("SIGTERM to the process", signal.SIGTERM, False),
    ("SIGINT to the group", signal.SIGINT, True),
    ("SIGTERM to the group", signal.SIGTERM, True),
]


def _as_a_terminal_starts_it():
    # A shell's background job starts with SIGINT ignored, and so would get-model under it.
    signal.signal(signal.SIGINT, signal.SIG_DFL)


def start(args, env=None, script: Path = GET_MODEL) -> subprocess.Popen:
    return subprocess.Popen([str(script), *map(str, args)], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            env={**os.environ, **(env or {})}, start_new_session=True,
                            preexec_fn=_as_a_terminal_starts_it)


def wait_for(what: str, ready, p: subprocess.Popen, seconds: float = 120) -> None:
    end = time.monotonic() + seconds
    while not ready():
        if p.poll() is not None:
            raise AssertionError(f"get-model ended ({p.returncode}) before {what}: {p.stderr.read()}")
        if time.monotonic() > end:
            p.kill()
            raise AssertionError(f"no {what} in {seconds} s")
        time.sleep(0.002)


def stop(p: subprocess.Popen, sig: int, group: bool) -> tuple[int, str]:
    if group:
        os.killpg(p.pid, sig)
    else:
        p.send_signal(sig)
    _, err = p.communicate(timeout=60)
    return p.returncode, err


def processes_naming(text: str) -> list[str]:
    found = []
    for d in Path("/proc").iterdir():
        try:
            cmdline = (d / "cmdline").read_bytes().replace(b"\0", b" ").decode(errors="replace")
        except OSError:
            continue  # not a process, or one that has just ended
        if d.name.isdigit() and int(d.name) != os.getpid() and text in cmdline:
            found.append(f"{d.name}: {cmdline}")
    return found


class Stops(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.dir = Path(cls.tmp.name)
        # Large enough that writing it takes most of a second after its partial file appears.
        cls.large = cls.dir / "large"
        whisper_checkpoint(cls.large, dtype="F16", encoder_layers=64)
        cls.small = cls.dir / "small"
        whisper_checkpoint(cls.small)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def out_folder(self, label: str, earlier: bool) -> tuple[Path, Path]:
        folder = self.dir / label.replace(" ", "_")
        folder.mkdir()
        out = folder / "m.gguf"
        if earlier:
            out.write_bytes(EARLIER)
        return folder, out

    def assertStopped(self, status: int, err: str, sig: int, folder: Path, out: Path, earlier: bool,
                      before: list[str] = ()):
        """`before`: the lines expected ahead of the stop's."""
        name = signal.Signals(sig).name
        self.assertEqual(status, 128 + sig, err)
        lines = err.rstrip("\n").split("\n")
        self.assertEqual(lines[:-1], list(before), err)
        self.assertEqual(lines[-1], f"get-model: interrupted by {name} before the model file was written")
        self.assertEqual(sorted(p.name for p in folder.iterdir()), ["m.gguf"] if earlier else [])
        if earlier:
            self.assertEqual(out.read_bytes(), EARLIER)
        self.assertEqual(processes_naming(str(folder)), [])

    def test_while_the_tensors_are_written(self):
        for (how, sig, group), earlier in zip(HOW, (False, True, True)):
            with self.subTest(how, earlier_file=earlier):
                folder, out = self.out_folder(f"writing {how} {earlier}", earlier)
                p = start([self.large, out, "--type", "q5_0"])
                wait_for("partial file", lambda: any(f.name.endswith(".part") for f in folder.iterdir()), p)
                status, err = stop(p, sig, group)
                self.assertNotEqual(status, 0, "the conversion ended before the stop reached it")
                self.assertStopped(status, err, sig, folder, out, earlier)

    def test_a_hang_up_ignored_from_the_start_stays_ignored(self):
        # As nohup starts it.
        folder, out = self.out_folder("under nohup", earlier=False)
        p = subprocess.Popen([str(GET_MODEL), str(self.large), str(out), "--type", "q5_0"], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True, start_new_session=True,
                             preexec_fn=lambda: signal.signal(signal.SIGHUP, signal.SIG_IGN))
        wait_for("partial file", lambda: any(f.name.endswith(".part") for f in folder.iterdir()), p)
        status, err = stop(p, signal.SIGHUP, False)
        self.assertEqual(status, 0, err)
        self.assertEqual([f.name for f in folder.iterdir()], ["m.gguf"])

    def test_through_a_link_while_the_tensors_are_written(self):
        # The partial file is made beside the link's target, in another folder.
        folder, target = self.out_folder("link target", earlier=True)
        links = self.dir / "links"
        links.mkdir()
        (links / "m.gguf").symlink_to(target)
        p = start([self.large, links / "m.gguf", "--type", "q5_0"])
        wait_for("partial file", lambda: any(f.name.endswith(".part") for f in folder.iterdir()), p)
        status, err = stop(p, signal.SIGTERM, False)
        self.assertStopped(status, err, signal.SIGTERM, folder, target, earlier=True)
        self.assertEqual([(f.name, os.readlink(f)) for f in links.iterdir()], [("m.gguf", str(target))])

    def test_while_the_weights_download(self):
        for (how, sig, group), earlier in zip(HOW, (True, False, True)):
            with self.subTest(how, earlier_file=earlier), StallingHub(self.small, "someone/tiny",
                                                                      "model.safetensors") as hub:
                folder, out = self.out_folder(f"download {how} {earlier}", earlier)
                env = {"HF_ENDPOINT": hub.endpoint, "HF_HOME": str(self.dir / f"hf {how}")}
                p = start(["someone/tiny", out], env)
                wait_for("download of the weights", hub.stalled.is_set, p)
                status, err = stop(p, sig, group)
                # stderr is a pipe: no progress bar stands before the line.
                self.assertStopped(status, err, sig, folder, out, earlier)

    def test_while_the_environment_is_made(self):
        # A project of its own, whose first run makes its environment.
        root = self.dir / "fresh project"
        (root / "scripts").mkdir(parents=True)
        shutil.copy2(GET_MODEL, root / "scripts")
        shutil.copytree(ROOT / "transcribe" / "convert", root / "transcribe" / "convert",
                        ignore=shutil.ignore_patterns("__pycache__", "tests"))
        venv = root / ".cache" / "convert-venv"
        for how, sig, group in HOW:
            with self.subTest(how):
                shutil.rmtree(venv, ignore_errors=True)  # as the first run finds it
                folder, out = self.out_folder(f"environment {how}", earlier=True)
                p = start([self.small, out], script=root / "scripts" / "get-model")
                wait_for("environment", (venv / "bin" / "python").exists, p)
                status, err = stop(p, sig, group)
                self.assertStopped(status, err, sig, folder, out, earlier=True,
                                   before=[f"get-model: making the converter's Python environment in {venv}"])
                self.assertEqual(processes_naming(str(root)), [])


if __name__ == "__main__":
    unittest.main()
