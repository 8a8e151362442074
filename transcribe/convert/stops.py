"""A stop (SIGINT, SIGTERM, SIGHUP) ends the converter at once: the partial files it was writing
are removed and it exits quietly with status 128 + the signal (scripts/get-model says it in one
line). SIGTERM's default would leave those files; unwinding instead would wait for the hub's
download threads, which the pool joins on the way out, to fetch their files whole."""
import os
import signal
import sys
from contextlib import contextmanager
from pathlib import Path

SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)

_partial: list[Path] = []
_stopping = False
_made = False


def _on_signal(signum, _frame):
    global _stopping
    # The first stop counts: timeout(1) signals the program and then its group.
    if _stopping or _made:
        return
    _stopping = True
    for path in _partial:
        try:
            path.unlink()
        except OSError:
            pass  # not made yet, or gone
    try:
        sys.stdout.flush()
        # A progress bar is drawn without a line end: get-model's line goes on a line of its own.
        # Only a bar that is drawn: one the stop caught half made (tqdm lists it before it knows
        # whether it is disabled) or one disabled off a terminal drew nothing.
        bars = sys.modules.get("tqdm.std")
        if bars is not None and any(getattr(b, "disable", True) is False for b in list(bars.tqdm._instances)):
            sys.stderr.write("\n")
            sys.stderr.flush()
    except OSError:
        pass
    os._exit(128 + signum)


def install() -> None:
    for s in SIGNALS:
        signal.signal(s, _on_signal)


@contextmanager
def removing(path: Path):
    """Removes `path` if a stop comes while the block runs (the block removes it on its own failures)."""
    _partial.append(path)
    try:
        yield
    finally:
        _partial.remove(path)


def made() -> None:
    """Called just before the rename that puts the model in place: a stop from here on is too late
    to leave OUT as it was, so it is ignored and the run ends as usual."""
    global _made
    _made = True
