"""The engine's C library through ctypes: load a model file and transcribe samples."""
import ctypes as C
import os
from contextlib import contextmanager
from pathlib import Path

import numpy as np

_HERE = Path(__file__).resolve().parent
# A run cut at the generation budget: it keeps its text.
STATUS_TRUNCATED = 18


def library_path() -> Path:
    """TRANSCRIBE_LIB, or the library in the release build folder."""
    return Path(os.environ.get("TRANSCRIBE_LIB") or _HERE.parents[2] / "build" / "bin" / "libtranscribe.so")


class _SessionParams(C.Structure):
    _fields_ = [("struct_size", C.c_uint64), ("n_threads", C.c_int32), ("kv_type", C.c_int32),
                ("n_ctx", C.c_int32), ("reserved0", C.c_int32)]


class _RunParams(C.Structure):
    _fields_ = [("struct_size", C.c_uint64), ("task", C.c_uint32), ("timestamps", C.c_uint32),
                ("pnc", C.c_uint32), ("itn", C.c_uint32), ("diarize", C.c_uint32), ("reserved0", C.c_uint32),
                ("language", C.c_char_p), ("target_language", C.c_char_p), ("keep_special_tokens", C.c_bool),
                ("reserved1", C.c_uint8 * 7), ("ext", C.c_void_p), ("family_option", C.c_int32),
                ("reserved2", C.c_int32)]


_LOG = C.CFUNCTYPE(None, C.c_int, C.c_char_p, C.c_void_p)


class Engine:
    def __init__(self, path: Path | None = None):
        lib = C.CDLL(str(path or library_path()))
        lib.transcribe_status_string.restype = C.c_char_p
        lib.transcribe_init_backends.argtypes = [C.c_char_p]
        lib.transcribe_model_load_file.argtypes = [C.c_char_p, C.c_void_p, C.POINTER(C.c_void_p)]
        lib.transcribe_model_free.argtypes = [C.c_void_p]
        lib.transcribe_model_arch_string.argtypes = [C.c_void_p]
        lib.transcribe_model_arch_string.restype = C.c_char_p
        lib.transcribe_session_params_init.argtypes = [C.POINTER(_SessionParams)]
        lib.transcribe_run_params_init.argtypes = [C.POINTER(_RunParams)]
        lib.transcribe_session_init.argtypes = [C.c_void_p, C.POINTER(_SessionParams), C.POINTER(C.c_void_p)]
        lib.transcribe_session_free.argtypes = [C.c_void_p]
        lib.transcribe_run.argtypes = [C.c_void_p, C.POINTER(C.c_float), C.c_int32, C.POINTER(_RunParams)]
        lib.transcribe_full_text.argtypes = [C.c_void_p]
        lib.transcribe_full_text.restype = C.c_char_p
        lib.transcribe_raw_text.argtypes = [C.c_void_p]
        lib.transcribe_raw_text.restype = C.c_char_p
        lib.transcribe_tokenize.argtypes = [C.c_void_p, C.c_char_p, C.POINTER(C.c_int32), C.c_int32]
        lib.transcribe_log_set.argtypes = [_LOG, C.c_void_p]
        self.lib = lib
        self.messages: list[str] = []
        self._log = _LOG(lambda level, text, user: self.messages.append(text.decode(errors="replace")))
        lib.transcribe_log_set(self._log, None)
        folder = str(Path(lib._name).resolve().parent).encode()
        self._check(lib.transcribe_init_backends(folder), "init_backends")

    def _check(self, status: int, what: str) -> None:
        if status != 0:
            name = self.lib.transcribe_status_string(status).decode()
            raise RuntimeError(f"{what}: {name} ({status}): {' | '.join(self.messages[-3:])}")

    @contextmanager
    def session(self, model_file: Path, threads: int = 2, kv_type: int = 0, flash: bool = True, **fields):
        """A session on the model file, loaded for it. flash=False makes it without flash attention
        (TRANSCRIBE_NO_FLASH is read when a session is made); fields are other session parameters."""
        with self.load(model_file) as model:
            sp = _SessionParams()
            self.lib.transcribe_session_params_init(C.byref(sp))
            sp.n_threads, sp.kv_type = threads, kv_type
            for name, value in fields.items():
                setattr(sp, name, value)
            session = C.c_void_p()
            if not flash:
                os.environ["TRANSCRIBE_NO_FLASH"] = "1"
            try:
                status = self.lib.transcribe_session_init(model.handle, C.byref(sp), C.byref(session))
            finally:
                os.environ.pop("TRANSCRIBE_NO_FLASH", None)
            self._check(status, "session")
            try:
                yield session
            finally:
                self.lib.transcribe_session_free(session)

    def run(self, session: C.c_void_p, samples: np.ndarray, truncated_ok: bool = False, **fields) -> int:
        """One run of the samples on the session, with run parameters from fields (texts encoded); its
        status. truncated_ok lets a run cut at the generation budget through."""
        rp = _RunParams()
        self.lib.transcribe_run_params_init(C.byref(rp))
        for name, value in fields.items():
            setattr(rp, name, value.encode() if isinstance(value, str) else value)
        pcm = np.ascontiguousarray(samples, dtype=np.float32)
        status = self.lib.transcribe_run(session, pcm.ctypes.data_as(C.POINTER(C.c_float)), len(pcm), C.byref(rp))
        if not (truncated_ok and status == STATUS_TRUNCATED):
            self._check(status, "run")
        return status

    def load(self, path: Path) -> "Model":
        handle = C.c_void_p()
        self._check(self.lib.transcribe_model_load_file(str(path).encode(), None, C.byref(handle)), f"load {path}")
        return Model(self, handle)


class Model:
    def __init__(self, engine: Engine, handle: C.c_void_p):
        self.engine, self.lib, self.handle = engine, engine.lib, handle

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.lib.transcribe_model_free(self.handle)

    def arch(self) -> str:
        return self.lib.transcribe_model_arch_string(self.handle).decode()

    def tokenize(self, text: str) -> list[int]:
        ids = (C.c_int32 * 256)()
        n = self.lib.transcribe_tokenize(self.handle, text.encode(), ids, 256)
        if n < 0:
            raise RuntimeError(f"tokenize {text!r}: {n}")
        return list(ids[:n])

    def transcribe(self, samples: np.ndarray, language: str | None = None, threads: int = 4) -> str:
        sp = _SessionParams()
        self.lib.transcribe_session_params_init(C.byref(sp))
        sp.n_threads = threads
        session = C.c_void_p()
        self.engine._check(self.lib.transcribe_session_init(self.handle, C.byref(sp), C.byref(session)), "session")
        try:
            rp = _RunParams()
            self.lib.transcribe_run_params_init(C.byref(rp))
            keep = language.encode() if language else None
            rp.language = keep
            pcm = np.ascontiguousarray(samples, dtype=np.float32)
            status = self.lib.transcribe_run(session, pcm.ctypes.data_as(C.POINTER(C.c_float)), len(pcm), C.byref(rp))
            self.engine._check(status, "run")
            return self.lib.transcribe_full_text(session).decode()
        finally:
            self.lib.transcribe_session_free(session)
