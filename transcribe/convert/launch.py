"""python3 -m convert.launch, run by scripts/get-model with the system's python3: makes the
converter's environment (venv.sh) if it is missing or out of date, then becomes the converter in
it, so that one process, and stops.py alone, takes every stop of the run."""
import os
import sys
from pathlib import Path

from . import stops


def main() -> None:
    stops.install()
    root = Path(__file__).resolve().parents[2]
    status = stops.run_step(["bash", "-c", '. "$1/transcribe/convert/venv.sh" && convert_venv "$1"', "venv",
                             str(root)])
    if status != 0:
        sys.exit(status)  # venv.sh has said why
    python = root / ".cache" / "convert-venv" / "bin" / "python"
    stops.hold()
    try:
        os.execv(python, [str(python), "-m", "convert", *sys.argv[1:]])
    except OSError as e:
        print(f"get-model: cannot run {python}: {e.strerror}", file=sys.stderr)
        sys.exit(2)


main()
