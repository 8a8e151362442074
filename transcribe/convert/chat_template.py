"""Renders a checkpoint's chat template as transformers does: Jinja with trim_blocks, lstrip_blocks and
loop controls, in Jinja's immutable sandbox, since the template comes with a download. The sandbox is
bounded too: range() sizes, the results of *, +, % and ** and of calls and filters, and the output
are capped, and the render runs in a child process with a wall-clock limit and a memory limit, so a
template that loops for ever or asks for gigabytes fails in one line."""
import json
import math
import os
import re
import resource
import select
import signal
import time
from pathlib import Path

import jinja2
from jinja2.compiler import CodeGenerator
from jinja2.sandbox import ImmutableSandboxedEnvironment

from . import stops
from .errors import ConvertError
from .files import inside, read_optional_json

# Bounds of one render; GET_MODEL_TEMPLATE_SECONDS sets the time (the tests set it small).
SECONDS = 5.0
MAX_OUTPUT = 1 << 16  # characters of the output, and of any one string or list made on the way
MAX_RANGE = 10_000  # items of one range()
MAX_MEMORY = 512 << 20  # bytes a render may take beyond what the converter holds already
MAX_TEMPLATE = 1 << 20  # bytes of a template
MAX_INT_BITS = 4096  # integers a template computes


def seconds() -> float:
    try:
        value = float(os.environ.get("GET_MODEL_TEMPLATE_SECONDS", "") or SECONDS)
    except ValueError:
        return SECONDS
    return value if math.isfinite(value) and value > 0 else SECONDS


class _Bound(jinja2.TemplateError):
    """A bound of the sandbox that the template went past."""


class _Late(_Bound):
    """The render's time is up."""


def _raise(message: str):
    raise jinja2.TemplateError(message)


def _made(value, n: int) -> str:
    return f"a string of {n} characters" if isinstance(value, str) else f"a {type(value).__name__} of {n} items"


def _sized(value):
    if isinstance(value, (str, bytes, list, tuple, dict, set, frozenset)) and len(value) > MAX_OUTPUT:
        raise _Bound(f"it makes {_made(value, len(value))}, more than {MAX_OUTPUT}")
    if isinstance(value, int) and not isinstance(value, bool) and value.bit_length() > MAX_INT_BITS:
        raise _Bound(f"it makes an integer of {value.bit_length()} bits, more than {MAX_INT_BITS}")
    return value


def _small_ints(args, kwargs) -> None:
    for a in (*args, *kwargs.values()):
        if isinstance(a, int) and not isinstance(a, bool) and abs(a) > MAX_OUTPUT:
            raise _Bound(f"it passes {a} to a call, more than the {MAX_OUTPUT} a size may be")


_WIDTH = re.compile(r"\d{6,}")


def _check_format(text) -> None:
    # Widths and precisions of % and {} formats: a six-digit one already asks for a megabyte.
    if isinstance(text, str) and _WIDTH.search(text):
        raise _Bound(f"a format asks for a width of {_WIDTH.search(text).group()} characters")
    if isinstance(text, str) and "*" in text and "%" in text:
        raise _Bound("a % format takes its width from an argument")


def _seq(value) -> bool:
    return isinstance(value, (str, list, tuple))


def _length(value) -> int:
    return len(value) if _seq(value) else 0


def _is_int(value) -> bool:
    return isinstance(value, int) and not isinstance(value, bool)


class _Deadline:
    end = math.inf

    @classmethod
    def check(cls) -> None:
        if time.monotonic() > cls.end:
            raise _Late()


def _range(*args):
    _Deadline.check()
    if not all(_is_int(a) for a in args):
        raise _Bound("range() takes whole numbers")
    r = range(*args)
    if len(r) > MAX_RANGE:
        raise _Bound(f"range() of {len(r)} items, more than {MAX_RANGE}")
    return r


def _bounded_filter(f):
    name = getattr(f, "__name__", "")
    passed = 1 if hasattr(f, "jinja_pass_arg") else 0  # the context or environment before the value

    def bounded(*args, **kwargs):
        _Deadline.check()
        value, rest = (args[passed], args[passed + 1:]) if len(args) > passed else (None, ())
        _small_ints(rest, kwargs)
        if name == "do_format":
            _check_format(value)
        if name == "do_replace" and len(rest) >= 2 and all(isinstance(x, str) for x in (value, *rest[:2])):
            old, new = rest[:2]
            grows = (value.count(old) if old else len(value) + 1) * max(0, len(new) - len(old))
            if len(value) + grows > MAX_OUTPUT:
                raise _Bound(f"replace() makes a string of {len(value) + grows} characters, more than {MAX_OUTPUT}")
        return _sized(f(*args, **kwargs))

    for attr in ("jinja_pass_arg", "__name__", "__doc__"):
        if hasattr(f, attr):
            setattr(bounded, attr, getattr(f, attr))
    return bounded


class _Generator(CodeGenerator):
    """Compiles `a ~ b` into a join that the environment bounds, as it bounds the operators."""

    def visit_Concat(self, node, frame) -> None:
        self.write("environment.bounded_concat((")
        for arg in node.nodes:
            self.visit(arg, frame)
            self.write(", ")
        self.write("))")


class BoundedSandbox(ImmutableSandboxedEnvironment):
    intercepted_binops = frozenset(["*", "+", "%", "**"])
    code_generator_class = _Generator

    def __init__(self, **kwargs):
        super().__init__(**kwargs)
        self.globals["range"] = _range
        self.globals["raise_exception"] = _raise
        self.globals.pop("lipsum", None)  # text of any length, which no chat template needs
        self.filters = {name: _bounded_filter(f) for name, f in self.filters.items()}

    def bounded_concat(self, parts) -> str:
        _Deadline.check()
        texts = [str(p) for p in parts]
        if sum(map(len, texts)) > MAX_OUTPUT:
            raise _Bound(f"~ makes a string of {sum(map(len, texts))} characters, more than {MAX_OUTPUT}")
        return "".join(texts)

    def call_binop(self, context, operator, left, right):
        _Deadline.check()
        if operator == "*":
            for seq, n in ((left, right), (right, left)):
                if _seq(seq) and _is_int(n) and len(seq) * max(n, 0) > MAX_OUTPUT:
                    raise _Bound(f"* makes {_made(seq, len(seq) * n)}, more than {MAX_OUTPUT}")
            if _is_int(left) and _is_int(right) and left.bit_length() + right.bit_length() > MAX_INT_BITS:
                raise _Bound(f"* makes an integer of more than {MAX_INT_BITS} bits")
        elif operator == "+":
            if _length(left) + _length(right) > MAX_OUTPUT:
                raise _Bound(f"+ makes {_made(left, _length(left) + _length(right))}, more than {MAX_OUTPUT}")
        elif operator == "%":
            if isinstance(left, str):
                _check_format(left)
                _small_ints(right if isinstance(right, tuple) else (right,), {})
        elif operator == "**":
            if _is_int(left) and _is_int(right) and abs(left) > 1 and right * left.bit_length() > MAX_INT_BITS:
                raise _Bound(f"** makes an integer of more than {MAX_INT_BITS} bits")
        return _sized(super().call_binop(context, operator, left, right))

    def call(__self, __context, __obj, *args, **kwargs):  # noqa: N805 (the sandbox's own signature)
        _Deadline.check()
        if __obj is not _range:  # which names its own bound
            _small_ints(args, kwargs)
        return _sized(super().call(__context, __obj, *args, **kwargs))

    def getattr(self, obj, attribute):
        _Deadline.check()
        return super().getattr(obj, attribute)

    def getitem(self, obj, argument):
        _Deadline.check()
        return super().getitem(obj, argument)

    def wrap_str_format(self, value):
        wrapped = super().wrap_str_format(value)
        if wrapped is None:
            return None
        _check_format(value.__self__)

        def bounded(*args, **kwargs):
            _Deadline.check()
            _small_ints(args, kwargs)
            return _sized(wrapped(*args, **kwargs))
        return bounded


_ENV = BoundedSandbox(trim_blocks=True, lstrip_blocks=True, extensions=["jinja2.ext.loopcontrols"])


def _render_here(template: str, values: dict, limit: float) -> str:
    """The render itself, in this process: the sandbox's bounds and its deadline checks."""
    _Deadline.end = time.monotonic() + limit
    try:
        out, size = [], 0
        for chunk in _ENV.from_string(template).generate(**values):
            size += len(chunk)
            if size > MAX_OUTPUT:
                raise _Bound(f"its output passes {MAX_OUTPUT} characters")
            out.append(chunk)
            _Deadline.check()
        return "".join(out)
    finally:
        _Deadline.end = math.inf


def _why(e: BaseException) -> str:
    if isinstance(e, _Late):
        return f"the chat template did not finish rendering within {seconds():g} s"
    if isinstance(e, _Bound):
        return f"the chat template goes past the sandbox's bounds: {e}"
    if isinstance(e, RecursionError):
        return "the chat template recurses too deep to render"
    if isinstance(e, MemoryError):
        return f"the chat template needs more than {MAX_MEMORY >> 20} MiB to render"
    if isinstance(e, jinja2.TemplateError):
        return f"the chat template does not render: {e}"
    return f"the chat template does not render: {type(e).__name__}: {e}"


def _memory_in_use() -> int:
    with open("/proc/self/statm") as f:
        return int(f.read().split()[0]) * os.sysconf("SC_PAGE_SIZE")


def _child(template: str, values: dict, limit: float, write_end: int) -> None:
    status = 3
    try:
        signal.signal(signal.SIGALRM, signal.SIG_DFL)
        signal.alarm(int(limit) + 2)  # ends this process whatever becomes of the one that waits for it
        try:
            soft, hard = resource.getrlimit(resource.RLIMIT_AS)
            want = _memory_in_use() + MAX_MEMORY
            if hard != resource.RLIM_INFINITY:
                want = min(want, hard)
            if soft == resource.RLIM_INFINITY or soft > want:
                resource.setrlimit(resource.RLIMIT_AS, (want, hard))
        except (OSError, ValueError):
            pass
        try:
            answer = {"text": _render_here(template, values, limit)}
        except BaseException as e:  # every failure is told to the parent as one line
            answer = {"error": _why(e)}
        data = json.dumps(answer).encode()
        view = memoryview(data)
        while view:
            view = view[os.write(write_end, view):]
        status = 0
    finally:
        os._exit(status)


def _wait_for(pid: int, read_end: int, limit: float) -> tuple[bytearray, int, str | None]:
    """The render's output and status, or what went wrong with it."""
    data, deadline, cap = bytearray(), time.monotonic() + limit + 1.0, 8 * MAX_OUTPUT + 4096
    problem = None
    try:
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                problem = f"the chat template did not finish rendering within {limit:g} s"
                break
            ready, _, _ = select.select([read_end], [], [], left)
            if not ready:
                continue
            chunk = os.read(read_end, 65536)
            if not chunk:
                break
            data += chunk
            if len(data) > cap:
                problem = f"the chat template's output passes {MAX_OUTPUT} characters"
                break
    finally:
        os.close(read_end)
        if problem is not None:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        _, status = os.waitpid(pid, 0)
    return data, status, problem


def _render_in_child(template: str, values: dict, limit: float) -> str:
    read_end, write_end = os.pipe()
    try:
        pid = os.fork()
    except OSError:
        os.close(read_end)
        os.close(write_end)
        return None
    if pid == 0:
        os.close(read_end)
        _child(template, values, limit, write_end)
    os.close(write_end)
    with stops.ending(pid):
        data, status, problem = _wait_for(pid, read_end, limit)
    if problem is not None:
        raise ConvertError(problem)
    try:
        answer = json.loads(data)
    except ValueError:
        if os.WIFSIGNALED(status):
            sig = os.WTERMSIG(status)
            raise ConvertError(f"the chat template's render was ended by signal {sig}"
                               + (f" at the {limit:g} s limit" if sig == signal.SIGALRM else "")) from None
        raise ConvertError(f"the chat template's render failed (status {os.waitstatus_to_exitcode(status)}); "
                           f"it may need more than {MAX_MEMORY >> 20} MiB") from None
    if "error" in answer:
        raise ConvertError(answer["error"])
    return answer["text"]


def render(template: str, values: dict) -> str:
    limit = seconds()
    if len(template) > MAX_TEMPLATE:
        raise ConvertError(f"the chat template is {len(template)} characters long, more than {MAX_TEMPLATE}")
    text = _render_in_child(template, values, limit)
    if text is None:
        try:  # no child process to be had: the sandbox's own bounds and deadline
            text = _render_here(template, values, limit)
        except Exception as e:
            raise ConvertError(_why(e)) from None
    try:
        text.encode("utf-8")
    except UnicodeEncodeError:
        raise ConvertError("the chat template's output is not Unicode text (it holds a lone surrogate)") from None
    return text


def _read_template(path: Path, folder: Path) -> str:
    inside(path, folder)
    size = path.stat().st_size
    if size > MAX_TEMPLATE:
        raise ConvertError(f"{path} holds {size} bytes, more than the {MAX_TEMPLATE} a chat template may")
    try:
        return path.read_text(encoding="utf-8")
    except UnicodeDecodeError as e:
        raise ConvertError(f"{path} is not UTF-8 text: {e}") from None


def read(folder: Path) -> str:
    """The checkpoint's chat template, where the processor or the tokenizer keeps it."""
    if (folder / "chat_template.jinja").is_file():
        return _read_template(folder / "chat_template.jinja", folder)
    for name in ("chat_template.json", "processor_config.json", "tokenizer_config.json"):
        value = read_optional_json(folder / name).get("chat_template")
        if isinstance(value, str) and value:
            return value
    raise ConvertError(f"{folder} has no chat template (chat_template.jinja, or \"chat_template\" in "
                       "chat_template.json, processor_config.json or tokenizer_config.json)")
