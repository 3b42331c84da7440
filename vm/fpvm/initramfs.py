"""The guest's initramfs: the base that vm/setup writes once per guest
(busybox and the modules), and a run's archive, that base followed by the
run's own files."""

import os

from .cpio import Cpio


def write_base(path, busybox, modules, on_demand=None):
    """The part of the initramfs that is the same for every run; modules
    are [(name, content)] in load order, loaded by init in every run, and
    on_demand {group: modules} those a run loads only when it asks for
    that group (/fp/modules.opt/<group>/)."""
    tmp = path + ".tmp"
    with open(tmp, "wb") as f:
        c = Cpio(f)
        for d in ("proc", "sys", "dev", "tmp", "etc", "root", "bin"):
            c.mkdir(d)
        c.chardev("/dev/console", 5, 1)
        c.copy("/bin/busybox", busybox, 0o755)
        c.symlink("/bin/sh", "busybox")
        for k, (name, data) in enumerate(modules):
            c.file("/fp/modules/%02d-%s.ko" % (k, name), data)
        for group, mods in sorted((on_demand or {}).items()):
            for k, (name, data) in enumerate(mods):
                c.file("/fp/modules.opt/%s/%02d-%s.ko" % (group, k, name), data)
        c.close()
    os.replace(tmp, path)


def write_run(path, base, add):
    """base's archive, then one that add(cpio) fills; the kernel unpacks
    concatenated archives one after the other, later files winning."""
    with open(base, "rb") as f:
        data = f.read()
    with open(path, "wb") as f:
        f.write(data)
        c = Cpio(f)
        add(c)
        c.close()
