"""Pieces shared by vm/setup, vm/run and vm/udev-root: where the work folder
and each prepared guest are, what differs between the guests' architectures,
the shared libraries of a foreign binary, and a writer for the initramfs
format (cpio "newc")."""

import os
import stat
import subprocess

VM_DIR = os.path.dirname(os.path.abspath(__file__))
REPO_DIR = os.path.dirname(VM_DIR)

# Files vm/setup leaves in a guest's folder.
BASE_CPIO = "base.cpio"
STAMP = "setup.stamp"

# Per architecture: the kernel image file vm/setup prepares (an ELF vmlinux
# that amd64 boots through PVH, arm64's Image as Debian ships it), Debian's
# name for it, the GNU triplet of its library folders, the guest's console.
ARCHES = {
    "amd64": {"kernel_file": "vmlinux", "triplet": "x86_64-linux-gnu", "console": "ttyS0"},
    "arm64": {"kernel_file": "Image", "triplet": "aarch64-linux-gnu", "console": "ttyAMA0"},
}
DEFAULT_ARCH = "amd64"
# The guest kernel's Debian release, by the suite it is taken from. User
# space (busybox, libraries, udev) is always this host's release, Debian 12.
KERNELS = {"debian12": "bookworm", "debian13": "trixie"}
DEFAULT_KERNEL = "debian12"


def default_workdir():
    return os.environ.get("FRAMEPROBE_VM_DIR") or os.path.join(REPO_DIR, "build", "vm")


def guest_dir(workdir, arch, kernel):
    """The folder of one prepared guest: several can be set up side by side."""
    return os.path.join(workdir, "%s-%s" % (arch, kernel))


def host_arch():
    return {"x86_64": "amd64", "aarch64": "arm64"}.get(os.uname().machine)


def foreign_lib_dirs(arch):
    """Where this host keeps a foreign architecture's libraries: multiarch
    packages (libusb-1.0-0:arm64 and libc6:arm64 with it), then the cross
    toolchain's own (libstdc++, libasan, libubsan of g++-aarch64-linux-gnu)."""
    t = ARCHES[arch]["triplet"]
    return ["/usr/lib/" + t, "/lib/" + t, "/usr/%s/lib" % t]


class ElfError(Exception):
    pass


def _readelf(arch, args, path):
    tool = ARCHES[arch]["triplet"] + "-readelf"
    try:
        r = subprocess.run([tool] + args + [path], capture_output=True, text=True)
    except FileNotFoundError as e:
        raise ElfError("%s is missing (binutils-%s)" % (tool, ARCHES[arch]["triplet"])) from e
    if r.returncode != 0:
        raise ElfError("%s %s: %s" % (tool, path, r.stderr.strip()))
    return r.stdout


def elf_libs(arch, binary, search_dirs):
    """[(guest path, host file)] of every library the dynamic loader maps
    for binary, the loader included, found by following DT_NEEDED through
    search_dirs in order (the host's ldd cannot run a foreign binary). The
    guest gets each library in /lib/<triplet>, which glibc searches by
    default, and the loader at the path the binary asks for."""
    triplet = ARCHES[arch]["triplet"]
    found, todo, seen = [], [binary], set()
    interp = None
    for line in _readelf(arch, ["-l"], binary).splitlines():
        if "program interpreter:" in line:
            interp = line.split("interpreter:", 1)[1].strip().rstrip("]")
    if interp is None:
        return []  # static
    name = os.path.basename(interp)
    for d in search_dirs:
        if os.path.isfile(os.path.join(d, name)):
            found.append((interp, os.path.join(d, name)))
            seen.add(name)
            break
    else:
        raise ElfError("%s: loader %s not found in %s" % (binary, interp, " ".join(search_dirs)))
    while todo:
        f = todo.pop(0)
        for line in _readelf(arch, ["-d"], f).splitlines():
            if "(NEEDED)" not in line:
                continue
            name = line.split("[", 1)[1].rstrip("]")
            if name in seen:
                continue
            seen.add(name)
            for d in search_dirs:
                path = os.path.join(d, name)
                if os.path.isfile(path):
                    found.append(("/lib/%s/%s" % (triplet, name), path))
                    todo.append(path)
                    break
            else:
                raise ElfError("%s: %s (needed by %s) not found in %s"
                               % (binary, name, f, " ".join(search_dirs)))
    return found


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

    def tree(self, src):
        """Overlays the folder src at / (files, folders and symlinks)."""
        for top, dirs, files in os.walk(src):
            rel = os.path.relpath(top, src)
            rel = "/" if rel == "." else "/" + rel
            self.mkdir(rel, stat.S_IMODE(os.stat(top).st_mode))
            for name in sorted(dirs) + sorted(files):
                full = os.path.join(top, name)
                guest = os.path.join(rel, name)
                if os.path.islink(full):
                    self.symlink(guest, os.readlink(full))
                elif os.path.isfile(full):
                    self.copy(guest, full)

    def close(self):
        self._entry("TRAILER!!!", 0)
