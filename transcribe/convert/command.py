"""get-model SOURCE OUT.gguf [--type TYPE] [--revision REV]: one line on stderr and exit status 2 for
bad input, and for anything else that goes wrong: no traceback reaches the user."""
import argparse
import os
import sys
import traceback
import warnings

from . import gguf_out
from .errors import ConvertError
from .source import resolve
from .target import target_of

# The longest line get-model prints for a failure.
_LINE = 600


class _Parser(argparse.ArgumentParser):
    def error(self, message):
        print(f"get-model: {message} (usage: get-model SOURCE OUT.gguf [--type {'|'.join(gguf_out.TYPES)}]"
              " [--revision REV])", file=sys.stderr)
        sys.exit(2)


def _run(args) -> str:
    target = target_of(args.out)
    gguf_out.sweep_parts(target)
    if args.revision == "":
        raise ConvertError("--revision needs a branch, tag or commit of the hub's repository")
    source = resolve(args.source, args.revision)
    with source.weights() as ckpt:
        model = source.family.convert(source.folder, source.variant, source.config, ckpt)
        gguf_out.write(model, target, gguf_out.TYPES[args.type])
    return f"{args.out}: {model.arch} {source.variant}, {args.type}, {target.stat().st_size / 1e6:.1f} MB"


def one_line(text: str) -> str:
    """A message as one line of bounded length: line ends and other control characters escaped."""
    text = "".join(c if c.isprintable() else repr(c)[1:-1] for c in text)
    return text if len(text) <= _LINE else text[:_LINE] + "..."


def _ours(e: BaseException) -> str:
    """Where in the converter an unexpected error came from: its innermost frame in our files."""
    here = os.path.dirname(os.path.abspath(__file__))
    frames = [f for f in traceback.extract_tb(e.__traceback__)
              if os.path.isfile(f.filename) and os.path.abspath(f.filename).startswith(here + os.sep)]
    return f" at {os.path.basename(frames[-1].filename)}:{frames[-1].lineno}" if frames else ""


def unexpected(e: BaseException) -> str:
    """The line for an error that is not a ConvertError."""
    if isinstance(e, MemoryError):
        return "the conversion ran out of memory"
    if isinstance(e, RecursionError):
        return f"the checkpoint's files nest too deep to convert (RecursionError{_ours(e)})"
    return f"internal error, a bug of get-model{_ours(e)}: {type(e).__name__}: {e}"


def main() -> int:
    parser = _Parser(prog="get-model", description="Turns a published checkpoint into a model file for transcribe.")
    parser.add_argument("source", help="a hub id (openai/whisper-base) or a local checkpoint folder")
    parser.add_argument("out", help="the model file to write")
    parser.add_argument("--type", choices=list(gguf_out.TYPES), default="f16",
                        help="type of the matrix weights (default f16)")
    parser.add_argument("--revision", metavar="REV", help="a branch, tag or commit of a hub id (default main)")
    args = parser.parse_args()
    # numpy's and the libraries' warnings (a division by zero in a table of a hostile front end) would
    # be lines of their own: the converter's checks and its one line say what went wrong.
    warnings.simplefilter("ignore")
    try:
        print(_run(args))
    except ConvertError as e:
        print(f"get-model: {one_line(str(e))}", file=sys.stderr)
        return 2
    except Exception as e:  # noqa: BLE001 (every failure is one line; KeyboardInterrupt and exits pass)
        print(f"get-model: {one_line(unexpected(e))}", file=sys.stderr)
        return 2
    return 0
