"""Hostile checkpoints through scripts/get-model: sizes and nesting past any model's, entries of the
wrong type, chat templates that loop, grow or recurse, links and an index that lead out of the
folder, and what a converter killed outright left beside OUT. Each gets one line naming the
problem, exit status 2, and OUT as it was, in bounded time and memory."""
import json
import os
import resource
import shutil
import subprocess
import tempfile
import time
import unittest
from pathlib import Path

from safetensors import safe_open

from support import ROOT, get_model
from tiny import whisper_checkpoint, write_json

QWEN3 = ROOT / "transcribe" / "tests" / "references" / "qwen3_asr" / "checkpoint"
EARLIER = b"the model that was here"
SECONDS = 10.0  # the longest a refusal may take, python's start and a loaded test machine included
MEMORY = 1536 << 20  # the address space a refusal may take
TEMPLATE_SECONDS = "0.5"  # the render's time limit in these tests


def whisper(folder: Path) -> None:
    whisper_checkpoint(folder)


def qwen3(folder: Path) -> None:
    shutil.copytree(QWEN3, folder)


def edit_json(name: str, change):
    def edit(folder: Path, outside: Path):
        path = folder / name
        document = json.loads(path.read_text())
        change(document)
        write_json(path, document)
    return edit


def config(key, value):
    return edit_json("config.json", lambda c: c.__setitem__(key, value))


def text(name: str, content: str):
    def edit(folder: Path, outside: Path):
        (folder / name).write_text(content)
    return edit


def template(content: str):
    return text("chat_template.jinja", content)


def link_out(name: str):
    """`name` becomes a link to a copy of itself outside the folder."""
    def edit(folder: Path, outside: Path):
        away = outside / name
        shutil.move(folder / name, away)
        (folder / name).symlink_to(away)
    return edit


def index_naming(shard: str):
    """The weights behind an index whose every tensor lies in `shard` ({outside} for the outer folder)."""
    def edit(folder: Path, outside: Path):
        moved = outside / "model.safetensors"
        shutil.move(folder / "model.safetensors", moved)
        with safe_open(str(moved), framework="numpy") as f:
            names = list(f.keys())
        write_json(folder / "model.safetensors.index.json",
                   {"metadata": {}, "weight_map": {n: shard.format(outside=outside) for n in names}})
    return edit


def added_tokens(change):
    return edit_json("tokenizer.json", lambda t: t.__setitem__("added_tokens", change(t["added_tokens"])))


def vocab_entry(value):
    def change(t):
        first = next(iter(t["model"]["vocab"]))
        t["model"]["vocab"][first] = value
    return edit_json("tokenizer.json", change)


NEST = 100_000
# (label, checkpoint, edit, words the one line holds[, the render's time limit])
CASES = [
    # Sizes and types of config.json.
    ("layers of 10^12", whisper, config("encoder_layers", 10 ** 12),
     "\"encoder_layers\" is 1000000000000, larger than 2147483647"),
    ("more layers than the checkpoint has tensors", whisper, config("encoder_layers", 1000),
     "\"encoder_layers\" is 1000, more layers than 1024 and the checkpoint's"),
    ("a width of 10^12", whisper, config("d_model", 10 ** 12), "\"d_model\" is 1000000000000, larger than"),
    ("a vocabulary of 2^31 - 1", whisper, config("vocab_size", 2 ** 31 - 1),
     "has shape [288, 320]; config.json makes it [2147483647, 320]"),
    ("a layer count as text", whisper, config("encoder_layers", "4"), "\"encoder_layers\" is '4', not a whole number"),
    ("a layer count of true", whisper, config("decoder_layers", True),
     "\"decoder_layers\" is True, not a whole number"),
    ("a width that is a list", whisper, config("d_model", [320]), "\"d_model\" is [320], not a whole number"),
    ("config.json nested 100,000 deep", whisper,
     text("config.json", "{\"model_type\": \"whisper\", \"x\": " + "[" * NEST + "]" * NEST + "}"),
     "config.json nests its JSON deeper than Python reads"),
    ("an integer of 5000 digits", whisper, text("config.json", "{\"model_type\": \"whisper\", \"d_model\": "
                                                + "9" * 5000 + "}"), "config.json is not valid JSON"),
    ("config.json holds a list", whisper, text("config.json", "[1, 2]"), "config.json does not hold a JSON object"),
    # Entries of tokenizer.json.
    ("an added token that is a string", whisper, added_tokens(lambda a: ["oops", *a[1:]]),
     "added token 'oops' is not an object with \"content\" and \"id\""),
    ("added tokens that are an object", whisper, added_tokens(lambda a: {"x": 1}),
     "\"added_tokens\" is {'x': 1}, not a list"),
    ("a vocabulary id that is text", whisper, vocab_entry("7"), "bad vocabulary entry"),
    ("a Qwen added token without an id", qwen3, added_tokens(lambda a: [{"content": "x"}, *a]),
     "tokenizer.json: bad vocabulary entry 'x': None"),
    # Chat templates.
    ("a template that recurses", qwen3, template("{% macro f() %}{{ f() }}{% endmacro %}{{ f() }}"),
     "the chat template recurses too deep to render"),
    ("two nested loops of range(100000)", qwen3,
     template("{% for a in range(100000) %}{% for b in range(100000) %}{% endfor %}{% endfor %}"),
     "range() of 100000 items, more than 10000"),
    ("loops past the time limit", qwen3,
     template("{% for a in range(10000) %}{% for b in range(10000) %}{% set c = a ~ b %}{% endfor %}{% endfor %}"),
     f"the chat template did not finish rendering within {TEMPLATE_SECONDS} s"),
    ("'a' * 10^10", qwen3, template("{{ 'a' * 10000000000 }}"), "* makes a string of 10000000000 characters"),
    ("1,000 prints of 1 MB", qwen3, template("{% for i in range(1000) %}{{ 'x' * 1000000 }}{% endfor %}"),
     "* makes a string of 1000000 characters"),
    ("1,000 prints of 60 kB", qwen3, template("{% for i in range(1000) %}{{ 'x' * 60000 }}{% endfor %}"),
     "its output passes 65536 characters"),
    ("a string doubled 40 times", qwen3,
     template("{% set ns = namespace(s='ab') %}{% for i in range(40) %}{% set ns.s = ns.s ~ ns.s %}{% endfor %}"),
     "~ makes a string of 131072 characters"),
    ("a width of 10^10", qwen3, template("{{ 'x' | center(10000000000) }}"), "it passes 10000000000 to a call"),
    ("2 ** 10^10", qwen3, template("{{ 2 ** 10000000000 }}"), "** makes an integer of more than 4096 bits"),
    ("a macro's buffer past the memory limit", qwen3,
     template("{% macro m() %}{% for i in range(10000) %}{% for j in range(10000) %}{{ 'x' * 60000 }}{% endfor %}"
              "{% endfor %}{% endmacro %}{{ m() }}"), "the chat template needs more than 512 MiB to render", "10"),
    ("a template's message over two lines", qwen3, template("{{ raise_exception('no\\naudio') }}"),
     "the chat template does not render: no\\naudio"),
    # Files that lead out of the folder.
    ("chat_template.jinja links out", qwen3, link_out("chat_template.jinja"),
     "chat_template.jinja leads to"),
    ("config.json links out", whisper, link_out("config.json"), "config.json leads to"),
    ("tokenizer.json links out", whisper, link_out("tokenizer.json"), "tokenizer.json leads to"),
    ("the weights link out", whisper, link_out("model.safetensors"), "model.safetensors leads to"),
    ("an index naming an absolute path", whisper, index_naming("{outside}/model.safetensors"),
     "model.safetensors.index.json names '"),
    ("an index naming ../", whisper, index_naming("../outside/model.safetensors"),
     "names '../outside/model.safetensors', which is not a file of its own folder"),
    ("an index naming a number", whisper, index_naming("7"), "names '7' as a weight file"),
]


# The converter, killed outright once its part is on the disk.
KILLED = """
import os, signal, sys
import convert.gguf_out as g
def killed(writer, model, types, tmp, out):
    tmp.write_bytes(b"part")
    os.kill(os.getpid(), signal.SIGKILL)
g._write = killed
sys.argv = ["get-model", *sys.argv[1:]]
from convert.command import main
main()
"""


# The converter with a fault of its own in Whisper's conversion: argv[1] names the exception.
FAULTY = """
import sys
import convert.whisper as w
fault = sys.argv.pop(1)
def convert(*args):
    raise {"TypeError": TypeError("'int' object is not subscriptable"), "MemoryError": MemoryError(),
           "RecursionError": RecursionError("maximum recursion depth exceeded")}[fault]
w.convert = convert
sys.argv = ["get-model", *sys.argv[1:]]
from convert.command import main
sys.exit(main())
"""


def limited():
    resource.setrlimit(resource.RLIMIT_AS, (MEMORY, MEMORY))


def dead_pid() -> int:
    p = subprocess.Popen(["true"])
    p.wait()
    return p.pid


class Hostile(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.dir = Path(self.tmp.name)

    def tearDown(self):
        self.tmp.cleanup()

    def refused(self, source: Path, out_dir: Path, words: str, seconds: str = TEMPLATE_SECONDS) -> None:
        """get-model SOURCE out_dir/m.gguf: one line with `words`, status 2, out_dir as it was."""
        before = {p.name: p.read_bytes() for p in out_dir.iterdir()}
        began = time.monotonic()
        r = get_model(source, out_dir / "m.gguf", env={"GET_MODEL_TEMPLATE_SECONDS": seconds}, preexec=limited)
        took = time.monotonic() - began
        self.assertEqual(r.returncode, 2, r.stderr)
        lines = r.stderr.splitlines()
        self.assertEqual(len(lines), 1, r.stderr)
        self.assertTrue(lines[0].startswith("get-model: "), lines[0])
        self.assertIn(words, lines[0])
        self.assertEqual({p.name: p.read_bytes() for p in out_dir.iterdir()}, before)
        self.assertLess(took, SECONDS)

    def test_each_hostile_checkpoint_gets_one_line(self):
        for label, make, edit, words, *seconds in CASES:
            with self.subTest(label):
                case = self.dir / label.replace(" ", "_").replace("/", "_")
                folder, outside, out_dir = case / "checkpoint", case / "outside", case / "out"
                make(folder)
                outside.mkdir()
                out_dir.mkdir()
                (out_dir / "m.gguf").write_bytes(EARLIER)
                edit(folder, outside)
                self.refused(folder, out_dir, words, *seconds)

    def test_a_hub_snapshot_links_into_its_blob_store(self):
        # huggingface_hub's cache: snapshots/REV/file -> ../../blobs/HASH, which counts as the folder's own.
        repo = self.dir / "hub" / "models--someone--tiny"
        whisper_checkpoint(self.dir / "plain")
        snapshot = repo / "snapshots" / "0123abcd"
        (repo / "blobs").mkdir(parents=True)
        snapshot.mkdir(parents=True)
        for i, f in enumerate(sorted((self.dir / "plain").iterdir())):
            shutil.move(f, repo / "blobs" / f"blob{i}")
            (snapshot / f.name).symlink_to(f"../../blobs/blob{i}")
        out = self.dir / "m.gguf"
        r = get_model(snapshot, out)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(out.is_file())
        # A link of the snapshot past the blob store is refused as any other.
        (self.dir / "elsewhere.json").write_text((repo / "blobs" / "blob0").read_text())
        (snapshot / "config.json").unlink()
        (snapshot / "config.json").symlink_to(self.dir / "elsewhere.json")
        out_dir = self.dir / "out"
        out_dir.mkdir()
        self.refused(snapshot, out_dir, "config.json leads to")

    def test_a_part_left_by_a_killed_converter_is_swept(self):
        whisper_checkpoint(self.dir / "good")
        out_dir = self.dir / "out"
        out_dir.mkdir()
        stale = out_dir / f".m.gguf.{dead_pid()}.part"
        alive = out_dir / f".m.gguf.{os.getpid()}.part"  # a converter still writing
        other = out_dir / f".n.gguf.{dead_pid()}.part"  # another OUT's
        lookalikes = [out_dir / ".m.gguf.x.part", out_dir / ".m.gguf.12.part.bak", out_dir / "m.gguf.12.part"]
        for p in (stale, alive, other, *lookalikes):
            p.write_bytes(b"part")
        # A refused run sweeps too: the stale part goes, and nothing else changes.
        (self.dir / "bad").mkdir()
        r = get_model(self.dir / "bad", out_dir / "m.gguf")
        self.assertEqual(r.returncode, 2, r.stderr)
        self.assertEqual(r.stderr.count("\n"), 1, r.stderr)
        self.assertFalse(stale.exists())
        kept = sorted(p.name for p in (alive, other, *lookalikes))
        self.assertEqual(sorted(p.name for p in out_dir.iterdir()), kept)
        # And a run that writes the model.
        stale.write_bytes(b"part")
        r = get_model(self.dir / "good", out_dir / "m.gguf")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(sorted(p.name for p in out_dir.iterdir()), sorted([*kept, "m.gguf"]))

    def test_a_fault_of_the_converter_gets_one_line_too(self):
        whisper_checkpoint(self.dir / "good")
        out_dir = self.dir / "out"
        out_dir.mkdir()
        (out_dir / "m.gguf").write_bytes(EARLIER)
        env = {**os.environ, "PYTHONPATH": str(ROOT / "transcribe")}
        python = ROOT / ".cache" / "convert-venv" / "bin" / "python"
        for fault, words in (("TypeError", "internal error, a bug of get-model at command.py:"),
                             ("MemoryError", "the conversion ran out of memory"),
                             ("RecursionError", "the checkpoint's files nest too deep to convert")):
            with self.subTest(fault):
                r = subprocess.run([str(python), "-c", FAULTY, fault, str(self.dir / "good"), str(out_dir / "m.gguf")],
                                   env=env, capture_output=True, text=True, timeout=60)
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertEqual(len(r.stderr.splitlines()), 1, r.stderr)
                self.assertIn(words, r.stderr)
                self.assertEqual([p.name for p in out_dir.iterdir()], ["m.gguf"])
                self.assertEqual((out_dir / "m.gguf").read_bytes(), EARLIER)

    def test_a_killed_converter_leaves_a_part_the_next_run_sweeps(self):
        whisper_checkpoint(self.dir / "good")
        out_dir = self.dir / "out"
        out_dir.mkdir()
        # SIGKILL once the part is there: nothing of the converter's own runs after it.
        env = {**os.environ, "PYTHONPATH": str(ROOT / "transcribe")}
        python = ROOT / ".cache" / "convert-venv" / "bin" / "python"
        p = subprocess.Popen([str(python), "-c", KILLED, str(self.dir / "good"), str(out_dir / "m.gguf")], env=env)
        p.wait(60)
        self.assertEqual(p.returncode, -9)
        parts = [q.name for q in out_dir.iterdir()]
        self.assertEqual(parts, [f".m.gguf.{p.pid}.part"])
        r = get_model(self.dir / "good", out_dir / "m.gguf")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual([q.name for q in out_dir.iterdir()], ["m.gguf"])


if __name__ == "__main__":
    unittest.main()
