"""What vm/usb-server puts into its guest, which stands in for a bench
machine: Debian's usbredirect with the libraries it loads, overlaid onto
the guest's root, run as the guest's "tool" to serve one device on the
guest's network, and the QEMU user network that carries it to a port on
this host's loopback."""

import shlex

from .guest_binary import PackagedBinary

USBREDIRECT = PackagedBinary("usbredirect", "/usr/bin/usbredirect", ("usr/bin/usbredirect",))
PACKAGE = USBREDIRECT.package
# The guest is amd64 only: it stands in for a bench machine, whose
# architecture plays no part in what the device does.
ARCHES = ("amd64",)
# The modules init loads for the network (platforms.ON_DEMAND_MODULES).
MODULES = "net"
# QEMU's user network: the guest's fixed address, and the port usbredirect
# serves on there.
GUEST_ADDR = "10.0.2.15"
GUEST_NET = (GUEST_ADDR + "/24", "10.0.2.2")  # the card's address, the gateway
GUEST_PORT = 4000

prepare = USBREDIRECT.prepare
guest_root = USBREDIRECT.guest_root


def exec_tool(index):
    """/fp/exec-tool of the guest: usbredirect serving device index, known
    by its bus and device number in the guest, which init finds at boot
    (DEVSYS_<index>). It serves one client and exits when that client
    disconnects."""
    dev = "$(cat \"$DEVSYS_%d/busnum\")-$(cat \"$DEVSYS_%d/devnum\")" % (index, index)
    return "#!/bin/sh\nexec env -i PATH=/bin %s --device \"%s\" --as %s\n" % (
        shlex.quote(USBREDIRECT.guest_path), dev, shlex.quote("%s:%d" % (GUEST_ADDR, GUEST_PORT)))


def qemu_network(host_port):
    """A network card on QEMU's user network. restrict=on: the guest reaches
    nothing outside QEMU; the one way in is the port forward, which listens
    on this host's loopback only."""
    return ["-netdev", "user,id=n0,restrict=on,hostfwd=tcp:127.0.0.1:%d-%s:%d"
            % (host_port, GUEST_ADDR, GUEST_PORT), "-device", "virtio-net-pci,netdev=n0"]
