"""A folder for vm/run --extra-root, built under a temporary name and put
in place whole: binaries from unpacked Debian packages with the libraries
they load, and files of vm/."""

import os
import shutil

from . import elf


def _lib_dirs(roots):
    """Folders holding shared libraries in unpacked library packages."""
    dirs = []
    for root in roots:
        for top, _, names in os.walk(root):
            if any(".so" in n for n in names):
                dirs.append(top)
    return sorted(dirs)


def _guest_path(path, roots):
    """A file of an unpacked package goes to its packaged path."""
    for root in roots:
        if path.startswith(root + "/"):
            return path[len(root):]
    return path


class Builder:
    def __init__(self, out):
        self.out = out
        self.tmp = out + ".tmp"

    def __enter__(self):
        shutil.rmtree(self.tmp, ignore_errors=True)
        os.makedirs(self.tmp)
        return self

    def __exit__(self, kind, *_):
        if kind is None:
            shutil.rmtree(self.out, ignore_errors=True)
            os.rename(self.tmp, self.out)

    def _path(self, guest):
        dst = os.path.join(self.tmp, guest.lstrip("/"))
        os.makedirs(os.path.dirname(dst), exist_ok=True)
        return dst

    def put(self, guest, src, mode=0o644):
        dst = self._path(guest)
        shutil.copyfile(src, dst)
        os.chmod(dst, mode)

    def symlink(self, guest, target):
        os.symlink(target, self._path(guest))

    def mkdir(self, guest):
        os.makedirs(os.path.join(self.tmp, guest.lstrip("/")), exist_ok=True)

    def binary(self, guest, src, arch, lib_roots):
        """src at guest, and every library it loads: those of the unpacked
        packages lib_roots at their packaged paths, the host's own at
        theirs."""
        self.put(guest, src, 0o755)
        for lib_guest, path in elf.needed_libs(src, arch, _lib_dirs(lib_roots)):
            self.put(_guest_path(lib_guest, lib_roots), path, 0o755)
