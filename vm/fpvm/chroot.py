"""A Debian root on this host that commands run in (chroot), and whatever
is mounted under it, unmounted again, also on failure."""

import os
import shutil
import subprocess

from .proc import Error, run


def mounts_under(root):
    root = os.path.realpath(root)
    found = []
    with open("/proc/self/mounts") as f:
        for line in f:
            point = line.split()[1].replace("\\040", " ")
            if point == root or point.startswith(root + "/"):
                found.append(point)
    return found


def unmount_all(root):
    """Deepest first. debootstrap mounts proc and sys in its target itself
    and may leave them behind when it fails."""
    for point in sorted(mounts_under(root), key=len, reverse=True):
        r = subprocess.run(["umount", point], capture_output=True, text=True)
        if r.returncode != 0:
            subprocess.run(["umount", "-l", point], capture_output=True)
    left = mounts_under(root)
    if left:
        raise Error("could not unmount " + " ".join(left))


def remove_tree(path):
    if os.path.lexists(path):
        unmount_all(path)
        shutil.rmtree(path)


class Chroot:
    """proc mounted in the root for the length of a with block: apt and
    update-initramfs look at /proc. Nothing of the host is bound in."""

    def __init__(self, root):
        self.root = root

    def __enter__(self):
        run(["mount", "-t", "proc", "proc", os.path.join(self.root, "proc")])
        return self

    def __exit__(self, *_):
        unmount_all(self.root)

    def run(self, *cmd):
        env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL": "C",
               "DEBIAN_FRONTEND": "noninteractive", "HOME": "/root"}
        return run(["chroot", self.root] + list(cmd), env=env)
