"""Renders a checkpoint's chat template as transformers does (Jinja with trim_blocks and lstrip_blocks),
for the part of Jinja that chat templates use: text, {{ }} and {% %} with their whitespace marks,
for / if / elif / else / set, namespace(), loop.*, the usual operators, tests, filters and string
methods. The converter's environment has no Jinja: a template beyond this part is refused by name."""
import json
import re

from .errors import ConvertError


class _Undefined:
    def __str__(self):
        return ""

    def __bool__(self):
        return False

    def __iter__(self):
        return iter(())

    def __len__(self):
        return 0


UNDEFINED = _Undefined()


class Namespace(dict):
    pass


class _Loop:
    def __init__(self, items):
        self.length = len(items)
        self.index0 = 0

    def get(self, name):
        values = {"index0": self.index0, "index": self.index0 + 1, "first": self.index0 == 0,
                  "last": self.index0 == self.length - 1, "length": self.length,
                  "revindex": self.length - self.index0, "revindex0": self.length - self.index0 - 1}
        return values.get(name, UNDEFINED)


def _refuse(what: str) -> ConvertError:
    return ConvertError(f"the chat template uses {what}, which this converter does not render")


# --- lexing: text, {{ expressions }} and {% statements %}, with Jinja's whitespace rules -------------

_TAG = re.compile(r"\{\{|\{%|\{#")


def _pieces(source: str) -> list[tuple[str, str]]:
    out, at = [], 0
    while True:
        m = _TAG.search(source, at)
        if m is None:
            out.append(("text", source[at:]))
            return out
        out.append(("text", source[at:m.start()]))
        close = {"{{": "}}", "{%": "%}", "{#": "#}"}[m.group()]
        end = source.find(close, m.end())
        if end < 0:
            raise ConvertError(f"the chat template has an unclosed {m.group()}")
        body = source[m.end():end]
        left, right = body.startswith("-"), body.endswith("-")
        body = body[1 if left else 0:len(body) - (1 if right else 0)]
        kind = {"{{": "expr", "{%": "stmt", "{#": "comment"}[m.group()]
        out.append((kind, body.strip(), left, right))
        at = end + 2


def _tokens(source: str) -> list[tuple]:
    """The pieces with whitespace already applied: '-' strips on its side; a block tag drops the
    newline after it (trim_blocks) and the blanks before it on its line (lstrip_blocks)."""
    pieces = _pieces(source)
    for i, p in enumerate(pieces):
        if p[0] == "text":
            continue
        _, _, left, right = p
        before = pieces[i - 1] if i > 0 else None
        after = pieces[i + 1] if i + 1 < len(pieces) else None
        if before is not None and before[0] == "text":
            text = before[1]
            if left:
                text = text.rstrip()
            elif p[0] != "expr":
                # Only blanks that open a line: after a newline, or at the template's start.
                line_start = text.rfind("\n") + 1
                opens_line = line_start > 0 or i == 1
                if opens_line and text[line_start:].strip(" \t") == "":
                    text = text[:line_start]
            pieces[i - 1] = ("text", text)
        if after is not None and after[0] == "text":
            text = after[1]
            if right:
                text = text.lstrip()
            elif p[0] != "expr" and text.startswith("\n"):
                text = text[1:]
            pieces[i + 1] = ("text", text)
    return [p for p in pieces if p[0] != "comment"]


# --- expressions -------------------------------------------------------------------------------------

_EXPR_TOKEN = re.compile(r"\s*(?:(?P<str>'(?:[^'\\]|\\.)*'|\"(?:[^\"\\]|\\.)*\")|(?P<num>\d+(?:\.\d+)?)|"
                         r"(?P<name>[A-Za-z_][A-Za-z0-9_]*)|(?P<op>==|!=|<=|>=|//|\*\*|[-+*/%~|.,:()\[\]{}<>=]))")
_ESCAPES = {"n": "\n", "t": "\t", "r": "\r", "\\": "\\", "'": "'", '"': '"'}


def _lex(text: str) -> list[tuple[str, object]]:
    out, at = [], 0
    while at < len(text):
        if text[at:].strip() == "":
            break
        m = _EXPR_TOKEN.match(text, at)
        if m is None:
            raise _refuse(f"the expression text {text[at:at + 20]!r}")
        at = m.end()
        if m.group("str") is not None:
            raw = m.group("str")[1:-1]
            out.append(("str", re.sub(r"\\(.)", lambda e: _ESCAPES.get(e.group(1), "\\" + e.group(1)), raw)))
        elif m.group("num") is not None:
            n = m.group("num")
            out.append(("num", float(n) if "." in n else int(n)))
        elif m.group("name") is not None:
            out.append(("name", m.group("name")))
        else:
            out.append(("op", m.group("op")))
    out.append(("end", None))
    return out


def _test(name: str, value, args) -> bool:
    tests = {
        "defined": lambda v: v is not UNDEFINED, "undefined": lambda v: v is UNDEFINED,
        "none": lambda v: v is None, "string": lambda v: isinstance(v, str),
        "mapping": lambda v: isinstance(v, dict), "number": lambda v: isinstance(v, (int, float)),
        "sequence": lambda v: isinstance(v, (list, tuple, str)),
        "iterable": lambda v: isinstance(v, (list, tuple, str, dict)),
        "true": lambda v: v is True, "false": lambda v: v is False,
        "equalto": lambda v: v == args[0], "eq": lambda v: v == args[0],
    }
    if name not in tests:
        raise _refuse(f"the test \"{name}\"")
    return tests[name](value)


def _filter(name: str, value, args):
    if name == "length" or name == "count":
        return len(value)
    if name == "trim":
        return str(value).strip()
    if name == "join":
        return (args[0] if args else "").join(str(v) for v in value)
    if name in ("upper", "lower", "capitalize", "title"):
        return getattr(str(value), name)()
    if name == "list":
        return list(value)
    if name == "string":
        return str(value)
    if name == "int":
        return int(value)
    if name == "first":
        return next(iter(value), UNDEFINED)
    if name == "last":
        return list(value)[-1] if len(value) else UNDEFINED
    if name == "default" or name == "d":
        return args[0] if value is UNDEFINED or (len(args) > 1 and args[1] and not value) else value
    if name == "tojson":
        return json.dumps(value, ensure_ascii=False)
    if name == "reverse":
        return list(value)[::-1]
    if name in ("selectattr", "rejectattr"):
        keep = name == "selectattr"
        attr, test = args[0], (args[1] if len(args) > 1 else None)
        return [v for v in value
                if bool(_test(test, _get(v, attr), args[2:]) if test else bool(_get(v, attr))) == keep]
    raise _refuse(f"the filter \"{name}\"")


def _get(value, key):
    if isinstance(value, _Loop):
        return value.get(key)
    if isinstance(value, dict):
        return value.get(key, UNDEFINED)
    if isinstance(value, (list, tuple, str)) and isinstance(key, int):
        return value[key] if -len(value) <= key < len(value) else UNDEFINED
    return UNDEFINED


_COMPARE = {"==": lambda a, b: a == b, "!=": lambda a, b: a != b, "<": lambda a, b: a < b,
            ">": lambda a, b: a > b, "<=": lambda a, b: a <= b, ">=": lambda a, b: a >= b}
_ARITHMETIC = {"*": lambda a, b: a * b, "/": lambda a, b: a / b, "//": lambda a, b: a // b, "%": lambda a, b: a % b}

_METHODS = {
    str: {"strip", "lstrip", "rstrip", "startswith", "endswith", "split", "upper", "lower", "replace", "title"},
    dict: {"items", "keys", "values", "get"},
}


class _Expr:
    """A recursive-descent reader that evaluates as it reads: the template is rendered once."""

    def __init__(self, text: str, scope: "_Scope"):
        self.toks = _lex(text)
        self.at = 0
        self.scope = scope
        # Inside the side of an and / or / if-else that Jinja does not evaluate: read, compute nothing.
        self.dead = False

    def lazily(self, read, live: bool):
        was = self.dead
        self.dead = was or not live
        try:
            return read()
        finally:
            self.dead = was

    def peek(self, kind=None, value=None):
        k, v = self.toks[self.at]
        return (kind is None or k == kind) and (value is None or v == value)

    def take(self, kind=None, value=None):
        if not self.peek(kind, value):
            raise _refuse(f"the expression near {self.toks[self.at][1]!r}")
        tok = self.toks[self.at]
        self.at += 1
        return tok[1]

    def whole(self):
        v = self.expr()
        self.take("end")
        return v

    def expr(self):
        v = self.or_()
        if self.peek("name", "if"):
            self.take()
            cond = self.or_()
            other = UNDEFINED
            if self.peek("name", "else"):
                self.take()
                other = self.lazily(self.expr, not cond)
            return v if cond else other
        return v

    def or_(self):
        v = self.and_()
        while self.peek("name", "or"):
            self.take()
            w = self.lazily(self.and_, not v)
            v = v or w
        return v

    def and_(self):
        v = self.not_()
        while self.peek("name", "and"):
            self.take()
            w = self.lazily(self.not_, bool(v))
            v = v and w
        return v

    def not_(self):
        if self.peek("name", "not"):
            self.take()
            return not self.not_()
        return self.compare()

    def compare(self):
        v = self.concat()
        while True:
            if self.peek("op") and self.toks[self.at][1] in ("==", "!=", "<", ">", "<=", ">="):
                op = self.take()
                w = self.concat()
                v = UNDEFINED if self.dead else _COMPARE[op](v, w)
            elif self.peek("name", "in"):
                self.take()
                w = self.concat()
                v = UNDEFINED if self.dead else v in w
            elif self.peek("name", "not") and self.toks[self.at + 1] == ("name", "in"):
                self.take()
                self.take()
                w = self.concat()
                v = UNDEFINED if self.dead else v not in w
            elif self.peek("name", "is"):
                self.take()
                negate = self.peek("name", "not")
                if negate:
                    self.take()
                name = self.take("name")
                args = []
                if self.peek("op", "("):
                    args = self.call_args()
                elif self.peek("str") or self.peek("num"):
                    args = [self.primary()]
                v = UNDEFINED if self.dead else _test(name, v, args) != negate
            else:
                return v

    def concat(self):
        v = self.add()
        while self.peek("op", "~"):
            self.take()
            w = self.add()
            v = UNDEFINED if self.dead else str(v) + str(w)
        return v

    def add(self):
        v = self.mul()
        while self.peek("op", "+") or self.peek("op", "-"):
            op = self.take()
            w = self.mul()
            v = UNDEFINED if self.dead else v + w if op == "+" else v - w
        return v

    def mul(self):
        v = self.unary()
        while self.peek("op") and self.toks[self.at][1] in ("*", "/", "//", "%"):
            op = self.take()
            w = self.unary()
            v = UNDEFINED if self.dead else _ARITHMETIC[op](v, w)
        return v

    def unary(self):
        if self.peek("op", "-"):
            self.take()
            w = self.unary()
            return UNDEFINED if self.dead else -w
        return self.filtered()

    def filtered(self):
        v = self.postfix()
        while self.peek("op", "|"):
            self.take()
            name = self.take("name")
            args = self.call_args() if self.peek("op", "(") else []
            v = UNDEFINED if self.dead else _filter(name, v, args)
        return v

    def call_args(self):
        self.take("op", "(")
        args = []
        while not self.peek("op", ")"):
            if self.peek("name") and self.toks[self.at + 1] == ("op", "="):
                raise _refuse("keyword arguments")
            args.append(self.expr())
            if not self.peek("op", ")"):
                self.take("op", ",")
        self.take("op", ")")
        return args

    def postfix(self):
        v = self.primary()
        while True:
            if self.peek("op", "."):
                self.take()
                name = self.take("name")
                if self.peek("op", "("):
                    args = self.call_args()
                    if self.dead:
                        v = UNDEFINED
                        continue
                    kind = next((k for k in _METHODS if isinstance(v, k)), None)
                    if kind is None or name not in _METHODS[kind]:
                        raise _refuse(f"the method \"{name}\"")
                    v = getattr(v, name)(*args)
                    if name in ("items", "keys", "values"):
                        v = list(v)
                else:
                    v = _get(v, name)
            elif self.peek("op", "["):
                self.take()
                parts = [None, None, None]
                slot = 0
                while not self.peek("op", "]"):
                    if self.peek("op", ":"):
                        self.take()
                        slot += 1
                        continue
                    parts[slot] = self.expr()
                self.take("op", "]")
                v = UNDEFINED if self.dead else v[slice(*parts)] if slot else _get(v, parts[0])
            else:
                return v

    def primary(self):
        kind, value = self.toks[self.at]
        if kind in ("str", "num"):
            self.at += 1
            return value
        if kind == "name":
            self.at += 1
            if value in ("true", "True"):
                return True
            if value in ("false", "False"):
                return False
            if value in ("none", "None"):
                return None
            if value == "namespace" and self.peek("op", "("):
                self.take()
                ns = Namespace()
                while not self.peek("op", ")"):
                    key = self.take("name")
                    self.take("op", "=")
                    ns[key] = self.expr()
                    if not self.peek("op", ")"):
                        self.take("op", ",")
                self.take("op", ")")
                return ns
            if value == "raise_exception":
                args = self.call_args()
                if self.dead:
                    return UNDEFINED
                raise ConvertError(f"the chat template refused the prompt: {args[0] if args else ''}")
            return self.scope.lookup(value)
        if kind == "op" and value == "(":
            self.take()
            v = self.expr()
            self.take("op", ")")
            return v
        if kind == "op" and value == "[":
            self.take()
            items = []
            while not self.peek("op", "]"):
                items.append(self.expr())
                if not self.peek("op", "]"):
                    self.take("op", ",")
            self.take("op", "]")
            return items
        raise _refuse(f"the expression near {value!r}")


class _Scope:
    def __init__(self, values: dict):
        self.frames = [dict(values)]

    def lookup(self, name):
        for frame in reversed(self.frames):
            if name in frame:
                return frame[name]
        return UNDEFINED


# --- statements ----------------------------------------------------------------------------------------

def _block(tokens, at, ends):
    """The tokens of one block up to (not including) the statement that ends it, and that statement."""
    depth, start = 0, at
    while at < len(tokens):
        t = tokens[at]
        if t[0] == "stmt":
            word = t[1].split(None, 1)[0] if t[1] else ""
            if word in ("for", "if"):
                depth += 1
            elif word in ("endfor", "endif"):
                if depth == 0 and word in ends:
                    return tokens[start:at], at
                depth -= 1
            elif depth == 0 and word in ends:
                return tokens[start:at], at
        at += 1
    raise ConvertError(f"the chat template lacks {' or '.join(ends)}")


def _run(tokens, scope: _Scope, out: list[str]) -> None:
    at = 0
    while at < len(tokens):
        t = tokens[at]
        if t[0] == "text":
            out.append(t[1])
            at += 1
            continue
        if t[0] == "expr":
            v = _Expr(t[1], scope).whole()
            out.append("" if v is None else str(v))
            at += 1
            continue
        word, _, rest = t[1].partition(" ")
        rest = rest.strip()
        if word == "if":
            at = _run_if(tokens, at, scope, out)
        elif word == "for":
            body, end = _block(tokens, at + 1, ("endfor",))
            m = re.fullmatch(r"([A-Za-z_]\w*)(?:\s*,\s*([A-Za-z_]\w*))?\s+in\s+(.+)", rest, re.S)
            if m is None:
                raise _refuse(f"the loop \"{t[1]}\"")
            items = list(_Expr(m.group(3), scope).whole())
            loop = _Loop(items)
            for i, item in enumerate(items):
                loop.index0 = i
                frame = {"loop": loop}
                if m.group(2):
                    frame[m.group(1)], frame[m.group(2)] = item
                else:
                    frame[m.group(1)] = item
                scope.frames.append(frame)
                try:
                    _run(body, scope, out)
                finally:
                    scope.frames.pop()
            at = end + 1
        elif word == "set":
            m = re.fullmatch(r"([A-Za-z_]\w*)(?:\.([A-Za-z_]\w*))?\s*=\s*(.+)", rest, re.S)
            if m is None:
                raise _refuse(f"the assignment \"{t[1]}\"")
            value = _Expr(m.group(3), scope).whole()
            if m.group(2):
                target = scope.lookup(m.group(1))
                if not isinstance(target, Namespace):
                    raise _refuse(f"an assignment to {m.group(1)}.{m.group(2)} outside a namespace")
                target[m.group(2)] = value
            else:
                scope.frames[-1][m.group(1)] = value
            at += 1
        else:
            raise _refuse(f"the statement \"{word}\"")


def _run_if(tokens, at, scope, out) -> int:
    cond = _Expr(tokens[at][1].partition(" ")[2], scope).whole()
    taken = False
    while True:
        body, end = _block(tokens, at + 1, ("elif", "else", "endif"))
        if cond and not taken:
            _run(body, scope, out)
            taken = True
        word, _, rest = tokens[end][1].partition(" ")
        if word == "endif":
            return end + 1
        at = end
        cond = True if word == "else" else _Expr(rest, scope).whole()


def render(template: str, values: dict) -> str:
    out: list[str] = []
    _run(_tokens(template), _Scope(values), out)
    return "".join(out)
