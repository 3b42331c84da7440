"""What vm/run --capture puts into the guest: Debian's tcpdump for the
guest's architecture with the libraries it loads (fetched with apt-get
download and unpacked, never installed on this host), built once into a
folder of the work folder and overlaid onto the guest's root."""

import fcntl
import json
import os

from . import debs, extra_root, platforms
from .proc import Error

PACKAGE = "tcpdump"
GUEST_TCPDUMP = "/usr/bin/tcpdump"
# The name of the guest's port that brings the capture out.
PORT = "fp.capture"


def _find_tcpdump(root):
    for rel in ("usr/bin/tcpdump", "usr/sbin/tcpdump"):
        if os.path.isfile(os.path.join(root, rel)):
            return os.path.join(root, rel)
    raise Error("no tcpdump in " + root)


def guest_root(workdir, arch):
    """The folder to overlay, and an open lock file that keeps it in place
    (held shared) until the caller closes it. Parallel runs take turns only
    while it is made or checked."""
    cache = os.path.join(workdir, "tcpdump" if arch == platforms.DEFAULT_ARCH
                         else "tcpdump-" + arch)
    os.makedirs(cache, exist_ok=True)
    lock = open(os.path.join(cache, ".lock"), "w")
    fcntl.flock(lock, fcntl.LOCK_EX)
    packages, roots = debs.fetch_with_libs(debs.Apt(), PACKAGE, arch, cache)
    out = os.path.join(cache, "root")
    stamp = os.path.join(cache, "root.stamp")
    try:
        with open(stamp) as f:
            built = json.load(f)
    except (OSError, ValueError):
        built = None
    if built != packages or not os.path.isdir(out):
        lib_roots = [roots[p] for p in sorted(roots) if p != PACKAGE]
        with extra_root.Builder(out) as b:
            b.binary(GUEST_TCPDUMP, _find_tcpdump(roots[PACKAGE]), arch, lib_roots)
        with open(stamp + ".tmp", "w") as f:
            json.dump(packages, f)
        os.replace(stamp + ".tmp", stamp)
    fcntl.flock(lock, fcntl.LOCK_SH)
    return out, lock
