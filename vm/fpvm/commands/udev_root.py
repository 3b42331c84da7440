"""Builds the folder that vm/run --udev overlays onto the guest (--extra-root):
systemd-udevd and udevadm from Debian's udev package (fetched and unpacked
in the work folder, never installed on this host), the libraries they load,
/fp/udev.sh (from vm/guest/udev.sh), an empty /run, and the given rule files in
/usr/lib/udev/rules.d, where a Debian package puts its rules. No other rule
goes in, so whatever the rules make of a node is the given files' doing.

Libraries come from this host's files where it has them (ldd says which);
library packages of udev that the host lacks are fetched and unpacked too.
For a guest of another architecture (--arch arm64) udev and its libraries
are that architecture's, fetched the same way (they cannot be installed
beside this host's own), and the libraries are found by following the
binaries' DT_NEEDED entries, as the host's ldd cannot. Quick when
everything is in place."""

import argparse
import os

from .. import extra_root, paths, platforms, proc
from ..guest_binary import PackagedBinary
from ..proc import Error

# One binary is both: it acts as the daemon when called systemd-udevd.
UDEVADM = PackagedBinary("udev", "/bin/udevadm", ("bin/udevadm", "usr/bin/udevadm"))
GUEST_RULES_DIR = "usr/lib/udev/rules.d"


def parse_args():
    ap = argparse.ArgumentParser(prog="vm/udev-root", description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--out", required=True, metavar="DIR",
                    help="the folder to build (replaced whole)")
    ap.add_argument("--workdir", default=paths.default_workdir(),
                    help="work folder; the packages are kept in its udev/ (udev-ARCH/ "
                    "for another architecture) (default: $FRAMEPROBE_VM_DIR or <repo>/build/vm)")
    ap.add_argument("--arch", choices=sorted(platforms.ARCHES), default=platforms.DEFAULT_ARCH,
                    help="the guest's architecture (default %(default)s)")
    ap.add_argument("rules", nargs="*", metavar="RULES",
                    help="rule files for the guest's /" + GUEST_RULES_DIR)
    return ap.parse_args()


def build(a):
    for r in a.rules:
        if not os.path.isfile(r):
            raise Error("no rule file " + r)
    out = os.path.abspath(a.out)
    # Parallel calls (several build trees) take turns.
    with UDEVADM.locked(os.path.abspath(a.workdir), a.arch):
        packages, udevadm, lib_roots = UDEVADM.fetch(os.path.abspath(a.workdir), a.arch)
        with extra_root.Builder(out) as b:
            b.binary(UDEVADM.guest_path, udevadm, a.arch, lib_roots)
            b.symlink("/bin/systemd-udevd", "udevadm")
            b.put("/fp/udev.sh", paths.guest_file("udev.sh"))
            b.mkdir("/run")
            for r in a.rules:
                b.put(os.path.join("/", GUEST_RULES_DIR, os.path.basename(r)), r)
    proc.say("%s ready in %s (rules: %s)" % (
        " ".join("%s=%s" % pv for pv in sorted(packages.items())), out,
        " ".join(os.path.basename(r) for r in a.rules) or "none"))


def main():
    a = parse_args()
    proc.main("vm/udev-root", lambda: build(a))
