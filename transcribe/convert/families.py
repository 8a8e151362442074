"""The families that convert, found by config.json's model_type, by config.yaml's model for FunASR's
folders, or by a .nemo's target class."""
from types import ModuleType

from . import (canary, canary_qwen, cohere_asr, funasr_nano, granite_speech, lasr_ctc, moonshine, moonshine_streaming,
               moss, parakeet, parakeet_tdt, qwen3_asr, sensevoice, sortformer, voxtral, voxtral_realtime, whisper)
from .errors import ConvertError
from .files import brief

FAMILIES: tuple[ModuleType, ...] = (whisper, parakeet, parakeet_tdt, canary, cohere_asr, moonshine, moonshine_streaming,
                                     lasr_ctc, qwen3_asr, funasr_nano, granite_speech, voxtral, voxtral_realtime, moss,
                                     sortformer, canary_qwen)


def for_model_type(model_type: object) -> ModuleType:
    for family in FAMILIES:
        if model_type in family.MODEL_TYPES:
            return family
    known = ", ".join(t for f in FAMILIES for t in f.MODEL_TYPES)
    raise ConvertError(f"config.json: model_type {model_type!r} does not convert (this converter knows {known})")


def for_config(config: dict) -> ModuleType:
    if "model_type" not in config:
        # NeMo's SpeechLM2 models wrote none before they named themselves "nemo_speechlm".
        if canary_qwen.is_config(config):
            return canary_qwen
        raise ConvertError("config.json has no \"model_type\"")
    return for_model_type(config["model_type"])


# The families of FunASR's own folders, by config.yaml's "model".
FUNASR_FAMILIES: tuple[ModuleType, ...] = (sensevoice,)


def for_funasr_config(config: dict) -> ModuleType:
    name = config.get("model")
    for family in FUNASR_FAMILIES:
        if name in family.FUNASR_MODELS:
            return family
    known = ", ".join(n for f in FUNASR_FAMILIES for n in f.FUNASR_MODELS)
    raise ConvertError(f"config.yaml: model {brief(name)} does not convert (this converter knows {known})")


def for_nemo_config(config: dict) -> ModuleType:
    """The family of a .nemo, by the class its model_config.yaml names."""
    target = config.get("target")
    for family in FAMILIES:
        if target in getattr(family, "NEMO_TARGETS", ()):
            return family
    known = ", ".join(t.rsplit(".", 1)[-1] for f in FAMILIES for t in getattr(f, "NEMO_TARGETS", ())[:1])
    raise ConvertError(f"model_config.yaml: target {brief(target)} does not convert (this converter knows {known})")
