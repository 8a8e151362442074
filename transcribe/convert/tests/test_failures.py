"""Bad input to scripts/get-model: one line naming the problem, exit status 2, and nothing at OUT."""
import os
import resource
import subprocess
import tempfile
import unittest
from pathlib import Path

from hub_stand import RefusingHub
from support import get_model
from tiny import parakeet_checkpoint, parakeet_tdt_checkpoint, save_tensors, whisper_checkpoint, write_json

LFS_POINTER = ("version https://git-lfs.github.com/spec/v1\n"
               "oid sha256:4d7a214614ab2935c943f9e0ff69d22eadbb8f32b1258daaa5e2ca24d17e2393\nsize 151061672\n")


def whisper(edit):
    def make(folder: Path):
        edit(folder, whisper_checkpoint(folder))
    return make


def parakeet(edit):
    def make(folder: Path):
        edit(folder, parakeet_checkpoint(folder))
    return make


def parakeet_tdt(edit):
    def make(folder: Path):
        edit(folder, parakeet_tdt_checkpoint(folder))
    return make


def rewrite(change):
    """Saves the checkpoint's tensors again after `change` edits them."""
    def edit(folder: Path, tensors: dict):
        for f in folder.glob("*.safetensors"):
            f.unlink()
        change(tensors)
        save_tensors(folder, tensors)
    return edit


def set_in(file, *where):
    """Sets the value at the path `where` ends with (sections, then the key) in a JSON file of the checkpoint."""
    *sections, key, value = where

    def edit(folder: Path, _):
        document = __import__("json").loads((folder / file).read_text())
        inner = document
        for section in sections:
            inner = inner[section]
        inner[key] = value
        write_json(folder / file, document)
    return edit


def set_config(key, value):
    return set_in("config.json", key, value)


def set_front_end(key, value):
    return set_in("processor_config.json", "feature_extractor", key, value)


def set_encoder(key, value):
    return set_in("config.json", "encoder_config", key, value)


def replace_file(name, text: bytes):
    def edit(folder: Path, _):
        (folder / name).write_bytes(text)
    return edit


def remove_file(name):
    def edit(folder: Path, _):
        (folder / name).unlink()
    return edit


def truncate_weights(folder: Path, _):
    path = folder / "model.safetensors"
    path.write_bytes(path.read_bytes()[: path.stat().st_size // 2])


K = "model.encoder.layers.0.self_attn.k_proj.weight"
FC1 = "model.encoder.layers.0.fc1.weight"

# (label, make the source folder, expected words of the line)
CASES = [
    ("weights are a Git LFS pointer", whisper(replace_file("model.safetensors", LFS_POINTER.encode())),
     "model.safetensors is a Git LFS pointer"),
    ("tokenizer.json is a Git LFS pointer", whisper(replace_file("tokenizer.json", LFS_POINTER.encode())),
     "tokenizer.json is a Git LFS pointer"),
    ("a tensor is missing", whisper(rewrite(lambda t: t.pop(K))), f"lacks tensor \"{K}\""),
    ("a tensor is extra", whisper(rewrite(lambda t: t.update({FC1.replace(".0.", ".1."): t[FC1]}))),
     "has tensor \"model.encoder.layers.1.fc1.weight\""),
    ("a tensor is misshapen", whisper(rewrite(lambda t: t.update({FC1: t[FC1].T.copy()}))),
     f"tensor \"{FC1}\" has shape [320, 64]; config.json makes it [64, 320]"),
    ("a Parakeet tensor is missing",
     parakeet(rewrite(lambda t: t.pop("encoder.layers.1.conv.norm.running_var"))),
     "lacks tensor \"encoder.layers.1.conv.norm.running_var\""),
    ("the CTC head does not match the vocabulary", parakeet(set_config("vocab_size", 9)),
     "tensor \"ctc_head.weight\" has shape [8, 32, 1]; config.json makes it [9, 32, 1]"),
    ("a TDT LSTM bias is missing", parakeet_tdt(rewrite(lambda t: t.pop("decoder.lstm.bias_hh_l1"))),
     "lacks tensor \"decoder.lstm.bias_hh_l1\""),
    ("the TDT joint does not match the durations", parakeet_tdt(set_config("durations", [0, 1, 2, 3])),
     "tensor \"joint.head.weight\" has shape [16, 32]; config.json makes it [15, 32]"),
    ("a negative TDT duration", parakeet_tdt(set_config("durations", [0, 1, -2, 3, 4])),
     "\"durations\" [0, 1, -2, 3, 4] is not a list of frame counts"),
    ("TDT durations that are no list", parakeet_tdt(set_config("durations", 4)), "\"durations\" is 4, not a list"),
    ("a TDT blank that is not the last class", parakeet_tdt(set_config("blank_token_id", 0)),
     "blank_token_id 0 is not the last class (10)"),
    ("a TDT joint activation the engine lacks", parakeet_tdt(set_config("hidden_act", "gelu")),
     "\"hidden_act\" 'gelu' is not a joint activation the engine runs"),
    ("a negative TDT symbol limit", parakeet_tdt(set_config("max_symbols_per_step", -1)),
     "\"max_symbols_per_step\" must be 0 (no limit) or more, not -1"),
    ("a TDT front end of another width", parakeet_tdt(set_front_end("feature_size", 80)),
     "processor_config.json \"feature_extractor\": feature_size 80 is not num_mel_bins 128"),
    ("biases on attention but not on convolutions", parakeet_tdt(set_encoder("attention_bias", True)),
     "attention_bias True with convolution_bias False"),
    ("an unknown model_type", whisper(set_config("model_type", "wav2vec2")), "model_type 'wav2vec2' does not convert"),
    ("Granite Speech 4, whose layout does not convert yet", whisper(set_config("model_type", "granite_speech_plus")),
     "model_type 'granite_speech_plus' does not convert"),
    ("a folder without config.json", whisper(remove_file("config.json")), "has no config.json"),
    ("a folder without tokenizer.json", whisper(remove_file("tokenizer.json")), "has no tokenizer.json"),
    ("truncated weights", whisper(truncate_weights), "is not a readable safetensors file"),
]


class BadInput(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.dir = Path(self.tmp.name)
        self.out_dir = self.dir / "out"
        self.out_dir.mkdir()

    def tearDown(self):
        self.tmp.cleanup()

    def assertRefused(self, r: subprocess.CompletedProcess, words: str, out_dir: Path, before=()):
        self.assertEqual(r.returncode, 2, r.stderr)
        lines = r.stderr.splitlines()
        self.assertEqual(len(lines), 1, r.stderr)
        self.assertTrue(lines[0].startswith("get-model: "), lines[0])
        self.assertIn(words, lines[0])
        self.assertEqual(sorted(p.name for p in out_dir.iterdir()), sorted(before))

    def test_each_bad_checkpoint_is_named_and_leaves_nothing(self):
        for label, make, words in CASES:
            with self.subTest(label):
                folder = self.dir / label.replace(" ", "_")
                make(folder)
                self.assertRefused(get_model(folder, self.out_dir / "m.gguf"), words, self.out_dir)

    def test_bad_command_lines(self):
        whisper_checkpoint(self.dir / "good")
        cases = [
            ("no such folder", [self.dir / "nowhere", self.out_dir / "m.gguf"], "nowhere: no such folder"),
            ("a file as the source", [self.dir / "good" / "config.json", self.out_dir / "m.gguf"], "is not a folder"),
            ("an unknown type", [self.dir / "good", self.out_dir / "m.gguf", "--type", "q2_k"], "invalid choice: 'q2_k'"),
            ("OUT in a missing folder", [self.dir / "good", self.out_dir / "no" / "m.gguf"], "no such folder"),
            ("OUT is a folder", [self.dir / "good", self.out_dir], "is a folder"),
            ("OUT is standard output", [self.dir / "good", "-"], "OUT '-' would be standard output"),
            ("a revision of a local folder", [self.dir / "good", self.out_dir / "m.gguf", "--revision", "main"],
             "--revision is for a hub id"),
            ("an empty revision", ["someone/model", self.out_dir / "m.gguf", "--revision", ""],
             "--revision needs a branch, tag or commit"),
        ]
        for label, args, words in cases:
            with self.subTest(label):
                # In OUT's folder, where a file named "-" would show.
                self.assertRefused(get_model(*args, cwd=self.out_dir), words, self.out_dir)

    def test_outs_that_cannot_take_a_file_renamed_over_them(self):
        # Never /dev/null or /dev/stdout themselves: a fault here would replace them on the test machine.
        def fifo(folder: Path) -> Path:
            os.mkfifo(folder / "fifo.gguf")
            return folder / "fifo.gguf"

        def link(to: str):
            def make(folder: Path) -> Path:
                (folder / "m.gguf").symlink_to(to)
                return folder / "m.gguf"
            return make

        def loop(folder: Path) -> Path:
            (folder / "a.gguf").symlink_to("b.gguf")
            (folder / "b.gguf").symlink_to("a.gguf")
            return folder / "a.gguf"

        whisper_checkpoint(self.dir / "good")
        cases = [
            ("a FIFO", fifo, "fifo.gguf is not a regular file"),
            ("a descriptor", lambda _: Path("/proc/self/fd/1"), "/proc/self/fd/1 names an open descriptor"),
            ("a descriptor through /dev/fd", lambda _: Path("/dev/fd/2"), "/dev/fd/2 names an open descriptor"),
            ("a link to a descriptor", link("/proc/self/fd/1"), "m.gguf names an open descriptor"),
            ("a link into a missing folder", link("gone/m.gguf"), "gone: no such folder for the model file"),
            ("a loop of links", loop, "a.gguf: Too many levels of symbolic links"),
        ]
        for label, make, words in cases:
            with self.subTest(label):
                folder = self.out_dir / label.replace(" ", "_").replace("/", "_")
                folder.mkdir()
                out = make(folder)
                before = {p.name: p.lstat() for p in folder.iterdir()}
                self.assertRefused(get_model(self.dir / "good", out), words, folder, before=list(before))
                for name, st in before.items():
                    self.assertEqual((folder / name).lstat().st_ino, st.st_ino, name)
                    self.assertEqual((folder / name).lstat().st_mode, st.st_mode, name)

    def test_hub_ids_that_are_refused_or_unknown(self):
        # Each answer in the words of what the hub said: a bare 403 (what a cache in front of the hub
        # answers for any model it does not serve, a mistyped id too) says nothing of gating.
        cases = [(403, None, "someone/model: the hub refused the download (403 Forbidden) without saying whether "
                             "the model exists or is gated"),
                 (404, None, "someone/model: not found on the hub (404)"),
                 (404, "RepoNotFound", "someone/model: not found on the hub (404)"),
                 (401, "RepoNotFound", "someone/model: not found on the hub, or private and needing a token (401)"),
                 (403, "GatedRepo", "someone/model is a gated model: accept its conditions"),
                 (401, "GatedRepo", "someone/model is a gated model: accept its conditions")]
        for status, code, words in cases:
            with self.subTest(status=status, code=code), RefusingHub(status, code) as hub:
                env = {"HF_ENDPOINT": hub.endpoint, "HF_HOME": str(self.dir / f"hf{status}{code}")}
                self.assertRefused(get_model("someone/model", self.out_dir / "m.gguf", env=env), words, self.out_dir)

    def test_an_existing_model_file_survives_a_failed_conversion(self):
        folder = self.dir / "lfs"
        whisper(replace_file("model.safetensors", LFS_POINTER.encode()))(folder)
        out = self.out_dir / "m.gguf"
        out.write_bytes(b"the model that was here")
        self.assertRefused(get_model(folder, out), "Git LFS pointer", self.out_dir, before=["m.gguf"])
        self.assertEqual(out.read_bytes(), b"the model that was here")

    def test_a_file_size_limit_stops_the_write(self):
        whisper_checkpoint(self.dir / "good")
        limit = 64 * 1024

        def limited():
            resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))

        r = get_model(self.dir / "good", self.out_dir / "m.gguf", "--type", "f32", preexec=limited)
        self.assertRefused(r, "m.gguf would exceed the file size limit", self.out_dir)

    def test_a_full_disk_stops_the_write(self):
        whisper_checkpoint(self.dir / "good")
        disk = self.dir / "disk"
        disk.mkdir()
        mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k", "tmpfs", str(disk)], capture_output=True)
        if mounted.returncode != 0:
            self.skipTest(f"cannot mount a small tmpfs here: {mounted.stderr.decode().strip()}")
        try:
            r = get_model(self.dir / "good", disk / "m.gguf", "--type", "f32")
            self.assertRefused(r, "no space left on the disk while writing", disk)
        finally:
            subprocess.run(["umount", str(disk)], check=True)


if __name__ == "__main__":
    unittest.main()
