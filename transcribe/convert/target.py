"""OUT on the command line: the file that gets the model. A symbolic link is followed to the file it
names, which is replaced and the link kept, as a shell's redirect writes through one; a name for
an open descriptor, a device or a FIFO cannot take a file renamed over it and is refused."""
import errno
import os
import re
import stat
from pathlib import Path

from .errors import ConvertError

_HOPS = 40  # the kernel's own limit on links in one lookup


def _descriptor_folder(folder: Path) -> bool:
    # /dev/stdout, /dev/fd/N and /proc/self/fd/N all lead into a process's fd folder.
    return re.fullmatch(r"/proc/\d+(/task/\d+)?/fd", os.path.realpath(folder)) is not None


def target_of(out: str) -> Path:
    if out == "-":
        raise ConvertError("OUT '-' would be standard output, which does not take a model file; "
                           "name a file (./- for one called -)")
    path = Path(out)
    for _ in range(_HOPS):
        if _descriptor_folder(path.parent):
            raise ConvertError(f"{out} names an open descriptor, not a file; name the model file itself")
        try:
            st = os.lstat(path)
        except OSError as e:
            if e.errno in (errno.ENOENT, errno.ENOTDIR):
                st = None  # a new file, or a folder that is not there: told below
                break
            raise ConvertError(f"{out}: {e.strerror}") from None
        if not stat.S_ISLNK(st.st_mode):
            break
        link = Path(os.readlink(path))
        path = link if link.is_absolute() else path.parent / link
    else:
        raise ConvertError(f"{out}: {os.strerror(errno.ELOOP)}")
    if st is not None and stat.S_ISDIR(st.st_mode):
        raise ConvertError(f"{out} is a folder")
    if st is not None and not stat.S_ISREG(st.st_mode):
        raise ConvertError(f"{out} is not a regular file; a model file replaces one whole")
    if not path.parent.is_dir():
        raise ConvertError(f"{path.parent}: no such folder for the model file")
    return path
