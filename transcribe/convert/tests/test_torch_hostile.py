"""Hostile torch checkpoints, .nemo tars and FunASR folders: pickles that would run code, names off
the allow-list, storages and strides that do not fit, records and members leading out or past the end.
Each is refused with one line; a payload that would have run leaves no trace."""
import io
import json
import shutil
import struct
import sys
import tarfile
import tempfile
import unittest
import zipfile
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parents[2]))

from convert.errors import ConvertError  # noqa: E402
from convert.funasr_folder import FunasrFolder  # noqa: E402
from convert.gigaam_file import open_gigaam  # noqa: E402
from convert.nemo_file import NemoFile  # noqa: E402
from convert.torch_checkpoint import TorchCheckpoint  # noqa: E402
from convert.torch_pickle import open_file  # noqa: E402
from support import ROOT  # noqa: E402

FILES = ROOT / "transcribe" / "tests" / "references" / "torch_files"
VALUES = np.arange(6, dtype="<f4") * 0.5


# Protocol-2 opcodes, as torch.save writes them.
def glob(module: str, name: str) -> bytes:
    return b"c" + f"{module}\n{name}\n".encode()


def text(s: str) -> bytes:
    data = s.encode()
    return b"X" + struct.pack("<I", len(data)) + data


def num(n: int) -> bytes:
    if -(1 << 31) <= n < 1 << 31:
        return b"J" + struct.pack("<i", n)
    data = n.to_bytes((n.bit_length() + 8) // 8, "little", signed=True)
    return b"\x8a" + bytes([len(data)]) + data


def tup(*items: bytes) -> bytes:
    return b"(" + b"".join(items) + b"t"


def call(fn: bytes, *args: bytes) -> bytes:
    return fn + tup(*args) + b"R"


def storage(key="0", numel=6, kind="FloatStorage") -> bytes:
    return tup(text("storage"), glob("torch", kind), text(key), text("cpu"), num(numel)) + b"Q"


def tensor(shape=(2, 3), stride=(3, 1), offset=0, of: bytes | None = None) -> bytes:
    return call(glob("torch._utils", "_rebuild_tensor_v2"), of or storage(), num(offset), tup(*map(num, shape)),
                tup(*map(num, stride)), b"\x89", call(glob("collections", "OrderedDict")))


def state(value: bytes) -> bytes:
    """{"w": value}"""
    return b"\x80\x02}" + text("w") + value + b"s."


def torch_zip(path: Path, pickle: bytes, records=None, names=None, compress=zipfile.ZIP_STORED) -> None:
    records = {"data/0": VALUES.tobytes(), "byteorder": b"little"} if records is None else records
    with zipfile.ZipFile(path, "w", compress) as z:
        z.writestr("archive/data.pkl", pickle)
        for name, data in records.items():
            z.writestr((names or {}).get(name, f"archive/{name}"), data)


def torch_file(pickle, **kw):
    """A maker of a torch file holding `pickle` (or what `pickle(folder)` gives)."""
    def make(folder: Path) -> Path:
        torch_zip(folder / "w.pt", pickle(folder) if callable(pickle) else pickle, **kw)
        return folder / "w.pt"
    return make


def patched(make, find: bytes, at: int, value: bytes):
    """The file `make` writes, with `value` written at `at` bytes after the last `find`."""
    def edit(folder: Path) -> Path:
        path = make(folder)
        data = bytearray(path.read_bytes())
        where = data.rindex(find) + at
        data[where:where + len(value)] = value
        path.write_bytes(bytes(data))
        return path
    return edit


def tar_size(make, member: str, size: int):
    """The tar `make` writes, with `member`'s header declaring `size` bytes (its checksum made anew)."""
    def edit(folder: Path) -> Path:
        path = make(folder)
        data = bytearray(path.read_bytes())
        head = data.rindex(member.encode() + b"\0")
        data[head + 124:head + 136] = b"%011o\0" % size
        data[head + 148:head + 156] = b" " * 8
        data[head + 148:head + 156] = b"%06o\0 " % sum(data[head:head + 512])
        path.write_bytes(bytes(data))
        return path
    return edit


def read_torch(path: Path):
    return TorchCheckpoint(*open_file(path, path.name))


def tar_of(members, compress=""):
    """A .nemo of `members`: (TarInfo fields, bytes or None) in order."""
    def make(folder: Path) -> Path:
        path = folder / "m.nemo"
        with tarfile.open(path, f"w:{compress}", format=tarfile.USTAR_FORMAT) as tar:
            for fields, data in members:
                fields = dict(fields)
                info = tarfile.TarInfo(fields.pop("name"))
                for k, v in fields.items():
                    setattr(info, k, v)
                if data is not None:
                    info.size = len(data)
                tar.addfile(info, io.BytesIO(data) if data is not None else None)
        return path
    return make


CONFIG = ({"name": "./model_config.yaml"}, b"sample_rate: 16000\n")


def weights(folder: Path) -> bytes:
    torch_zip(folder / "w.ckpt", state(tensor()))
    return (folder / "w.ckpt").read_bytes()


def nemo(*members, compress=""):
    def make(folder: Path) -> Path:
        return tar_of([CONFIG, ({"name": "./model_weights.ckpt"}, weights(folder)), *members], compress)(folder)
    return make


def read_nemo(path: Path):
    NemoFile(path).checkpoint().close()


def funasr(configuration=None, config=b"model: SenseVoiceSmall\n", mvn=None):
    def make(folder: Path) -> Path:
        out = folder / "sv"
        shutil.copytree(FILES / "funasr-2.11", out)
        if configuration is not None:
            (out / "configuration.json").write_text(json.dumps(configuration))
        (out / "config.yaml").write_bytes(config)
        if mvn is not None:
            (out / "am.mvn").write_text(mvn)
        return out
    return make


def read_funasr(folder: Path):
    f = FunasrFolder(folder)
    f.checkpoint().close()
    f.cmvn()


def gigaam_cfg(value: bytes):
    """GigaAM's {"cfg": value, "state_dict": {"w": a tensor}}."""
    return torch_file(b"\x80\x02}(" + text("cfg") + value + text("state_dict") + b"}" + text("w") + tensor() + b"su.")


def read_gigaam(path: Path):
    open_gigaam(path)[1].close()


def dict_config(content: bytes) -> bytes:
    """A DictConfig stand-in as omegaconf pickles one: NEWOBJ, then BUILD with its state."""
    return glob("omegaconf.dictconfig", "DictConfig") + b")\x81}" + text("_content") + content + b"sb"


def nested_configs(depth: int) -> bytes:
    value = b"}"
    for _ in range(depth):
        value = dict_config(b"}" + text("k") + value + b"s")
    return value


MARKER = "ran"  # the file a payload would create, in the case's folder


def payload(module: str, name: str, stack_global: bool = False):
    """A pickle calling module.name on a command that would create MARKER in the case's folder."""
    def make(folder: Path) -> bytes:
        marker = folder / MARKER
        command = f"touch {marker}" if name == "system" else f"open({str(marker)!r}, 'w')"
        fn = text(module) + text(name) + b"\x93" if stack_global else glob(module, name)
        return b"\x80\x04" + fn + text(command) + b"\x85R."
    return make


REFUSED = "which a checkpoint of weights does not need; nothing of it was run"
# (label, the file or folder a case writes, its reader, words the one line holds)
CASES = [
    # Pickles that would run code: refused before anything is built.
    ("os.system via REDUCE", torch_file(payload("os", "system")), read_torch, f"names 'os.system', {REFUSED}"),
    ("posix.system via REDUCE", torch_file(payload("posix", "system")), read_torch, f"names 'posix.system', {REFUSED}"),
    ("builtins.exec via REDUCE", torch_file(payload("builtins", "exec")), read_torch,
     f"names 'builtins.exec', {REFUSED}"),
    ("builtins.eval named as Python 2 did", torch_file(payload("__builtin__", "eval")), read_torch,
     f"names '__builtin__.eval', {REFUSED}"),
    ("os.system through STACK_GLOBAL, which the scan cannot name",
     torch_file(payload("os", "system", stack_global=True)), read_torch, f"names 'os.system', {REFUSED}"),
    ("subprocess.Popen inside a tensor's hooks",
     torch_file(state(call(glob("torch._utils", "_rebuild_tensor_v2"), storage(), num(0), tup(num(6)), tup(num(1)),
                           b"\x89", call(glob("subprocess", "Popen"), text("touch"))))), read_torch,
     f"names 'subprocess.Popen', {REFUSED}"),
    ("functools.partial", torch_file(state(call(glob("functools", "partial"), glob("os", "system")))), read_torch,
     f"names 'functools.partial', {REFUSED}"),
    ("a torch.nn class via NEWOBJ and BUILD",
     torch_file(state(glob("torch.nn.modules.linear", "Linear") + b")\x81}" + text("w") + tensor() + b"sb")),
     read_torch, f"names 'torch.nn.modules.linear.Linear', {REFUSED}"),
    ("an omegaconf class left off the stand-ins", gigaam_cfg(glob("omegaconf.nodes", "EnumNode") + b")\x81"),
     read_gigaam, f"names 'omegaconf.nodes.EnumNode', {REFUSED}"),
    ("attributes set on a tensor by BUILD", torch_file(state(tensor() + b"}" + text("x") + num(1) + b"sb")),
     read_torch, "the pickle sets attributes on a tensor, which torch.save does not"),
    ("a storage enlarged by BUILD",
     torch_file(state(b"(" + storage() + b"q\x00}" + text("numel") + num(1 << 40) + b"sb"
                      + tensor((3, 3), (3, 1), of=b"h\x00") + b"t")),
     read_torch, "the pickle sets attributes on storage '0', which torch.save does not"),
    ("attributes set on a function the pickle calls",
     torch_file(state(glob("torch._utils", "_rebuild_parameter") + b"}" + text("__defaults__") + num(1) + b"sb")),
     read_torch, "the pickle sets attributes on a function it calls"),
    ("attributes set on a dict by BUILD", torch_file(state(b"}" + b"}" + text("x") + num(1) + b"sb")), read_torch,
     "the pickle does not build a checkpoint of weights"),
    ("a pickle of protocol 0's INST", torch_file(b"(ios\nsystem\nS'touch x'\ni."), read_torch,
     "the pickle uses opcode INST at byte 1, which torch.save does not write; nothing of it was run"),
    ("an extension-registry code", torch_file(b"\x80\x02\x82\x01)R."), read_torch, "the pickle uses opcode EXT1"),
    ("a protocol beyond 5", torch_file(b"\x80\x06N."), read_torch,
     "the pickle is of protocol 6; nothing of it was run"),
    ("an opcode Python does not know", torch_file(b"\x80\x02\xff."), read_torch, "the pickle cannot be read"),
    ("a memo index of 2^32 - 1", torch_file(b"\x80\x02Nr\xff\xff\xff\xff."), read_torch,
     "the pickle's memo entry 4294967295 at byte 3 is out of order"),
    ("a string longer than the pickle", torch_file(b"\x80\x02X\xff\xff\xff\x7fabc."), read_torch,
     "the pickle cannot be read"),
    ("a configuration nested 100 deep", gigaam_cfg(nested_configs(100)), read_gigaam,
     "the configuration nests deeper than 64"),
    # Storages and tensors that do not fit the records.
    ("a persistent id naming a missing record", torch_file(state(tensor(of=storage(key="7")))), read_torch,
     "refers to storage '7', which has no record 'data/7'"),
    ("a persistent id that is not a storage's", torch_file(state(tup(text("module"), text("x")) + b"Q")), read_torch,
     "the pickle refers to ('module', 'x'), not to a storage of the checkpoint"),
    ("a storage larger than its record", torch_file(state(tensor(of=storage(numel=1 << 40)))), read_torch,
     "storage '0' holds 24 bytes, not the 1099511627776 x 4 its FloatStorage needs"),
    ("a storage shorter than its tensor", torch_file(state(tensor((3, 3), (3, 1)))), read_torch,
     "a tensor of shape [3, 3], strides [3, 1] at offset 0 reaches past the end of storage '0' (6 elements)"),
    ("a stride past the end", torch_file(state(tensor((2, 3), (4, 1)))), read_torch,
     "strides [4, 1] at offset 0 reaches past the end"),
    ("an offset past the end", torch_file(state(tensor((2,), (1,), offset=5))), read_torch,
     "at offset 5 reaches past the end"),
    ("strides that repeat elements", torch_file(state(tensor((1000, 6), (0, 1)))), read_torch,
     "a tensor of shape [1000, 6] repeats the elements of storage '0' (strides [0, 1])"),
    ("a negative stride", torch_file(state(tensor((2, 3), (-3, 1)))), read_torch,
     "a tensor's stride is (-3, 1), not up to 32 whole numbers >= 0"),
    ("one storage as two dtypes", torch_file(state(b"(" + tensor() + tensor(of=storage(kind="IntStorage")) + b"t")),
     read_torch, "storage '0' is named as both F32 and I32"),
    ("a state_dict entry that is not a tensor", torch_file(state(num(3))), read_torch, "'w' is 3, not a tensor"),
    # Zip records.
    ("a record with a path out", torch_file(state(tensor()), names={"data/0": "archive/../../etc/data/0"}),
     read_torch, "holds a record named 'archive/../../etc/data/0', a path out of its folder"),
    ("an absolute record name", torch_file(state(tensor()), names={"byteorder": "/archive/byteorder"}), read_torch,
     "holds a record named '/archive/byteorder', a path out"),
    ("records in two folders", torch_file(state(tensor()), names={"byteorder": "other/byteorder"}), read_torch,
     "holds records in both 'archive' and 'other'"),
    ("a compressed record", torch_file(state(tensor()), compress=zipfile.ZIP_DEFLATED), read_torch,
     "is compressed or encrypted; torch.save stores its records as they are"),
    ("a huge declared record size",  # the central directory's sizes of data/0 (the file's last record)
     patched(torch_file(state(tensor()), records={"byteorder": b"little", "data/0": VALUES.tobytes()}),
             b"PK\x01\x02", 20, struct.pack("<II", 1 << 31, 1 << 31)), read_torch,
     "record 'archive/data/0' declares 2147483648 bytes, past the end of the file"),
    ("big-endian storages", torch_file(state(tensor()), records={"data/0": VALUES.tobytes(), "byteorder": b"big"}),
     read_torch, "was saved in b'big' byte order; only little-endian checkpoints are read"),
    ("no data.pkl", lambda folder: _zip_without_pickle(folder), read_torch, "has no data.pkl"),
    ("torch's legacy format, not a zip", lambda folder: _write(folder / "w.pt", b"\x80\x02\x8a\nl\xfc\x9cF\xf9 j"),
     read_torch, "is not a torch.save checkpoint (a zip)"),
    # .nemo tars.
    ("a symbolic link in a .nemo", nemo(({"name": "./link", "type": tarfile.SYMTYPE, "linkname": "/etc/passwd"},
                                         None)), read_nemo, "member './link' is a symbolic link; a .nemo holds only"),
    ("a hard link in a .nemo", nemo(({"name": "./hard", "type": tarfile.LNKTYPE, "linkname": "./model_config.yaml"},
                                     None)), read_nemo, "member './hard' is a hard link"),
    ("a device in a .nemo", nemo(({"name": "./dev", "type": tarfile.CHRTYPE}, None)), read_nemo,
     "member './dev' is not a regular file"),
    ("a '..' member in a .nemo", nemo(({"name": "./../../x"}, b"x")), read_nemo,
     "holds './../../x', a path out of the archive"),
    ("an absolute member in a .nemo", nemo(({"name": "/tmp/x"}, b"x")), read_nemo, "holds '/tmp/x', a path out"),
    ("a member twice", nemo(CONFIG), read_nemo, "holds 'model_config.yaml' twice"),
    ("a huge declared member size",  # the last member's size field, in octal
     tar_size(nemo(({"name": "./last"}, b"x")), "./last", 0o77777777777), read_nemo,
     "member './last' declares 8589934591 bytes, past the end of the file"),
    ("a gzip-compressed .nemo", nemo(compress="gz"), read_nemo, "is a gzip-compressed .nemo (NeMo before 1.7)"),
    ("a .nemo without weights", tar_of([CONFIG]), read_nemo, "has no model_weights.ckpt"),
    ("a .nemo that is not a tar", lambda folder: _write(folder / "m.nemo", b"PK\x03\x04" + bytes(600)), read_nemo,
     "is not a .nemo file (a tar)"),
    ("a YAML tag that would run code",
     lambda folder: tar_of([({"name": "./model_config.yaml"},
                             f"!!python/object/apply:os.system ['touch {folder}/{MARKER}']\n".encode()),
                            ({"name": "./model_weights.ckpt"}, weights(folder))])(folder),
     read_nemo, "model_config.yaml is not valid YAML"),
    ("weights that are a pickle that would run code",
     lambda folder: tar_of([CONFIG, ({"name": "./model_weights.ckpt"},
                                     torch_file(payload("os", "system"))(folder).read_bytes())])(folder),
     read_nemo, f"model_weights.ckpt: the pickle names 'os.system', {REFUSED}"),
    # FunASR folders.
    ("configuration.json naming weights out of the folder",
     funasr({"file_path_metas": {"init_param": "../model.pt"}}), read_funasr,
     "names '../model.pt' as the weights, which is not a file of its own folder"),
    ("configuration.json naming a missing tokenizer",
     funasr({"file_path_metas": {"tokenizer_conf": {"bpemodel": "none.model"}}}), read_funasr,
     "has no 'none.model' (the SentencePiece model)"),
    ("config.yaml that is a list", funasr(config=b"- 1\n"), read_funasr, "config.yaml does not hold a YAML mapping"),
    ("am.mvn with rows of two lengths",
     funasr(mvn="<AddShift> 2 2\n<LearnRateCoef> 0 [ 1 2 ]\n<Rescale> 3 3\n<LearnRateCoef> 0 [ 1 2 3 ]\n"),
     read_funasr, "<AddShift> has 2 values and <Rescale> 3"),
    ("am.mvn declaring more values than it holds", funasr(mvn="<AddShift> 4 4\n<LearnRateCoef> 0 [ 1 2 ]\n"),
     read_funasr, "<AddShift> declares '4' values and holds 2"),
]


def _write(path: Path, data: bytes) -> Path:
    path.write_bytes(data)
    return path


def _zip_without_pickle(folder: Path) -> Path:
    with zipfile.ZipFile(folder / "w.pt", "w") as z:
        z.writestr("archive/data/0", VALUES.tobytes())
    return folder / "w.pt"


class TorchHostile(unittest.TestCase):
    def test_the_plain_cases_read(self):
        # The controls the hostile cases differ from by one thing.
        with tempfile.TemporaryDirectory() as tmp:
            folder = Path(tmp)
            with read_torch(torch_file(state(tensor()))(folder)) as ckpt:
                np.testing.assert_array_equal(ckpt.array("w"), VALUES.reshape(2, 3))
            with read_torch(torch_file(state(tensor((3, 2), (1, 3))))(folder)) as ckpt:
                np.testing.assert_array_equal(ckpt.array("w"), VALUES.reshape(2, 3).T)
            read_nemo(nemo(({"name": "./tokenizer.model"}, b"x"))(folder))
            config, ckpt = open_gigaam(gigaam_cfg(nested_configs(3))(folder))
            ckpt.close()
            self.assertEqual(config, {"k": {"k": {"k": {}}}})

    def test_refused_with_one_line_and_nothing_run(self):
        for label, make, read, words in CASES:
            with self.subTest(label), tempfile.TemporaryDirectory() as tmp:
                folder = Path(tmp)
                path = make(folder)
                try:
                    read(path)
                    message = None
                except ConvertError as e:
                    message = str(e)
                self.assertFalse((folder / MARKER).exists(), "the payload ran")
                self.assertIsNotNone(message, "not refused")
                self.assertIn(words, message)
                self.assertNotIn("\n", message)


if __name__ == "__main__":
    unittest.main()
