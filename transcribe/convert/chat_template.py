"""Renders a checkpoint's chat template as transformers does: Jinja with trim_blocks, lstrip_blocks and
loop controls, in Jinja's immutable sandbox, since the template comes with a download."""
from pathlib import Path

import jinja2
from jinja2.sandbox import ImmutableSandboxedEnvironment

from .errors import ConvertError
from .files import read_optional_json


def _raise(message: str):
    raise jinja2.TemplateError(message)


_ENV = ImmutableSandboxedEnvironment(trim_blocks=True, lstrip_blocks=True, extensions=["jinja2.ext.loopcontrols"])
_ENV.globals["raise_exception"] = _raise


def render(template: str, values: dict) -> str:
    try:
        return _ENV.from_string(template).render(**values)
    except jinja2.TemplateError as e:
        raise ConvertError(f"the chat template does not render: {e}") from None


def read(folder: Path) -> str:
    """The checkpoint's chat template, where the processor or the tokenizer keeps it."""
    if (folder / "chat_template.jinja").is_file():
        return (folder / "chat_template.jinja").read_text(encoding="utf-8")
    for name in ("chat_template.json", "processor_config.json", "tokenizer_config.json"):
        value = read_optional_json(folder / name).get("chat_template")
        if isinstance(value, str) and value:
            return value
    raise ConvertError(f"{folder} has no chat template (chat_template.jinja, or \"chat_template\" in "
                       "chat_template.json, processor_config.json or tokenizer_config.json)")
