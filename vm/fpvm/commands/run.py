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
import os
import re
import shutil
import subprocess
import tempfile
import time

from .. import busybox_guest, capture, devices, emu, outdir, paths, platforms, proc, usb
from ..proc import Error

RESULTS = ["stdout", "stderr", "status", "console.log", "qemu.log", ".capture.part"]
# The start of a pcap file as tcpdump writes it (microsecond timestamps, in
# either byte order).
PCAP_MAGIC = (b"\xd4\xc3\xb2\xa1", b"\xa1\xb2\xc3\xd4")


class AddDevice(argparse.Action):
    """--device and --replay add to one list: device i is the i-th given."""

    def __call__(self, parser, namespace, value, option):
        try:
            d = devices.parse(self.const, value)
        except ValueError as e:
            parser.error(str(e))
        namespace.devices = (namespace.devices or []) + [d]


def parse_args():
    ap = argparse.ArgumentParser(prog="vm/run", description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--tool", required=True, help="the binary to run in the guest")
    ap.add_argument("--device", action=AddDevice, const="scenario", dest="devices",
                    default=[], metavar="SCENARIO",
                    help="one emulated device per use: index 0, 1, ..., serial EMU0, EMU1, "
                    "...; tcp:HOST:PORT plugs in a usbredir peer on TCP in its place")
    ap.add_argument("--replay", action=AddDevice, const="replay", dest="devices",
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


def check_status(out):
    """The guest's report on the status port: an exit status, or what
    failed in its set-up."""
    try:
        with open(os.path.join(out, "status")) as f:
            status = f.read()
    except FileNotFoundError:
        status = ""
    if status.startswith("error:"):
        raise Error("guest set-up failed: %s; see %s/console.log" % (status[6:].strip(), out))
    if not re.fullmatch(r"\d+\n", status):
        raise Error("the guest reported no exit status (%r); see %s/console.log:\n%s"
                    % (status.strip(), out, proc.tail(os.path.join(out, "console.log"))))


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

    emus, qemu_p, capture_lock = [], None, None
    # Sockets live in a short private folder (a socket path has at most 107
    # bytes); the initrd in OUTDIR, so that a vm/run killed with SIGKILL
    # leaves it where the next run replaces it.
    initrd = os.path.join(out, ".initrd.cpio")
    qemu_log = os.path.join(out, "qemu.log")
    with tempfile.TemporaryDirectory(prefix="fp-vm-") as tmp:
        try:
            overlays = []
            if a.capture:
                root, capture_lock = capture.guest_root(os.path.abspath(a.workdir), a.arch)
                overlays.append(root)
            busybox_guest.write_initrd(initrd, a, guest, overlays)
            if capture_lock is not None:
                capture_lock.close()
            speed = usb.TOPOLOGIES[a.usb]["speed"]
            socks = {}
            for i, d in a.emulated:
                emus.append(emu.start(a.emu, i, d.emu_source(), tmp, out, speed))
                socks[i] = emus[-1].sock
            emu.wait_listening(emus, deadline)
            chardevs = [d.chardev("ur%d" % i, socks.get(i)) for i, d in enumerate(a.devices)]
            cmd = busybox_guest.qemu_command(a, guest, initrd, chardevs, out)
            with open(qemu_log, "wb") as log:
                qemu_p = proc.spawn(cmd, None if a.console else log, log)
            try:
                qemu_p.wait(max(0.0, deadline - time.monotonic()))
            except subprocess.TimeoutExpired:
                proc.kill(qemu_p)
                # The emu-devices see QEMU go and write out their logs.
                emu.stop(emus)
                raise Error("timeout: the VM ran longer than %g s; stopped QEMU (pid %d)%s;"
                            " see %s/console.log" % (a.timeout, qemu_p.pid, "".join(
                                ", emu-device %d (pid %d)" % (e.index, e.process.pid)
                                for e in emus), out))
            problems = emu.stop(emus)
        finally:
            if qemu_p is not None:
                proc.kill(qemu_p)
            emu.kill_all(emus)
            if capture_lock is not None:
                capture_lock.close()
            if os.path.exists(initrd):
                os.remove(initrd)

    if qemu_p.returncode != 0:
        raise Error("QEMU exited with %d:\n%s" % (qemu_p.returncode, proc.tail(qemu_log)))
    check_status(out)
    if problems:
        raise Error("\n".join(problems))
    if a.capture:
        keep_capture(busybox_guest.capture_part(out), a.capture)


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
