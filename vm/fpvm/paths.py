"""Where things are: the vm folder and the repository, the work folder,
each prepared guest's folder and the files vm/setup leaves in it."""

import os

VM_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
REPO_DIR = os.path.dirname(VM_DIR)

# Files vm/setup leaves in a guest's folder.
BASE_CPIO = "base.cpio"
STAMP = "setup.stamp"


def default_workdir():
    return os.environ.get("FRAMEPROBE_VM_DIR") or os.path.join(REPO_DIR, "build", "vm")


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
