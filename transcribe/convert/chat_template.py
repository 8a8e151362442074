"""Renders a checkpoint's chat template as transformers does: Jinja with trim_blocks, lstrip_blocks and
loop controls, in Jinja's immutable sandbox, since the template comes with a download."""
import jinja2
from jinja2.sandbox import ImmutableSandboxedEnvironment

from .errors import ConvertError


def _raise(message: str):
    raise jinja2.TemplateError(message)


_ENV = ImmutableSandboxedEnvironment(trim_blocks=True, lstrip_blocks=True, extensions=["jinja2.ext.loopcontrols"])
_ENV.globals["raise_exception"] = _raise


def render(template: str, values: dict) -> str:
    try:
        return _ENV.from_string(template).render(**values)
    except jinja2.TemplateError as e:
        raise ConvertError(f"the chat template does not render: {e}") from None
