"""SOURCE on the command line: a local checkpoint folder, or a hub id whose files are downloaded
with huggingface_hub (its cache, token, endpoint and progress bars as the user has set them)."""
from pathlib import Path

from . import families
from .checkpoint import shard_names, weight_names
from .errors import ConvertError
from .files import read_json


def _is_local(source: str) -> bool:
    return Path(source).exists() or source.startswith((".", "/", "~")) or source.count("/") != 1


def _hub_error(repo: str, e: Exception) -> ConvertError:
    status = None
    cause: BaseException | None = e
    while cause is not None and status is None:
        status = getattr(getattr(cause, "response", None), "status_code", None)
        cause = cause.__cause__ or cause.__context__
    if status == 404:
        return ConvertError(f"{repo}: the hub has no such model (404)")
    if status == 401:
        return ConvertError(f"{repo}: the hub has no such model, or it is private and needs a token (401)")
    if status == 403:
        return ConvertError(f"{repo}: the hub refused the download (403)")
    if status is not None:
        return ConvertError(f"{repo}: the hub answered {status}")
    first = str(e).strip().splitlines()[0] if str(e).strip() else type(e).__name__
    return ConvertError(f"{repo}: download failed: {first}")


def _download(repo: str) -> Path:
    # Imported here: a local folder converts without touching the hub's client.
    from huggingface_hub import HfApi, hf_hub_download, snapshot_download

    try:
        family = families.for_config(read_json(Path(hf_hub_download(repo, "config.json"))))
        names = [s.rfilename for s in HfApi().model_info(repo).siblings or []]
        weights = weight_names(names, lambda: shard_names(Path(hf_hub_download(repo, "model.safetensors.index.json"))))
        return Path(snapshot_download(repo, allow_patterns=family.FILES + weights))
    except ConvertError:
        raise
    except Exception as e:  # huggingface_hub's errors have no one base beyond OSError and ValueError
        raise _hub_error(repo, e) from None


def resolve(source: str) -> tuple[Path, str]:
    """The checkpoint folder and the name the model file is given (its variant)."""
    if not _is_local(source):
        return _download(source), source.split("/")[1]
    folder = Path(source).expanduser()
    if not folder.is_dir():
        raise ConvertError(f"{source} is not a folder" if folder.exists() else f"{source}: no such folder")
    if not (folder / "config.json").is_file():
        raise ConvertError(f"{source} has no config.json")
    return folder, folder.resolve().name
