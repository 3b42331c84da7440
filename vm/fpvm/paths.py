"""Where things are: the vm folder and the repository, the work folder,
each prepared guest's folder and the files vm/setup leaves in it, and the
cache folder the downloads are kept in."""

import os

from .proc import Error

VM_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
REPO_DIR = os.path.dirname(VM_DIR)

# Files vm/setup leaves in a guest's folder.
BASE_CPIO = "base.cpio"
STAMP = "setup.stamp"


def default_workdir():
    return os.environ.get("FRAMEPROBE_VM_DIR") or os.path.join(REPO_DIR, "build", "vm")


def cache_dir():
    """The cache folder of cmake/cache-dir.cmake and scripts/install-deps:
    $FRAMEPROBE_CACHE_DIR, else ${XDG_CACHE_HOME:-$HOME/.cache}/frameprobe."""
    for value, sub in ((os.environ.get("FRAMEPROBE_CACHE_DIR"), ""),
                       (os.environ.get("XDG_CACHE_HOME"), "frameprobe"),
                       (os.path.expanduser("~"), os.path.join(".cache", "frameprobe"))):
        if value and os.path.isabs(value):
            return os.path.join(value, sub) if sub else value
    raise Error("neither FRAMEPROBE_CACHE_DIR, XDG_CACHE_HOME nor HOME is set")


def download_dir(name):
    """Where the .debs of one kind are kept (a guest's kernel, a package's
    with its libraries): in the cache folder, so that every work folder,
    build folder and clone shares them and downloads each once."""
    return os.path.join(cache_dir(), "vm", "debs", name)


def default_emu():
    return os.environ.get("FRAMEPROBE_EMU") or os.path.join(REPO_DIR, "build", "emu",
                                                            "emu-device")


def guest_dir(workdir, arch, kernel):
    """The folder of one prepared guest: several can be set up side by side."""
    return os.path.join(workdir, "%s-%s" % (arch, kernel))


def guest_file(name):
    """A file of vm/guest/, which goes into a guest as it is (init, udev.sh,
    ...): what runs inside a guest is kept apart from the host's entry
    points."""
    return os.path.join(VM_DIR, "guest", name)
