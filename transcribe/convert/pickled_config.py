"""An omegaconf configuration pickled beside the weights (GigaAM's checkpoints), read as plain data.
What such a pickle holds: DictConfig and ListConfig (made by NEWOBJ, then given their __dict__ by
BUILD), AnyNode and the typed value nodes, the Metadata and ContainerMetadata they keep, and in that
metadata only type names (typing.Any, dict, list, int...) and an empty defaultdict(dict) of resolved
values. Every state is a dict of plain values, so nothing of omegaconf needs to run to read it: each
name stands for a class of our own whose __setstate__ only keeps the dict it is given, and the
containers' "_content" and the nodes' "_val" then are the configuration. Interpolations ("${...}")
stay the text they are; resolvers are never called."""
from .errors import ConvertError
from .files import brief

MAX_DEPTH = 64
# The leaves a configuration holds, as omegaconf pickles them.
_VALUES = (str, int, float, bool, type(None))


class _StandIn:
    state: dict = {}  # until BUILD gives it its own

    def __setstate__(self, state):
        if not isinstance(state, dict):
            raise ValueError(f"{type(self).__name__} is given the state {brief(state)}, not a dict")
        self.state = state


class DictConfig(_StandIn):
    pass


class ListConfig(_StandIn):
    pass


class ValueNode(_StandIn):
    pass


class Metadata(_StandIn):
    pass


class _TypeName:
    """A type the metadata names (typing.Any, int, ...), kept as its name: nothing is made of it."""

    def __init__(self, name: str):
        self.name = name

    def __setstate__(self, state):
        raise ValueError(f"a type name is given the state {brief(state)}")


STAND_INS: dict = {("omegaconf.dictconfig", "DictConfig"): DictConfig,
                   ("omegaconf.listconfig", "ListConfig"): ListConfig,
                   ("omegaconf.base", "Metadata"): Metadata, ("omegaconf.base", "ContainerMetadata"): Metadata,
                   ("typing", "Any"): _TypeName("Any")}
for _node in ("AnyNode", "StringNode", "IntegerNode", "FloatNode", "BooleanNode"):
    STAND_INS[("omegaconf.nodes", _node)] = ValueNode
# The metadata's element and key types; protocol 2 names the builtins as Python 2 did.
for _module in ("builtins", "__builtin__"):
    STAND_INS[(_module, "dict")] = dict
    STAND_INS[(_module, "list")] = list
    for _name in ("int", "long", "float", "str", "unicode", "bool", "bytes", "object"):
        STAND_INS[(_module, _name)] = _TypeName(_name)


def plain(value, where: str, depth: int = 0):
    """The configuration as dicts, lists, strings, numbers, booleans and None."""
    if depth > MAX_DEPTH:
        raise ConvertError(f"{where}: the configuration nests deeper than {MAX_DEPTH}")
    if isinstance(value, (DictConfig, ListConfig, ValueNode)):
        key = "_val" if isinstance(value, ValueNode) else "_content"
        if key not in value.state:
            raise ConvertError(f"{where}: a pickled {type(value).__name__} has no {key}")
        content = value.state[key]
        if isinstance(value, DictConfig) and not isinstance(content, (dict, type(None), str)):
            raise ConvertError(f"{where}: a pickled DictConfig holds {brief(content)}, not a dict")
        if isinstance(value, ListConfig) and not isinstance(content, (list, type(None), str)):
            raise ConvertError(f"{where}: a pickled ListConfig holds {brief(content)}, not a list")
        return plain(content, where, depth + 1)
    if isinstance(value, dict):
        out = {}
        for k, v in value.items():
            if not isinstance(k, _VALUES):
                raise ConvertError(f"{where}: the configuration has a key {brief(k)}")
            out[k] = plain(v, where, depth + 1)
        return out
    if isinstance(value, (list, tuple)):
        return [plain(v, where, depth + 1) for v in value]
    if isinstance(value, _VALUES):
        return value
    raise ConvertError(f"{where}: the configuration holds {brief(value)}, not plain data")
