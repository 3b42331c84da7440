"""A writer for the initramfs format, cpio "newc"."""

import os
import stat


class Cpio:
    """Writes an uncompressed newc archive. Uncompressed because the guest
    unpacks it under TCG, where a decompressor costs more than the copy.

    Every entry is owned by root whatever owns the source on the host, and
    parent folders are added on demand: the kernel's unpacker does not
    create missing parents itself."""

    def __init__(self, f):
        self.f = f
        self.ino = 1
        self.dirs = set()

    def _entry(self, name, mode, data=b"", rdev=(0, 0)):
        name_b = name.lstrip("/").encode() + b"\0"
        fields = [self.ino, mode, 0, 0, 2 if stat.S_ISDIR(mode) else 1, 0,
                  len(data), 0, 0, rdev[0], rdev[1], len(name_b), 0]
        self.ino += 1
        hdr = b"070701" + b"".join(b"%08X" % v for v in fields)
        self.f.write(hdr + name_b + b"\0" * (-(len(hdr) + len(name_b)) % 4))
        self.f.write(data + b"\0" * (-len(data) % 4))

    def mkdir(self, path, mode=0o755):
        path = "/" + path.strip("/")
        if path == "/" or path in self.dirs:
            return
        self.mkdir(os.path.dirname(path))
        self.dirs.add(path)
        self._entry(path, stat.S_IFDIR | mode)

    def file(self, path, data, mode=0o644):
        self.mkdir(os.path.dirname(path))
        self._entry(path, stat.S_IFREG | mode, data)

    def copy(self, path, src, mode=None):
        """Adds the content of src (symlinks followed) at path."""
        with open(src, "rb") as g:
            data = g.read()
        if mode is None:
            mode = stat.S_IMODE(os.stat(src).st_mode)
        self.file(path, data, mode)

    def symlink(self, path, target):
        self.mkdir(os.path.dirname(path))
        self._entry(path, stat.S_IFLNK | 0o777, target.encode())

    def chardev(self, path, major, minor, mode=0o600):
        self.mkdir(os.path.dirname(path))
        self._entry(path, stat.S_IFCHR | mode, rdev=(major, minor))

    def tree(self, src, skip=None):
        """Overlays the folder src at / (files, folders and symlinks); a
        file for which skip(guest path, file) is true is left out."""
        for top, dirs, files in os.walk(src):
            rel = os.path.relpath(top, src)
            rel = "/" if rel == "." else "/" + rel
            self.mkdir(rel, stat.S_IMODE(os.stat(top).st_mode))
            for name in sorted(dirs) + sorted(files):
                full = os.path.join(top, name)
                guest = os.path.join(rel, name)
                if os.path.islink(full):
                    self.symlink(guest, os.readlink(full))
                elif os.path.isfile(full) and not (skip and skip(guest, full)):
                    self.copy(guest, full)

    def close(self):
        self._entry("TRAILER!!!", 0)
