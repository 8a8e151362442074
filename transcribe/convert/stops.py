"""A stop (SIGINT, SIGTERM, SIGHUP) of get-model, taken here alone for the whole run: the step it
runs (the environment's maker, a template's render) is ended with its whole group, the partial files
the converter was writing are removed, one line says so, and the run exits with status 128 + the
signal. SIGTERM's default would leave those files; unwinding instead would wait for the hub's
download threads, which the pool joins on the way out, to fetch their files whole. Standard library
only: the system's python3 runs it before the converter's environment exists."""
import os
import signal
import subprocess
import sys
import time
from contextlib import contextmanager
from pathlib import Path

SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)
_GRACE = 5.0  # seconds a step's group has to end on SIGTERM before it is killed

_partial: list[Path] = []
_steps: list[int] = []  # processes (and the groups they lead) that a stop ends first
_owner = 0  # the process that took the handlers: a forked child inherits them and only exits
_stopping = False
_made = False


def _end(pid: int) -> None:
    for send in (os.killpg, os.kill):  # the group, and the process in case it leads none
        try:
            send(pid, signal.SIGTERM)
        except OSError:
            pass
    # The rest of its group too: whatever stopped this run may remove their folders next.
    deadline, reaped = time.monotonic() + _GRACE, False
    while time.monotonic() < deadline:
        try:
            reaped = reaped or os.waitpid(pid, os.WNOHANG)[0] == pid
        except ChildProcessError:
            reaped = True
        try:
            os.killpg(pid, 0)
        except OSError:
            if reaped:
                return
        time.sleep(0.02)
    for send in (os.killpg, os.kill):
        try:
            send(pid, signal.SIGKILL)
        except OSError:
            pass
    try:
        os.waitpid(pid, 0)
    except ChildProcessError:
        pass


def _drawn_bar() -> bool:
    # Only a bar that is drawn: one the stop caught half made (tqdm lists it before it knows whether
    # it is disabled) or one disabled off a terminal drew nothing.
    bars = sys.modules.get("tqdm.std")
    return bars is not None and any(getattr(b, "disable", True) is False for b in list(bars.tqdm._instances))


def stopped(signum: int) -> None:
    """Says that the run was stopped, and ends it with status 128 + the signal."""
    text = f"get-model: interrupted by {signal.Signals(signum).name} before the model file was written\n"
    try:
        sys.stdout.flush()
        sys.stderr.flush()
    except (OSError, ValueError, RuntimeError):
        pass  # a closed stream, or one the stop caught in the middle of a write
    try:
        # A progress bar is drawn without a line end: the line goes on a line of its own. On a
        # terminal it takes the place of the ^C that was echoed.
        lead = "\n" if _drawn_bar() else ""
        if os.isatty(2):
            lead += "\r\033[K"
        os.write(2, (lead + text).encode())
    except OSError:
        pass
    os._exit(128 + signum)


def _on_signal(signum, _frame):
    global _stopping
    if os.getpid() != _owner:
        os._exit(128 + signum)
    # The first stop counts: timeout(1) signals the program and then its group.
    if _stopping or _made:
        return
    _stopping = True
    for pid in list(_steps):
        _end(pid)
    for path in _partial:
        try:
            path.unlink()
        except OSError:
            pass  # not made yet, or gone
    stopped(signum)


def install() -> None:
    global _owner
    _owner = os.getpid()
    for s in SIGNALS:
        # One ignored from the start stays so (nohup's hang-up, a background job's Ctrl-C), across the exec too.
        if signal.getsignal(s) is not signal.SIG_IGN:
            signal.signal(s, _on_signal)
    # A stop that came while the launcher became the converter waited, held, for these handlers.
    signal.pthread_sigmask(signal.SIG_UNBLOCK, SIGNALS)


def hold() -> None:
    """Holds stops back (they wait, pending) until install() takes them again, across an exec."""
    signal.pthread_sigmask(signal.SIG_BLOCK, SIGNALS)


def _unheld() -> None:
    signal.pthread_sigmask(signal.SIG_UNBLOCK, SIGNALS)


def run_step(argv: list[str]) -> int:
    """Runs a step in a session of its own, which neither the terminal's Ctrl-C nor timeout(1), which
    signals its whole group, reaches half-way: a stop comes here and ends the step's whole group.
    A step stopped by a signal sent to it alone ends the run as if the stop had come here."""
    hold()
    try:
        step = subprocess.Popen(argv, start_new_session=True, preexec_fn=_unheld)
        _steps.append(step.pid)
    finally:
        _unheld()
    status = step.wait()
    _steps.remove(step.pid)
    signum = -status if status < 0 else status - 128
    if signum in SIGNALS:
        stopped(signum)
    return status


@contextmanager
def ending(pid: int):
    """Ends the child `pid` first if a stop comes while the block runs."""
    _steps.append(pid)
    try:
        yield
    finally:
        _steps.remove(pid)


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
