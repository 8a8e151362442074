"""SOURCE on the command line: a local checkpoint folder (or GigaAM's .ckpt, or a folder holding
one), or a hub id whose files are downloaded with huggingface_hub (its cache, token, endpoint and
progress bars as the user has set them), at the revision asked for. Its config.json (or, in FunASR's
layout, config.yaml) is read once, here, and picks the family, which names the files to download and
then converts them. A NeMo model is one .nemo file (or a folder or hub repository holding one), whose
model_config.yaml picks the family instead."""
import sys
from dataclasses import dataclass
from pathlib import Path
from types import ModuleType

from . import families, funasr_folder, gigaam
from .checkpoint import Checkpoint, shard_names, weight_names
from .errors import ConvertError
from .files import read_json
from .funasr_folder import FunasrFolder
from .nemo_file import NemoFile
from .yaml_config import read_yaml


@dataclass(frozen=True)
class Source:
    folder: Path  # the checkpoint's files (GigaAM's: its .ckpt)
    variant: str  # the name the model file is given
    config: dict  # its config.json
    family: ModuleType  # the family module that converts it
    nemo: NemoFile | None = None  # the .nemo that holds config and weights, if the model is one

    def weights(self):
        """The checkpoint's tensors: safetensors files, a .nemo's, or what the family's own layout holds."""
        if self.nemo is not None:
            return self.nemo.checkpoint()
        reader = getattr(self.family, "open_weights", None)
        return reader(self.folder) if reader is not None else Checkpoint(self.folder)


def _from_nemo(path: Path, variant: str) -> Source:
    nemo = NemoFile(path)
    return Source(path.parent, variant, nemo.config, families.for_nemo_config(nemo.config), nemo)


def _one_nemo(names: list[str], where: str) -> str | None:
    found = sorted(n for n in names if n.endswith(".nemo") and "/" not in n)
    if len(found) > 1:
        raise ConvertError(f"{where} holds {len(found)} .nemo files ({', '.join(found[:3])}); name the one to convert")
    return found[0] if found else None


def _is_local(source: str) -> bool:
    return Path(source).exists() or source.startswith((".", "/", "~")) or source.count("/") != 1


def _hub_error(repo: str, revision: str | None, e: Exception) -> ConvertError:
    """The hub's answer in words that say what it said: a missing model, a gated one, a missing
    revision or file, or a refusal that says neither."""
    from huggingface_hub.errors import (DisabledRepoError, GatedRepoError, RemoteEntryNotFoundError,
                                        RepositoryNotFoundError, RevisionNotFoundError)

    chain: list[BaseException] = []
    cause: BaseException | None = e
    while cause is not None and cause not in chain:
        chain.append(cause)
        cause = cause.__cause__ or cause.__context__
    statuses = [s for c in chain if (s := getattr(getattr(c, "response", None), "status_code", None)) is not None]
    status = statuses[0] if statuses else None
    said = next((m for c in chain if (m := getattr(c, "server_message", None))), None)
    why = f": {said.strip().splitlines()[0]}" if said and said.strip() else ""

    def first(kind):
        return next((c for c in chain if isinstance(c, kind)), None)

    # GatedRepoError is a kind of RepositoryNotFoundError: it goes first.
    if first(GatedRepoError) is not None:
        return ConvertError(f"{repo} is a gated model: accept its conditions on its page on the hub, then set "
                            f"HF_TOKEN to a token of that account ({status})")
    if first(DisabledRepoError) is not None:
        return ConvertError(f"{repo}: the hub has disabled this model ({status})")
    if first(RevisionNotFoundError) is not None:
        return ConvertError(f"{repo}: the hub has no revision '{revision}' ({status or 404})")
    if first(RepositoryNotFoundError) is not None:
        if status == 401:
            # The hub answers 401 both for a model that is not there and for a private one.
            return ConvertError(f"{repo}: not found on the hub, or private and needing a token (401)")
        return ConvertError(f"{repo}: not found on the hub ({status or 404}); check the id")
    entry = first(RemoteEntryNotFoundError)
    if entry is not None:
        url = str(getattr(getattr(entry, "response", None), "url", "") or "")
        name = url.rsplit("/", 1)[-1] if "/resolve/" in url else "a file get-model needs"
        return ConvertError(f"{repo}: the model on the hub has no {name} ({status or 404})")
    if status == 404 and revision is not None:
        # A mirror may not say which of the two it lacks.
        return ConvertError(f"{repo}: not found on the hub, or it has no revision '{revision}' (404)")
    if status == 404:
        return ConvertError(f"{repo}: not found on the hub (404); check the id")
    if status == 401:
        return ConvertError(f"{repo}: not found on the hub, or private and needing a token (401)")
    if status == 403:
        # Without the hub's "GatedRepo" this says nothing of the model: a cache or proxy in front of
        # the hub answers 403 for every model it does not serve, a mistyped id included.
        return ConvertError(f"{repo}: the hub refused the download (403 Forbidden{why}) without saying whether "
                            "the model exists or is gated")
    if status is not None:
        return ConvertError(f"{repo}: the hub answered {status}{why}")
    # No answer at all: the innermost error says why (a refused connection, a name not found).
    text = str(chain[-1]).strip()
    return ConvertError(f"{repo}: download failed: {text.splitlines()[0] if text else type(chain[-1]).__name__}")


def _download(repo: str, revision: str | None) -> Source:
    # Imported here: a local folder converts without touching the hub's client.
    from huggingface_hub import HfApi, constants, hf_hub_download, snapshot_download
    from huggingface_hub.utils import disable_progress_bars

    # As the hub's own command line: bars on a terminal, none in a log or a pipe, unless
    # HF_HUB_DISABLE_PROGRESS_BARS says otherwise.
    if constants.HF_HUB_DISABLE_PROGRESS_BARS is None and not sys.stderr.isatty():
        disable_progress_bars()
    from huggingface_hub.errors import RemoteEntryNotFoundError

    try:
        names = None if constants.HF_HUB_OFFLINE else [
            s.rfilename for s in HfApi().model_info(repo, revision=revision).siblings or []]
        nemo = None if names is None or "config.json" in names else _one_nemo(names, repo)
        if nemo is not None:
            return _from_nemo(Path(hf_hub_download(repo, nemo, revision=revision)), repo.split("/")[1])
        try:
            config = read_json(Path(hf_hub_download(repo, "config.json", revision=revision)))
        except RemoteEntryNotFoundError:
            return _download_funasr(repo, revision)
        family = families.for_config(config)
        if names is None:
            weights = ["*.safetensors", "model.safetensors.index.json"]  # what the cache holds; one copy is read
        else:
            index = lambda: shard_names(  # noqa: E731
                Path(hf_hub_download(repo, "model.safetensors.index.json", revision=revision)))
            weights = weight_names(names, index)
        folder = Path(snapshot_download(repo, revision=revision, allow_patterns=family.FILES + weights))
        return Source(folder, repo.split("/")[1], config, family)
    except (ConvertError, MemoryError, RecursionError):
        raise
    except Exception as e:  # huggingface_hub's errors have no one base beyond OSError and ValueError
        raise _hub_error(repo, revision, e) from None


def _download_funasr(repo: str, revision: str | None) -> Source:
    """A repository without config.json, as FunASR's: configuration.json and the configuration it
    names first, which pick the family, then the files they name."""
    from huggingface_hub import snapshot_download

    folder = Path(snapshot_download(repo, revision=revision, allow_patterns=["configuration.json"]))
    name = funasr_folder.config_name(folder)
    folder = Path(snapshot_download(repo, revision=revision, allow_patterns=["configuration.json", name]))
    if not (folder / name).is_file():
        raise ConvertError(f"{repo}: the model on the hub has neither config.json nor FunASR's {name}")
    config = read_yaml(folder / name)
    family = families.for_funasr_config(config)
    names = [n for n, _ in funasr_folder.named_files(folder, config).values() if n is not None]
    folder = Path(snapshot_download(repo, revision=revision, allow_patterns=["configuration.json", name, *names]))
    return Source(folder, repo.split("/")[1], config, family)


def resolve(source: str, revision: str | None = None) -> Source:
    if not _is_local(source):
        return _download(source, revision)
    if revision is not None:
        raise ConvertError(f"--revision is for a hub id; {source} is a local folder, converted as it stands")
    folder = Path(source).expanduser()
    if folder.is_file() and folder.suffix == ".nemo":
        return _from_nemo(folder, folder.stem)
    if not (folder / "config.json").is_file() and (ckpt := gigaam.checkpoint_of(folder)) is not None:
        # The checkpoint itself stands for the folder: the family opens it for its weights.
        return Source(ckpt, ckpt.stem, gigaam.read_config(ckpt), gigaam)
    if not folder.is_dir():
        raise ConvertError(f"{source} is not a folder" if folder.exists() else f"{source}: no such folder")
    if (folder / "config.json").is_file():
        config = read_json(folder / "config.json")
        return Source(folder, folder.resolve().name, config, families.for_config(config))
    if (folder / "config.yaml").is_file() or (folder / "configuration.json").is_file():
        config = FunasrFolder(folder).config
        return Source(folder, folder.resolve().name, config, families.for_funasr_config(config))
    nemo = _one_nemo([p.name for p in folder.iterdir() if p.is_file()], source)
    if nemo is not None:
        return _from_nemo(folder / nemo, Path(nemo).stem)
    raise ConvertError(f"{source} has no config.json (nor FunASR's config.yaml, nor a .nemo)")
