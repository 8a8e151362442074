"""An OUT that is a symbolic link: the model goes to the file at the end of its links, which is
replaced whole from beside it, and the links stay as they were."""
import os
import tempfile
import unittest
from pathlib import Path

from support import get_model, metadata_of
from tiny import whisper_checkpoint

EARLIER = b"the model that was here"


def listing(folder: Path) -> dict[str, str]:
    """name -> where a link points, or "file"."""
    return {p.name: os.readlink(p) if p.is_symlink() else "file" for p in folder.iterdir()}


class Links(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.dir = Path(cls.tmp.name)
        cls.source = cls.dir / "checkpoint"
        whisper_checkpoint(cls.source)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def test_the_link_stays_and_its_target_gets_the_model(self):
        # (label, links to make in the run's folder "here": name -> what it points at,
        #  the target as a path below the run's folder, whether it is there before)
        cases = [
            ("a relative link beside its file", {"m.gguf": "real.gguf"}, "here/real.gguf", True),
            ("a link into another folder", {"m.gguf": "{root}/models/real.gguf"}, "models/real.gguf", True),
            ("a link to a file not made yet", {"m.gguf": "../models/new.gguf"}, "models/new.gguf", False),
            ("a chain of two links", {"m.gguf": "second.gguf", "second.gguf": "../models/real.gguf"},
             "models/real.gguf", True),
        ]
        for label, links, target, earlier in cases:
            with self.subTest(label):
                root = self.dir / label.replace(" ", "_")
                (root / "here").mkdir(parents=True)
                (root / "models").mkdir()
                final = root / target
                if earlier:
                    final.write_bytes(EARLIER)
                for name, to in links.items():
                    (root / "here" / name).symlink_to(to.format(root=root))
                before = {f: listing(root / f) for f in ("here", "models")}
                r = get_model(self.source, root / "here" / "m.gguf")
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertTrue(r.stdout.startswith(f"{root / 'here' / 'm.gguf'}: whisper"), r.stdout)
                self.assertEqual(metadata_of(final)["stt.whisper.encoder.n_layers"], 1)
                after = {f: listing(root / f) for f in ("here", "models")}
                if not earlier:
                    before[final.parent.name][final.name] = "file"
                self.assertEqual(after, before)


if __name__ == "__main__":
    unittest.main()
