"""Boots a guest that stands in for a bench machine with a real device: the
emulated devices of --device on its USB controller, as in vm/run, and
Debian's usbredirect serving device 0 on the guest's network, which QEMU's
user network forwards to 127.0.0.1:PORT on this host and nowhere else.
`vm/run --device tcp:127.0.0.1:PORT` then runs the tool against it.
usbredirect serves one client and exits when that client disconnects; the
guest then powers off. Results go to OUTDIR as vm/run's: stdout, stderr and
status are usbredirect's, devN.log the wire log of device N, console.log,
qemu.log. The guest is amd64."""

import argparse
import contextlib
import os

from .. import devices, paths, platforms, proc, session, usb, usbredirect
from ..spec import RunSpec


def parse_args():
    ap = argparse.ArgumentParser(prog="vm/usb-server", description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--device", action=devices.AddDevice, const="scenario", dest="devices",
                    default=[], metavar="SCENARIO", required=True,
                    help="one emulated device per use: index 0, 1, ..., serial EMU0, EMU1, "
                    "...; device 0 is the one served")
    ap.add_argument("--port", required=True, type=int,
                    help="the port on this host's loopback that leads to usbredirect")
    ap.add_argument("--out", required=True, metavar="OUTDIR")
    ap.add_argument("--emu", help="emu-device binary (default: $FRAMEPROBE_EMU or "
                    "<repo>/build/emu/emu-device)")
    ap.add_argument("--usb", choices=sorted(usb.TOPOLOGIES), default=usb.DEFAULT,
                    help="where the devices are plugged in, as in vm/run")
    ap.add_argument("--kernel", choices=sorted(platforms.KERNELS),
                    default=platforms.DEFAULT_KERNEL,
                    help="the Debian release of the guest's kernel (default %(default)s)")
    ap.add_argument("--timeout", type=float, default=600.0, metavar="SECONDS",
                    help="stop the guest after this long (default %(default)g)")
    ap.add_argument("--workdir", default=paths.default_workdir())
    ap.add_argument("--console", action="store_true",
                    help="also show the guest's console on this terminal")
    a = ap.parse_args()
    if not 0 < a.port < 65536:
        ap.error("bad --port %d" % a.port)
    if any(not d.emulated for d in a.devices):
        ap.error("--device takes scenario files here")
    if len(a.devices) > usb.TOPOLOGIES[a.usb]["ports"]:
        ap.error("--usb %s has %d ports" % (a.usb, usb.TOPOLOGIES[a.usb]["ports"]))
    # root runs usbredirect, which comes from an overlay; its network card
    # is there from the boot, which the saved guest has not.
    return RunSpec(
        devices=tuple(a.devices), usb=a.usb, arch=usbredirect.ARCHES[0], kernel=a.kernel,
        workdir=os.path.abspath(a.workdir), out=os.path.abspath(a.out), timeout=a.timeout,
        emu=a.emu or paths.default_emu(), net=usbredirect.GUEST_NET, console=a.console,
        cold=True), a.port


def run(spec, port):
    @contextlib.contextmanager
    def overlays():
        root, lock = usbredirect.guest_root(spec.workdir, spec.arch)
        with lock:
            yield [root]

    session.run_once(spec, overlays, usbredirect.exec_tool(0), usbredirect.qemu_network(port))


def main():
    spec, port = parse_args()
    proc.raise_on_signals()
    proc.main("vm/usb-server", lambda: run(spec, port))
