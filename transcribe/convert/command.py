"""get-model SOURCE OUT.gguf [--type TYPE] [--revision REV]: one line on stderr and exit status 2 for bad input."""
import argparse
import sys

from . import gguf_out
from .checkpoint import Checkpoint
from .errors import ConvertError
from .source import resolve
from .target import target_of


class _Parser(argparse.ArgumentParser):
    def error(self, message):
        print(f"get-model: {message} (usage: get-model SOURCE OUT.gguf [--type {'|'.join(gguf_out.TYPES)}]"
              " [--revision REV])", file=sys.stderr)
        sys.exit(2)


def _run(args) -> str:
    target = target_of(args.out)
    if args.revision == "":
        raise ConvertError("--revision needs a branch, tag or commit of the hub's repository")
    source = resolve(args.source, args.revision)
    with Checkpoint(source.folder) as ckpt:
        model = source.family.convert(source.folder, source.variant, source.config, ckpt)
        gguf_out.write(model, target, gguf_out.TYPES[args.type])
    return f"{args.out}: {model.arch} {source.variant}, {args.type}, {target.stat().st_size / 1e6:.1f} MB"


def main() -> int:
    parser = _Parser(prog="get-model", description="Turns a published checkpoint into a model file for transcribe.")
    parser.add_argument("source", help="a hub id (openai/whisper-base) or a local checkpoint folder")
    parser.add_argument("out", help="the model file to write")
    parser.add_argument("--type", choices=list(gguf_out.TYPES), default="f16",
                        help="type of the matrix weights (default f16)")
    parser.add_argument("--revision", metavar="REV", help="a branch, tag or commit of a hub id (default main)")
    args = parser.parse_args()
    try:
        print(_run(args))
    except ConvertError as e:
        print(f"get-model: {e}", file=sys.stderr)
        return 2
    return 0
