"""A configuration in YAML (NeMo's model_config.yaml, FunASR's config.yaml): read with the safe
loader only, which builds plain data and no objects, from a file of a sane size."""
import yaml

from .errors import ConvertError
from .files import check_not_lfs_pointer

MAX_YAML_BYTES = 16 << 20
_Loader = getattr(yaml, "CSafeLoader", yaml.SafeLoader)


def parse_yaml(data: bytes, where: str) -> dict:
    if len(data) > MAX_YAML_BYTES:
        raise ConvertError(f"{where} holds {len(data)} bytes, more than the {MAX_YAML_BYTES} a configuration may")
    try:
        value = yaml.load(data, Loader=_Loader)  # noqa: S506 (the safe loader)
    except RecursionError:
        raise ConvertError(f"{where} nests its YAML deeper than Python reads") from None
    except (yaml.YAMLError, ValueError) as e:
        raise ConvertError(f"{where} is not valid YAML: {' '.join(str(e).split())}") from None
    if not isinstance(value, dict):
        raise ConvertError(f"{where} does not hold a YAML mapping")
    return value


def read_yaml(path) -> dict:
    try:
        check_not_lfs_pointer(path)
        size = path.stat().st_size
        if size > MAX_YAML_BYTES:
            raise ConvertError(f"{path} holds {size} bytes, more than the {MAX_YAML_BYTES} a configuration may")
        data = path.read_bytes()
    except OSError as e:
        raise ConvertError(f"{path}: {e.strerror or e}") from None
    return parse_yaml(data, str(path))
