"""What the real-speech test needs before it runs: the speech environment, the speech, and the
model files, each made once and kept under the cache folder until what made it changes."""
import fcntl
import hashlib
import shutil
import subprocess
import sys
from contextlib import contextmanager
from pathlib import Path

HERE = Path(__file__).resolve().parent


class Unavailable(Exception):
    """A tool, a package, a voice or a checkpoint could not be had."""


def digest(paths: list[Path]) -> str:
    h = hashlib.sha256()
    for p in sorted(paths):
        h.update(p.name.encode() + b"\0" + p.read_bytes() + b"\0")
    return h.hexdigest()[:16]


@contextmanager
def locked(path: Path):
    """One maker at a time, in this test and in any other run of it."""
    path.parent.mkdir(parents=True, exist_ok=True)
    with open(path, "w") as f:
        fcntl.flock(f, fcntl.LOCK_EX)
        yield


def last_line(text: str) -> str:
    lines = [l for l in text.strip().splitlines() if l.strip()]
    return lines[-1] if lines else "no message"


def kept(cache: Path, kind: str, key: str) -> Path:
    """The folder for this key; folders of earlier keys are removed."""
    for old in cache.glob(kind + "-*"):
        if old.name != f"{kind}-{key}" and old.is_dir():
            shutil.rmtree(old, ignore_errors=True)
    return cache / f"{kind}-{key}"


def speech_python(root: Path) -> Path:
    """The Python of the environment made from requirements.txt, made anew when that changes."""
    req = HERE / "requirements.txt"
    venv = root / ".cache" / "real-speech-venv"
    with locked(root / ".cache" / "real-speech-venv.lock"):
        stamp = venv / "requirements.txt"
        if not stamp.exists() or stamp.read_bytes() != req.read_bytes():
            print(f"real speech: making the speech environment in {venv}", file=sys.stderr, flush=True)
            shutil.rmtree(venv, ignore_errors=True)
            for cmd in ([sys.executable, "-m", "venv", str(venv)],
                        [str(venv / "bin" / "python"), "-m", "pip", "install", "--quiet", "--disable-pip-version-check",
                         "-r", str(req)]):
                r = subprocess.run(cmd, capture_output=True, text=True)
                if r.returncode != 0:
                    shutil.rmtree(venv, ignore_errors=True)
                    raise Unavailable(f"cannot make the speech environment ({' '.join(cmd[:4])}): {last_line(r.stderr)}")
            shutil.copyfile(req, stamp)
    return venv / "bin" / "python"


def speech(root: Path, cache: Path) -> Path:
    """The folder speech.py filled, made again when the sentences or the speech makers change."""
    if shutil.which("espeak-ng") is None:
        raise Unavailable("espeak-ng is not installed (scripts/install-deps installs it)")
    python = speech_python(root)
    key = digest([HERE / "sentences.py", HERE / "speech.py", HERE / "requirements.txt"])
    with locked(cache / "speech.lock"):
        out = kept(cache, "speech", key)
        if not (out / "long.json").exists():
            t = out.with_name(out.name + ".part")
            shutil.rmtree(t, ignore_errors=True)
            r = subprocess.run([str(python), str(HERE / "speech.py"), str(t)], capture_output=True, text=True)
            if r.returncode != 0:
                sys.stderr.write(r.stderr)
                raise Unavailable(f"cannot make the test speech: {last_line(r.stderr)}")
            t.rename(out)
    return out


def models(root: Path, cache: Path, wanted: dict[str, tuple[str, str]]) -> dict[str, Path]:
    """Each model file through scripts/get-model, made again when the converter changes."""
    get_model = root / "scripts" / "get-model"
    if not get_model.exists():
        raise Unavailable(f"{get_model} is missing")
    convert = root / "transcribe" / "convert"
    key = digest([get_model] + [p for p in convert.rglob("*") if p.is_file() and "__pycache__" not in p.parts])
    files = {}
    with locked(cache / "models.lock"):
        folder = kept(cache, "models", key)
        folder.mkdir(parents=True, exist_ok=True)
        for name, (source, kind) in wanted.items():
            path = folder / f"{name}.gguf"
            if not path.exists():
                print(f"real speech: scripts/get-model {source} --type {kind}", file=sys.stderr, flush=True)
                r = subprocess.run([str(get_model), source, str(path), "--type", kind], capture_output=True, text=True)
                if r.returncode != 0 or not path.exists():
                    sys.stderr.write(r.stderr)
                    raise Unavailable(f"scripts/get-model {source} --type {kind} failed: {last_line(r.stderr)}")
            files[name] = path
    return files
