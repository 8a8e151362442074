"""Fuzzing of the converter's handling of what a checkpoint folder holds: config.json and the other
JSON files, tokenizer.json, the weights' index and the chat template. Each input picks a tiny
checkpoint of one family and tampers with it (JSON values set to extreme numbers, wrong types, deep
nesting, removed keys; raw bytes; an index naming other files; a generated or spliced template),
then converts it in this process. A ConvertError is a refusal, which is what bad input gets; any
other exception is a finding, and so are an input that takes too long (-timeout) and a MemoryError
(the address space is capped), since sizes must be checked before anything is made from them.

  fuzz_convert.py [libFuzzer flags] [corpus dirs]   coverage-guided, with atheris
  fuzz_convert.py --loop SECONDS [--seed N]         a seeded mutation loop, where atheris is missing
  fuzz_convert.py --replay FILE...                  runs inputs once, printing what each gives

transcribe/convert/fuzz/run makes the environment and runs it."""
import json
import os
import random
import re
import resource
import shutil
import signal
import sys
import tempfile
import time
import traceback
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parents[2]
sys.path.insert(0, str(ROOT / "transcribe"))
sys.path.insert(0, str(ROOT / "transcribe" / "convert" / "tests"))
os.environ.setdefault("GET_MODEL_TEMPLATE_SECONDS", "1")
os.environ.setdefault("HF_HUB_OFFLINE", "1")  # no input reaches the hub

try:
    import atheris
except ImportError:
    atheris = None


def _import_converter():
    # Under atheris, the converter and Jinja are instrumented for coverage.
    global Checkpoint, ConvertError, gguf_out, resolve, one_line
    from convert import gguf_out  # noqa: F811
    from convert.checkpoint import Checkpoint  # noqa: F811
    from convert.command import one_line  # noqa: F811
    from convert.errors import ConvertError  # noqa: F811
    from convert.source import resolve  # noqa: F811
    import jinja2  # noqa: F401


if atheris is not None:
    with atheris.instrument_imports(include=["convert", "jinja2"]):
        _import_converter()
else:
    _import_converter()

import tiny  # noqa: E402  (the tests' tiny checkpoints)

MEMORY = 6 << 30  # address space: a MemoryError past it is a finding
DEEP_BUDGET = 1 << 21  # brackets the deep markers of one JSON file may become, in all
SLOW = 20  # seconds one input may take in the loop (atheris: -timeout)
# Where the tampered checkpoints go: the run script's folder, which it removes (libFuzzer ends the
# process with exit(), past this module's own clean-up), or a new one of this process.
WORK = Path(os.environ.get("CONVERT_FUZZ_WORK") or tempfile.mkdtemp(
    prefix="convert-fuzz-", dir="/dev/shm" if os.path.isdir("/dev/shm") else None))


def _seeds() -> list[Path]:
    made = WORK / "seeds"
    tiny.whisper_checkpoint(made / "whisper")
    tiny.parakeet_checkpoint(made / "parakeet")
    tiny.parakeet_tdt_checkpoint(made / "parakeet_tdt")
    tiny.whisper_checkpoint(made / "whisper_sharded", shards=2)
    references = sorted((ROOT / "transcribe" / "tests" / "references").glob("*/checkpoint"))
    return [made / "whisper", made / "parakeet", made / "parakeet_tdt", made / "whisper_sharded", *references]


SEEDS = _seeds()


class Draw:
    """Decisions drawn from the input's bytes, zero once they run out."""

    def __init__(self, data: bytes):
        self.data, self.at = data, 0

    def byte(self) -> int:
        if self.at >= len(self.data):
            return 0
        self.at += 1
        return self.data[self.at - 1]

    def below(self, n: int) -> int:
        if n <= 1:
            return 0
        value = 0
        for _ in range((n.bit_length() + 7) // 8):
            value = value << 8 | self.byte()
        return value % n

    def pick(self, seq):
        return seq[self.below(len(seq))]

    def text(self, longest: int) -> str:
        n = self.below(longest + 1)
        return bytes(self.byte() for _ in range(n)).decode("latin-1")


INTS = [0, 1, 2, 3, 4, 7, 8, 16, 80, 128, 320, 1000, 1024, 1025, 4096, 65536, 65537, 10 ** 6, 2 ** 31 - 1, 2 ** 31,
        2 ** 32 - 1, 2 ** 32, 2 ** 53, 2 ** 63, 2 ** 64, 10 ** 12, 10 ** 30, -1, -2, -2 ** 31, -2 ** 63, 10 ** 400]


def _value(d: Draw, old):
    kind = d.below(16)
    if kind < 5:
        return d.pick(INTS) if d.below(4) else (old + d.pick([-1, 1, 2, 1000]) if isinstance(old, int) else 1)
    if kind == 5:
        return d.pick([0.0, -0.0, 0.5, 1e-300, 1e300, 1e308, float("nan"), float("inf"), -float("inf"), 3.5])
    if kind == 6:
        return d.pick(["", "x", "4", "gelu", "silu", "relu", "BPE", "NFC", "<|endoftext|>", "../x", "/etc/passwd",
                       "\ud800", "a\x00b", "\u2028"]) \
            if d.below(2) else d.text(40)
    if kind == 7:
        return d.pick([True, False, None])
    if kind == 8:
        return d.pick([[], [0], [1, 2, 3], ["a", "b"], [[1]], [None], [-1, 2 ** 40]])
    if kind == 9:
        return d.pick([{}, {"a": 1}, {"type": "BPE"}, {"id": 1, "content": "x"}])
    if kind == 10:
        return f"__DEEP_{d.pick([10, 100, 900, 2000, 100000])}__"
    if kind == 11:
        return "x" * d.pick([1000, 70000, 1 << 20])
    if kind == 12:
        if isinstance(old, (list, dict)):
            return old
        # Ten thousand copies of a long text would be gigabytes of JSON to write.
        return [old] * d.pick([2, 100, 10000] if not isinstance(old, str) or len(old) <= 4096 else [2, 100])
    if kind == 13 and isinstance(old, list) and old:
        return old[: d.below(len(old))]
    if kind == 14 and isinstance(old, str):
        return old + d.text(8)
    return d.pick(INTS)


def _paths(doc, limit: int = 4000) -> list[tuple]:
    """Every path to a value of the document (keys and indices), the first `limit` of them."""
    out, todo = [], [()]
    while todo and len(out) < limit:
        path = todo.pop()
        out.append(path)
        value = doc
        for p in path:
            value = value[p]
        if isinstance(value, dict):
            todo += [(*path, k) for k in list(value)[:64]]
        elif isinstance(value, list):
            todo += [(*path, i) for i in range(min(len(value), 16))]
    return out


def _mutate_json(d: Draw, path: Path) -> None:
    if path.is_symlink() or not path.is_file():
        return  # an earlier step made it a link (to /dev/zero, say): the converter's to read, not ours
    try:
        doc = json.loads(path.read_text(encoding="utf-8"))
    except ValueError:
        return
    for _ in range(1 + d.below(3)):
        paths = _paths(doc)
        where = d.pick(paths)
        if not where:
            doc = _value(d, doc) if d.below(8) == 0 else doc
            continue
        parent = doc
        for p in where[:-1]:
            parent = parent[p]
        key = where[-1]
        if d.below(6) == 0 and isinstance(parent, dict):
            del parent[key]
        elif d.below(8) == 0 and isinstance(parent, dict):
            parent[d.pick(["num_hidden_layers", "encoder_layers", "vocab_size", "hidden_size", "model_type",
                           "chat_template", "added_tokens", "weight_map", "feature_extractor"])] = _value(d, None)
        else:
            parent[key] = _value(d, parent[key])
    text = json.dumps(doc, ensure_ascii=d.below(2) == 0)
    # Each marker becomes that deep a nest, in one pass and within one budget for them all: a
    # list of ten thousand deep markers took minutes to build, one at a time.
    budget = [DEEP_BUDGET]

    def nest(marker: re.Match) -> str:
        n = max(1, min(int(marker.group(1)), budget[0] // 2))
        budget[0] -= 2 * n
        return "[" * n + "]" * n

    path.write_text(re.sub(r'"__DEEP_(\d+)__"', nest, text), encoding="utf-8")


def _mutate_bytes(d: Draw, path: Path) -> None:
    if path.is_symlink() or not path.is_file():
        return
    raw = bytearray(path.read_bytes())
    for _ in range(1 + d.below(8)):
        at = d.below(len(raw) + 1)
        op = d.below(3)
        if op == 0 and raw:
            raw[min(at, len(raw) - 1)] = d.byte()
        elif op == 1:
            raw[at:at] = d.pick([b"[", b"{", b"\"", b",", b"9" * 30, b"\\u0000", b"\xff", b"-", b"e999"])
        else:
            del raw[at:at + d.below(16)]
    path.write_bytes(bytes(raw))


PIECES = ["{% for i in range(N) %}", "{% endfor %}", "{{ 'x' * N }}", "{{ [0] * N }}", "{{ x ~ x }}",
          "{% set ns = namespace(s='ab') %}", "{% set ns.s = ns.s ~ ns.s %}", "{% set ns.s = ns.s + ns.s %}",
          "{% macro f(n) %}", "{% endmacro %}", "{{ f(N) }}", "{{ f(n - 1) }}", "{{ raise_exception('M\nM') }}",
          "{{ messages[0]['content'] }}", "{% for m in messages %}{{ m['role'] }}{% endfor %}",
          "{% if add_generation_prompt %}", "{% endif %}", "{% else %}", "{{ 'T' | center(N) }}",
          "{{ 'T' | indent(N) }}", "{{ 'T' | truncate(N) }}", "{{ 'T' | wordwrap(N) }}", "{{ N ** N }}",
          "{{ N * N }}", "{{ '%Nd' % N }}", "{{ '%*d' % (N, 1) }}", "{{ '{:>N}'.format(1) }}",
          "{{ ''.__class__.__mro__ }}", "{{ cycler(1, 2).next() }}", "{{ joiner()() }}", "{{ lipsum(N) }}",
          "{{ 'ab' | replace('a', 'x' * N) }}", "{{ range(N) | list | join(',') }}", "{{ 'T'.ljust(N) }}",
          "{{ 'T'.zfill(N) }}", "{{ dict(a=N) }}", "{{ N // 0 }}", "{{ 'a' | batch(N) | list }}",
          "{% for x in 'abc' recursive %}{{ loop(x) }}{% endfor %}", "{% break %}", "{% continue %}",
          "<|im_start|>", "<|im_end|>", "<|audio_start|><|audio_pad|><|audio_end|>", "assistant\n",
          "language English<asr_text>", "{{ bos_token }}", "{{ eos_token }}", "{%", "}}", "{{", "%}", "{#", "#}",
          "{% raw %}", "{% endraw %}", "{% filter upper %}", "{% endfilter %}", "{% set x %}", "{% endset %}",
          "{% include 'x' %}", "{% import 'x' as y %}", "{% extends 'x' %}", "{{ self }}", "{{ caller() }}",
          "{% call f(N) %}", "{% endcall %}", "{{ '\\ud800' }}", "{{ x.__init__ }}", "{{ messages.append(1) }}",
          "\n", " "]
TEMPLATE_INTS = [0, 1, 2, 10, 40, 1000, 10000, 10001, 65536, 100000, 10 ** 10, -1]


def _template(d: Draw, folder: Path) -> None:
    path = folder / "chat_template.jinja"
    base = path.read_text(encoding="utf-8", errors="replace") \
        if path.is_file() and not path.is_symlink() and d.below(2) else ""
    if path.is_symlink():
        path.unlink()
    parts = [base]
    for _ in range(d.below(12)):
        piece = d.pick(PIECES).replace("N", str(d.pick(TEMPLATE_INTS)))
        at = d.below(len(parts) + 1)
        parts.insert(at, piece)
    text = "".join(parts)
    if d.below(4) == 0 and text:
        at = d.below(len(text))
        text = text[:at] + text[at + d.below(20):]
    path.write_text(text, encoding="utf-8")


def _index(d: Draw, folder: Path) -> None:
    weights = sorted(p for p in folder.glob("*.safetensors") if not p.is_symlink())
    names = []
    from safetensors import safe_open
    for w in weights:
        with safe_open(str(w), framework="numpy") as f:
            names += [(k, w.name) for k in f.keys()]
    choice = d.below(4)
    if choice == 0 and (folder / "model.safetensors").is_file():
        # The weights moved to a subfolder, or out of the folder.
        sub = folder / d.pick(["sub", "../outside"])
        sub.mkdir(exist_ok=True)
        shutil.move(folder / "model.safetensors", sub / "model.safetensors")
        shard = f"{sub.name if sub.parent == folder else '../outside'}/model.safetensors"
        weight_map = {k: shard for k, _ in names}
    else:
        weird = [None, 7, ["a.safetensors"], "", ".", "..", "/etc/passwd", "../x.safetensors", "a\\b.safetensors",
                 "a//b.safetensors", "missing.safetensors", "model.safetensors", "x" * 300 + ".safetensors",
                 "model.safetensors.index.json", "config.json", "\0.safetensors"]
        weight_map = {k: (d.pick(weird) if d.below(8) == 0 else v) for k, v in names}
        if d.below(4) == 0 and weight_map:
            weight_map.pop(d.pick(sorted(weight_map)))
    if choice == 1 and len(weights) > 1:
        (folder / "model.safetensors").unlink(missing_ok=True)
    doc = {"metadata": {}, "weight_map": weight_map}
    if d.below(8) == 0:
        doc = d.pick([{"weight_map": []}, {"weight_map": {}}, {}, {"weight_map": {"a": {"b": 1}}}])
    (folder / "model.safetensors.index.json").write_text(json.dumps(doc))


def _link(d: Draw, folder: Path) -> None:
    files = sorted(p for p in folder.iterdir() if p.is_file() and not p.is_symlink())
    if not files:
        return
    victim = d.pick(files)
    away = folder.parent / "outside" / victim.name
    away.parent.mkdir(exist_ok=True)
    shutil.copy(victim, away)
    victim.unlink()
    victim.symlink_to(d.pick([str(away), f"../outside/{victim.name}", "/dev/zero", "missing", victim.name]))


def _tamper(d: Draw, folder: Path) -> None:
    jsons = sorted(p for p in folder.iterdir() if p.suffix == ".json" and not p.is_symlink())
    for _ in range(1 + d.below(3)):
        op = d.below(12)
        if op < 6 and jsons:
            _mutate_json(d, d.pick(jsons))
        elif op == 6 and jsons:
            _mutate_bytes(d, d.pick(jsons))
        elif op in (7, 8):
            _template(d, folder)
        elif op == 9:
            _index(d, folder)
        elif op == 10:
            _link(d, folder)
        elif jsons:
            _mutate_json(d, folder / "config.json")


class Finding(Exception):
    pass


def one_input(data: bytes) -> str | None:
    """Converts the checkpoint the input makes: None when it converts, the line when it is refused."""
    d = Draw(data)
    seed = SEEDS[d.below(len(SEEDS))]
    case = Path(tempfile.mkdtemp(dir=WORK))
    try:
        folder = case / "checkpoint"
        shutil.copytree(seed, folder)
        try:
            _tamper(d, folder)
        except Exception:  # noqa: BLE001
            pass  # the tampering's own trouble (a file it had nested too deep already), not the converter's
        out = case / "m.gguf"
        kind = d.pick(list(gguf_out.TYPES))
        try:
            source = resolve(str(folder))
            with Checkpoint(source.folder) as ckpt:
                model = source.family.convert(source.folder, source.variant, source.config, ckpt)
                gguf_out.write(model, out, gguf_out.TYPES[kind])
        except ConvertError as e:
            line = one_line(str(e))
            if not line or "\n" in line:
                raise Finding(f"a refusal that is not one line: {line!r}") from e
            return line
        return None
    finally:
        shutil.rmtree(case, ignore_errors=True)


def _replay(files: list[str]) -> int:
    status = 0
    for name in files:
        data = Path(name).read_bytes()
        try:
            print(f"{name}: {one_input(data) or 'converted'}")
        except Exception:  # noqa: BLE001 (a finding: shown whole)
            status = 1
            print(f"{name}: finding")
            traceback.print_exc()
    return status


def _loop(seconds: float, seed: int) -> int:
    """Random inputs, and mutations of those that were refused in new words, until the time is up."""
    rng = random.Random(seed)
    pool: list[bytes] = [b""]
    seen: set[str] = set()
    runs = findings = 0
    end = time.monotonic() + seconds
    crashes = Path(os.environ.get("CONVERT_FUZZ_ARTIFACTS", "."))

    def slow(*_):
        raise Finding(f"an input took more than {SLOW} s")
    signal.signal(signal.SIGALRM, slow)
    while time.monotonic() < end:
        if pool and rng.random() < 0.6:
            base = bytearray(rng.choice(pool))
            for _ in range(rng.randint(1, 8)):
                at = rng.randint(0, len(base))
                base[at:at] = bytes([rng.randrange(256)])
            data = bytes(base)
        else:
            data = bytes(rng.randrange(256) for _ in range(rng.randint(1, 64)))
        runs += 1
        try:
            signal.alarm(SLOW)
            line = one_input(data)
            signal.alarm(0)
            words = (line or "converted")[:40]
            if words not in seen:
                seen.add(words)
                pool.append(data)
        except Exception:  # noqa: BLE001 (a finding)
            signal.alarm(0)
            findings += 1
            path = crashes / f"crash-{abs(hash(data)):x}"
            path.write_bytes(data)
            print(f"finding, input kept as {path}:", file=sys.stderr)
            traceback.print_exc()
    print(f"fuzz_convert: {runs} inputs in {seconds:g} s, {findings} findings", file=sys.stderr)
    return 1 if findings else 0


def main() -> int:
    hard = resource.getrlimit(resource.RLIMIT_AS)[1]
    resource.setrlimit(resource.RLIMIT_AS, (MEMORY if hard == resource.RLIM_INFINITY else min(MEMORY, hard), hard))
    try:
        args = sys.argv[1:]
        if args[:1] == ["--replay"]:
            return _replay(args[1:])
        if args[:1] == ["--loop"] or atheris is None:
            seconds = float(args[1]) if args[:1] == ["--loop"] else 60.0
            seed = int(args[args.index("--seed") + 1]) if "--seed" in args else int(time.time())
            print(f"fuzz_convert: a seeded mutation loop (seed {seed})", file=sys.stderr)
            return _loop(seconds, seed)
        atheris.Setup(sys.argv, one_input)
        atheris.Fuzz()
        return 0
    finally:
        shutil.rmtree(WORK, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
