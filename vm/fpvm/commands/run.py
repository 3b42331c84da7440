"""Runs the tool once in the test guest against emulated devices.

One emu-device per --device (a scenario) or --replay (a recording) plays a
USB device over usbredir, or --device tcp:HOST:PORT plugs in a usbredir
peer on the network in its place; QEMU's xHCI controller (the devices on
its root ports or behind a hub) or its EHCI controller (--usb) carries them into a guest with Debian's stock kernel,
amd64 or arm64, of Debian 12 or 13, as vm/setup prepared it. The tool's
stdout, stderr and exit status come back over their own virtio-serial ports,
so they are byte-exact. Results go to OUTDIR: stdout, stderr, status,
devN.log (wire log of device N), console.log, qemu.log; with --capture,
the guest's USB bus recorded by tcpdump on usbmon while the tool ran."""

import argparse
import contextlib
import os
import re
import shutil
import time

from .. import (busybox_guest, capture, devices, outdir, paths, platforms, proc, saved_guest,
               session, usb)
from ..proc import Error

RESULTS = ["stdout", "stderr", "status", "console.log", "qemu.log", ".capture.part"]
# The start of a pcap file as tcpdump writes it (microsecond timestamps, in
# either byte order).
PCAP_MAGIC = (b"\xd4\xc3\xb2\xa1", b"\xa1\xb2\xc3\xd4")


def parse_args():
    ap = argparse.ArgumentParser(prog="vm/run", description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--tool", required=True, help="the binary to run in the guest")
    ap.add_argument("--device", action=devices.AddDevice, const="scenario", dest="devices",
                    default=[], metavar="SCENARIO",
                    help="one emulated device per use: index 0, 1, ..., serial EMU0, EMU1, "
                    "...; tcp:HOST:PORT plugs in a usbredir peer on TCP in its place")
    ap.add_argument("--replay", action=devices.AddDevice, const="replay", dest="devices",
                    metavar="FILE", help="a device that emu-device plays from the capture "
                    "FILE, in place of a --device")
    ap.add_argument("--capture", metavar="FILE",
                    help="record the guest's USB bus (usbmon, tcpdump) while the tool runs "
                    "into the pcap file FILE")
    ap.add_argument("--out", required=True, metavar="OUTDIR")
    ap.add_argument("--emu", help="emu-device binary (default: $FRAMEPROBE_EMU or "
                    "<repo>/build/emu/emu-device)")
    ap.add_argument("--user", help="run the tool as this unprivileged user")
    ap.add_argument("--group", action="append", default=[],
                    help="supplementary group of --user (plugdev has gid 46)")
    ap.add_argument("--unopenable", action="append", default=[], type=int, metavar="INDEX",
                    help="leave this device's node root-only (needs --user)")
    ap.add_argument("--udev", action="store_true",
                    help="leave device access to /fp/udev.sh from --extra-root "
                    "instead of chmod (needs --user)")
    ap.add_argument("--extra-root", action="append", default=[], metavar="DIR",
                    help="overlay DIR onto the guest's root; /fp/hook.d/*.sh in it are "
                    "sourced by init before the tool runs")
    ap.add_argument("--usb", choices=sorted(usb.TOPOLOGIES), default=usb.DEFAULT,
                    help="xhci: the devices on xHCI root ports (default); hub: behind "
                    "a full-speed hub on xHCI; ehci: on EHCI root ports")
    ap.add_argument("--timeout", type=float, default=120.0, metavar="SECONDS")
    ap.add_argument("--arch", choices=sorted(platforms.ARCHES), default=platforms.DEFAULT_ARCH,
                    help="the guest's architecture, which the tool must be built for "
                    "(default %(default)s)")
    ap.add_argument("--kernel", choices=sorted(platforms.KERNELS),
                    default=platforms.DEFAULT_KERNEL,
                    help="the Debian release of the guest's kernel (default %(default)s)")
    ap.add_argument("--workdir", default=paths.default_workdir())
    ap.add_argument("--console", action="store_true",
                    help="also show the guest's console on this terminal")
    ap.add_argument("--cold", action="store_true",
                    help="boot the guest with the devices present from the start, in "
                    "place of restoring the guest that vm/setup saved")
    a = ap.parse_args()
    known_gids = busybox_guest.KNOWN_GIDS
    if a.user is None and (a.unopenable or a.group or a.udev):
        ap.error("--unopenable, --group and --udev need --user")
    if a.user is not None and (not re.fullmatch(r"[a-z_][a-z0-9_-]*", a.user)
                               or a.user == "root" or a.user in known_gids):
        ap.error("--user must be a plain user name other than root and %s"
                 % ", ".join(known_gids))
    for g in a.group:
        if not re.fullmatch(r"[a-z_][a-z0-9_-]*", g) or g in ("root", a.user):
            ap.error("bad --group " + g)
    if len(a.devices) > usb.TOPOLOGIES[a.usb]["ports"]:
        ap.error("--usb %s has %d ports" % (a.usb, usb.TOPOLOGIES[a.usb]["ports"]))
    for i in a.unopenable:
        if not 0 <= i < len(a.devices):
            ap.error("--unopenable %d: there are %d devices" % (i, len(a.devices)))
    a.tool = os.path.abspath(a.tool)
    if a.capture is not None:
        a.capture = os.path.abspath(a.capture)
        if os.path.isdir(a.capture):
            ap.error("--capture %s is a folder" % a.capture)
    a.emulated = [(i, d) for i, d in enumerate(a.devices) if d.emulated]
    if a.emulated and a.emu is None:
        a.emu = paths.default_emu()
    return a


def run(a):
    deadline = time.monotonic() + a.timeout
    guest = paths.guest_dir(os.path.abspath(a.workdir), a.arch, a.kernel)
    for name in (platforms.ARCHES[a.arch].kernel_file, paths.BASE_CPIO):
        if not os.path.exists(os.path.join(guest, name)):
            raise Error("%s/%s missing: run vm/setup --arch %s --kernel %s first"
                        % (guest, name, a.arch, a.kernel))
    if not os.access(a.tool, os.X_OK):
        raise Error("tool %s is not an executable file" % a.tool)
    if a.emulated and not os.access(a.emu, os.X_OK):
        raise Error("emu-device %s is not an executable file" % a.emu)
    out = os.path.abspath(a.out)
    outdir.clean(out, RESULTS, ["dev*.log", "dev*.err"])

    problems = None
    if not a.cold:
        try:
            problems = restored(a, guest, out, deadline)
        except saved_guest.Unusable as e:
            proc.warn("booting cold: %s" % e)
            outdir.clean(out, RESULTS, ["dev*.log", "dev*.err"])
    if problems is None:
        problems = booted(a, guest, out, deadline)
    session.check_status(out)
    if problems:
        raise Error("\n".join(problems))
    if a.capture:
        keep_capture(busybox_guest.capture_part(out), a.capture)


@contextlib.contextmanager
def overlays(a):
    """The folders laid onto the guest's root before --extra-root's, kept
    in place while the run's files are put together."""
    lock = None
    try:
        roots = []
        if a.capture:
            root, lock = capture.guest_root(os.path.abspath(a.workdir), a.arch)
            roots.append(root)
        yield roots
    finally:
        if lock is not None:
            lock.close()


def restored(a, guest, out, deadline):
    """The run in the saved guest; raises saved_guest.Unusable if there is
    none fit for it or QEMU cannot load it."""
    saved = saved_guest.find(guest, a.arch, a.usb)
    with overlays(a) as roots:
        payload = busybox_guest.case_archive(a, roots, saved_guest.present(saved[2]))
    return session.restore(a, guest, saved, payload, out, deadline,
                           busybox_guest.capture_part(out) if a.capture else None)


def booted(a, guest, out, deadline):
    # The initrd goes in OUTDIR, so that a vm/run killed with SIGKILL leaves
    # it where the next run replaces it.
    initrd = os.path.join(out, ".initrd.cpio")
    try:
        with overlays(a) as roots:
            busybox_guest.write_initrd(initrd, a, guest, roots)
        return session.boot(a, guest, initrd, out, deadline)
    finally:
        if os.path.exists(initrd):
            os.remove(initrd)


def keep_capture(part, dest):
    """The guest sends the capture once tcpdump has ended and before it
    reports the tool's status, so a run that got this far has it whole."""
    try:
        with open(part, "rb") as f:
            head = f.read(4)
    except FileNotFoundError:
        head = b""
    if head not in PCAP_MAGIC:
        raise Error("the guest sent no capture (%s holds %r)" % (part, head))
    try:
        shutil.move(part, dest)
    except OSError as e:
        raise Error("the capture stays in %s: %s" % (part, e))


def main():
    a = parse_args()
    proc.raise_on_signals()
    proc.main("vm/run", lambda: run(a))
