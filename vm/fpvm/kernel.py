"""A guest's kernel from its Debian package: the image QEMU boots and the
modules to load, in an order that puts each module after its dependencies,
unpacked from the package alone (a few dozen of its thousands of modules)."""

import gzip
import lzma
import os
import shutil
import subprocess
import tarfile

from .proc import Error


def image(arch, vmlinuz):
    """What QEMU is given as -kernel."""
    if arch == "amd64":
        return extract_vmlinux(vmlinuz)
    with open(vmlinuz, "rb") as f:
        data = f.read()
    # Debian's arm64 vmlinuz is the Image itself; a gzipped one is unpacked
    # here rather than by QEMU at every boot.
    if data[:2] == b"\x1f\x8b":
        data = gzip.decompress(data)
    if data[0x38:0x3c] != b"ARM\x64":
        raise Error("%s is not an arm64 Image" % vmlinuz)
    return data


def _zstd(data):
    """The first frame of a zstd stream; what follows it (the kernel appends
    its size) makes zstd exit non-zero after it has written the frame."""
    if not shutil.which("zstd"):
        raise Error("the kernel is zstd-compressed; install zstd")
    return subprocess.run(["zstd", "-dcq"], input=data, capture_output=True).stdout


def extract_vmlinux(vmlinuz):
    """The ELF kernel inside a bzImage: booting it directly (PVH) skips the
    kernel's own decompression, which takes seconds under TCG. Debian 12
    compresses it with xz, Debian 13 with zstd."""
    with open(vmlinuz, "rb") as f:
        data = f.read()
    for magic, unpack in ((b"\xfd7zXZ\x00", lambda d: lzma.LZMADecompressor().decompress(d)),
                          (b"\x28\xb5\x2f\xfd", _zstd)):
        start = data.find(magic)
        while start >= 0:
            try:
                elf = unpack(data[start:])
                if elf[:4] == b"\x7fELF":
                    return elf
            except lzma.LZMAError:
                pass
            start = data.find(magic, start + 1)
    raise Error("no xz- or zstd-compressed ELF found in " + vmlinuz)


def read_module(path):
    """Module content, uncompressed: busybox's insmod takes plain .ko only."""
    if path.endswith(".ko"):
        with open(path, "rb") as f:
            return f.read()
    if path.endswith(".ko.xz"):
        with lzma.open(path) as f:
            return f.read()
    if path.endswith(".ko.gz"):
        with gzip.open(path) as f:
            return f.read()
    if path.endswith(".ko.zst"):
        if not shutil.which("zstd"):
            raise Error("%s is zstd-compressed; install zstd" % path)
        return subprocess.run(["zstd", "-dc", path], capture_output=True, check=True).stdout
    raise Error("unknown module format: " + path)


def module_depends(data):
    """The names in a module's own modinfo "depends=" field."""
    i = data.find(b"\0depends=")
    if i < 0:
        return []
    value = data[i + 9:data.index(b"\0", i + 9)].decode()
    return [d.replace("-", "_") for d in value.split(",") if d]


def _name(file_name):
    return file_name.split(".ko")[0].replace("-", "_")


def find_modules(root):
    """{name: file} of the modules in an unpacked kernel package, and the
    set of names the kernel has built in (modules.builtin)."""
    files, builtin = {}, set()
    # Debian 13 keeps the modules under /usr/lib, Debian 12 under /lib.
    for top, _, names in [w for d in ("lib", "usr/lib")
                          for w in os.walk(os.path.join(root, d, "modules"))]:
        for n in names:
            if ".ko" in n:
                files.setdefault(_name(n), os.path.join(top, n))
            elif n == "modules.builtin":
                with open(os.path.join(top, n)) as f:
                    builtin |= {_name(os.path.basename(line.strip())) for line in f}
    return files, builtin


def unpack(deb, dest, names, with_image):
    """Unpacks into dest, from the kernel package deb, the modules of names
    (as the kernel names them), modules.builtin and, with with_image, the
    vmlinuz; the package's paths are kept. One pass through the package."""
    p = subprocess.Popen(["dpkg-deb", "--fsys-tarfile", deb], stdout=subprocess.PIPE)
    try:
        with tarfile.open(fileobj=p.stdout, mode="r|") as tar:
            for member in tar:
                rel = os.path.normpath(member.name)
                base = os.path.basename(rel)
                wanted = (".ko" in base and _name(base) in names) or base == "modules.builtin" \
                    or (with_image and os.path.dirname(rel) == "boot"
                        and base.startswith("vmlinuz-"))
                if not member.isfile() or not wanted:
                    continue
                if rel.startswith("..") or os.path.isabs(rel):
                    raise Error("%s holds a path outside its root: %s" % (deb, member.name))
                path = os.path.join(dest, rel)
                os.makedirs(os.path.dirname(path), exist_ok=True)
                with open(path, "wb") as f:
                    shutil.copyfileobj(tar.extractfile(member), f)
    finally:
        p.stdout.close()
        status = p.wait()
    if status != 0:
        raise Error("dpkg-deb --fsys-tarfile %s: exit status %d" % (deb, status))


def unpack_modules(deb, dest, wanted):
    """Unpacks into dest the vmlinuz of the kernel package deb and the
    modules of wanted with every module they depend on: a pass through the
    package for each level of dependencies not there yet (the guests' lists
    name most of them, so one or two)."""
    asked, todo = set(wanted), set(wanted)
    with_image = True
    while todo:
        unpack(deb, dest, todo, with_image)
        with_image = False
        files, builtin = find_modules(dest)
        deps = {d for n in todo if n in files for d in module_depends(read_module(files[n]))}
        todo = deps - set(files) - builtin - asked
        asked |= todo


def load_order(wanted, available, depends, builtin):
    """The modules to load for wanted, in an order in which each comes
    after its dependencies; wanted's own order is kept where dependencies
    allow. available is the set of names there are files for, depends(name)
    a module's dependencies; built-in modules are left out."""
    order = []

    def add(name, chain):
        if name in builtin or name in order:
            return
        if name in chain:
            raise Error("module dependency loop: " + " -> ".join(chain + [name]))
        if name not in available:
            raise Error("module %s not found in the kernel package" % name)
        for dep in depends(name):
            add(dep, chain + [name])
        order.append(name)

    for m in wanted:
        add(m, [])
    return order


def collect_modules(root, wanted, on_demand=None):
    """[(name, content)] in load order, dependencies first, for wanted; for
    each group of on_demand ({group: names}) the same, loaded after wanted
    and so without what wanted loads; and the names of the modules asked
    for that the kernel has built in."""
    files, builtin = find_modules(root)
    content = {}

    def depends(name):
        if name not in content:
            content[name] = read_module(files[name])
        return module_depends(content[name])

    order = load_order(wanted, set(files), depends, builtin)
    groups = {}
    for group, names in sorted((on_demand or {}).items()):
        extra = load_order(list(wanted) + list(names), set(files), depends, builtin)[len(order):]
        groups[group] = [(n, content[n]) for n in extra]
    asked = list(wanted) + [n for names in (on_demand or {}).values() for n in names]
    return [(n, content[n]) for n in order], groups, sorted(builtin.intersection(asked))
