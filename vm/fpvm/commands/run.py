"""Runs the tool once in the test guest against emulated devices.

One emu-device per --device (a scenario) or --replay (a recording) plays a
USB device over usbredir, or --device tcp:HOST:PORT plugs in a usbredir
peer on the network in its place; QEMU's xHCI controller (the devices on
its root ports or behind a hub) or its EHCI controller (--usb) carries them
into a guest with Debian's stock kernel, amd64 or arm64, of Debian 12 or 13,
as vm/setup prepared it. The tool's stdout, stderr and exit status come
back over their own virtio-serial ports, so they are byte-exact. Results go
to OUTDIR: stdout, stderr, status, devN.log (wire log of device N),
console.log, qemu.log; with --capture, the guest's USB bus recorded by
tcpdump on usbmon while the tool ran."""

import argparse
import contextlib
import os
import re
import shutil

from .. import busybox_guest, capture, devices, paths, platforms, proc, session, usb
from ..proc import Error
from ..spec import RunSpec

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
    ap.add_argument("--out", required=True, metavar="OUTDIR",
                    help="the folder for the results (made if missing; an earlier "
                    "run's results there are removed first)")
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
    ap.add_argument("--timeout", type=float, default=120.0, metavar="SECONDS",
                    help="stop the guest and fail when the whole run, boot included, "
                    "takes longer (default %(default)g)")
    ap.add_argument("--arch", choices=sorted(platforms.ARCHES), default=platforms.DEFAULT_ARCH,
                    help="the guest's architecture, which the tool must be built for "
                    "(default %(default)s)")
    ap.add_argument("--kernel", choices=sorted(platforms.KERNELS),
                    default=platforms.DEFAULT_KERNEL,
                    help="the Debian release of the guest's kernel (default %(default)s)")
    ap.add_argument("--workdir", default=paths.default_workdir(),
                    help="the work folder vm/setup prepared the guest in (default: "
                    "$FRAMEPROBE_VM_DIR or <repo>/build/vm)")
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
    capture_file = None
    if a.capture is not None:
        capture_file = os.path.abspath(a.capture)
        if os.path.isdir(capture_file):
            ap.error("--capture %s is a folder" % capture_file)
    emulated = any(d.emulated for d in a.devices)
    return RunSpec(
        devices=tuple(a.devices), usb=a.usb, arch=a.arch, kernel=a.kernel,
        workdir=os.path.abspath(a.workdir), out=os.path.abspath(a.out), timeout=a.timeout,
        emu=(a.emu or paths.default_emu()) if emulated else None,
        tool=os.path.abspath(a.tool), user=a.user, groups=tuple(a.group),
        unopenable=tuple(a.unopenable), udev=a.udev, capture=capture_file,
        extra_roots=tuple(a.extra_root), console=a.console, cold=a.cold)


def run(spec):
    if not os.access(spec.tool, os.X_OK):
        raise Error("tool %s is not an executable file" % spec.tool)
    session.run_once(spec, lambda: overlays(spec))
    if spec.capture:
        keep_capture(busybox_guest.capture_part(spec.out), spec.capture)


@contextlib.contextmanager
def overlays(spec):
    """tcpdump's folder for --capture, held in place while in use."""
    if not spec.capture:
        yield []
        return
    root, lock = capture.guest_root(spec.workdir, spec.arch)
    with lock:
        yield [root]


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
    spec = parse_args()
    proc.raise_on_signals()
    proc.main("vm/run", lambda: run(spec))
