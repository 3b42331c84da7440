"""Where the devices are plugged in (vm/run --usb): the host controller,
the bus and port of device i on it, and the speed of that port. QEMU's
usb-hub is a full-speed hub, so a device behind it runs at full speed.
usbredir leaves the speed to the device's side of the link: QEMU never
tells the emulated device what its port can do, so the harness does."""

TOPOLOGIES = {
    "xhci": {"controller": ["-device", "qemu-xhci,id=xhci,p2=15,p3=15"],
             "bus": "xhci.0", "port": "%d", "ports": 15, "speed": "high"},
    "hub": {"controller": ["-device", "qemu-xhci,id=xhci,p2=15,p3=15",
                           "-device", "usb-hub,bus=xhci.0,port=1"],
            "bus": "xhci.0", "port": "1.%d", "ports": 8, "speed": "full"},
    "ehci": {"controller": ["-device", "usb-ehci,id=ehci"],
             "bus": "ehci.0", "port": "%d", "ports": 6, "speed": "high"},
}
DEFAULT = "xhci"


def place(usb, i):
    """The bus and port of device i: the i-th port, so that index i is on
    the same port in every run, booted or restored."""
    t = TOPOLOGIES[usb]
    return t["bus"], t["port"] % (i + 1)


def devices(usb, chardevs):
    """The controller and a usb-redir device per chardev."""
    cmd = list(TOPOLOGIES[usb]["controller"])
    for i, chardev in enumerate(chardevs):
        cmd += ["-chardev", chardev,
                "-device", "usb-redir,chardev=ur%d,bus=%s,port=%s" % ((i,) + place(usb, i))]
    return cmd
