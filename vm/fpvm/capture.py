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


def _cache(workdir, arch):
    return os.path.join(workdir, "tcpdump" if arch == platforms.DEFAULT_ARCH
                        else "tcpdump-" + arch)


def prepare(workdir, arch):
    """Makes (or checks) the folder for the guests of arch; vm/setup calls
    it, so that a run never waits for apt. The packages, their versions."""
    cache = _cache(workdir, arch)
    os.makedirs(cache, exist_ok=True)
    with open(os.path.join(cache, ".lock"), "w") as lock:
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
    return packages


def guest_root(workdir, arch):
    """The folder to overlay, and an open lock file that keeps it in place
    (held shared) until the caller closes it."""
    cache = _cache(workdir, arch)
    out = os.path.join(cache, "root")
    if not os.path.isdir(out):
        raise Error("%s missing: run vm/setup --arch %s first" % (out, arch))
    lock = open(os.path.join(cache, ".lock"), "w")
    fcntl.flock(lock, fcntl.LOCK_SH)
    return out, lock
