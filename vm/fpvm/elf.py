"""The shared libraries a binary loads, for a guest of this host's
architecture (ldd) or of another (following DT_NEEDED with the cross
binutils' readelf), and whether a binary is static."""

import os
import struct
import subprocess

from . import platforms
from .proc import Error


def _readelf(arch, args, path):
    tool = platforms.ARCHES[arch].triplet + "-readelf"
    try:
        r = subprocess.run([tool] + args + [path], capture_output=True, text=True)
    except FileNotFoundError as e:
        raise Error("%s is missing (binutils-%s)" % (tool, platforms.ARCHES[arch].triplet)) from e
    if r.returncode != 0:
        raise Error("%s %s: %s" % (tool, path, r.stderr.strip()))
    return r.stdout


def foreign_libs(arch, binary, search_dirs):
    """[(guest path, host file)] of every library the dynamic loader maps
    for binary, the loader included, found by following DT_NEEDED through
    search_dirs in order (the host's ldd cannot run a foreign binary). The
    guest gets each library in /lib/<triplet>, which glibc searches by
    default, and the loader at the path the binary asks for."""
    triplet = platforms.ARCHES[arch].triplet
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
        raise Error("%s: loader %s not found in %s" % (binary, interp, " ".join(search_dirs)))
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
                raise Error("%s: %s (needed by %s) not found in %s"
                            % (binary, name, f, " ".join(search_dirs)))
    return found


def needed_libs(binary, arch, lib_dirs=()):
    """[(guest path, host file)] of every file the dynamic loader maps for
    binary, the loader included; lib_dirs (of unpacked packages) are
    searched before the host's own. ldd runs the binary's loader, so a
    foreign binary's are found by following its DT_NEEDED entries."""
    if arch != platforms.host_arch():
        return foreign_libs(arch, binary, list(lib_dirs) + platforms.foreign_lib_dirs(arch))
    env = dict(os.environ, LD_LIBRARY_PATH=":".join(lib_dirs)) if lib_dirs else None
    r = subprocess.run(["ldd", binary], capture_output=True, text=True, env=env)
    if r.returncode != 0:
        if "not a dynamic executable" in r.stdout + r.stderr:
            return []
        raise Error("ldd %s: %s" % (binary, r.stderr.strip()))
    libs = []
    for line in r.stdout.splitlines():
        line = line.strip()
        if "=>" in line:
            target = line.split("=>", 1)[1].split()
            if target and target[0] == "not":
                raise Error("ldd %s: %s" % (binary, line))
            if target and target[0].startswith("/"):
                libs.append(target[0])
        elif line.startswith("/"):  # the loader itself
            libs.append(line.split()[0])
    return [(lib, lib) for lib in libs]


def is_static(path):
    with open(path, "rb") as f:
        head = f.read(4096)
    if head[:4] != b"\x7fELF" or head[4] != 2:
        return False
    phoff, = struct.unpack_from("<Q", head, 0x20)
    phentsize, phnum = struct.unpack_from("<HH", head, 0x36)
    for k in range(phnum):
        p_type, = struct.unpack_from("<I", head, phoff + k * phentsize)
        if p_type == 3:  # PT_INTERP: needs a dynamic loader
            return False
    return True
