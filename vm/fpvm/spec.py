"""A run of the busybox guest, described once: vm/run and vm/usb-server
each build a RunSpec from their arguments, and nothing below the commands
reads those."""

import dataclasses
from typing import Optional, Tuple


@dataclasses.dataclass(frozen=True)
class RunSpec:
    devices: Tuple  # devices.Device: device i is the i-th
    usb: str  # where they are plugged in (usb.TOPOLOGIES)
    arch: str  # platforms.ARCHES
    kernel: str  # platforms.KERNELS
    workdir: str  # the work folder of vm/setup, absolute
    out: str  # the results folder, absolute
    timeout: float  # seconds for the whole run
    emu: Optional[str] = None  # emu-device, when a device is emulated
    # The binary run in the guest with its libraries; None when the guest's
    # program comes from an overlay (its exec_tool).
    tool: Optional[str] = None
    user: Optional[str] = None  # runs the tool, unprivileged; None: root
    groups: Tuple[str, ...] = ()  # the user's supplementary groups
    unopenable: Tuple[int, ...] = ()  # devices whose node stays root's
    udev: bool = False  # device access left to /fp/udev.sh of an extra root
    capture: Optional[str] = None  # the pcap file of the guest's USB bus
    extra_roots: Tuple[str, ...] = ()  # folders overlaid onto the guest's root
    # (address/prefix, gateway) of the guest's network card, which init
    # brings up before the tool runs; None for a guest without one.
    net: Optional[Tuple[str, str]] = None
    console: bool = False  # the guest's console on this terminal as well
    cold: bool = False  # booted with the devices, not restored

    @property
    def emulated(self):
        """(index, device) of the devices an emu-device plays."""
        return [(i, d) for i, d in enumerate(self.devices) if d.emulated]
