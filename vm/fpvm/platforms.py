"""What differs between the guests: their architectures (kernel image,
library triplet, console, QEMU binary and machine, the modules to load)
and the Debian releases their kernels come from. Nothing else in the
package tests for an architecture by name."""

import os


class Arch:
    def __init__(self, name, kernel_file, triplet, console, qemu, modules):
        self.name = name
        self.kernel_file = kernel_file  # what vm/setup prepares for QEMU's -kernel
        self.triplet = triplet  # GNU triplet of the library folders
        self.console = console
        self.qemu = qemu  # QEMU binary and machine
        # Loaded in this order; missing dependencies are put in front of
        # their users and modules the kernel has built in are left out.
        self.modules = modules


# virtio-serial carries the tool's output, so it comes first. Both host
# controller drivers are loaded in every run (vm/run --usb picks the
# controller); a driver without its controller costs nothing. arm64's
# kernel has virtio and virtio_ring built in.
_USB = ["usb_common", "usbcore", "ehci_hcd", "ehci_pci", "xhci_hcd", "xhci_pci"]
_VIRTIO = ["virtio_pci_legacy_dev", "virtio_pci_modern_dev", "virtio_pci", "virtio_console"]
ARCHES = {
    # An ELF vmlinux, booted through PVH.
    "amd64": Arch("amd64", "vmlinux", "x86_64-linux-gnu", "ttyS0",
                  ["qemu-system-x86_64", "-M", "q35"],
                  ["virtio_ring", "virtio"] + _VIRTIO + _USB),
    # Debian's Image as it is. -cpu max boots about four times slower under
    # TCG than a cortex-a72.
    "arm64": Arch("arm64", "Image", "aarch64-linux-gnu", "ttyAMA0",
                  ["qemu-system-aarch64", "-M", "virt", "-cpu", "cortex-a72"],
                  _VIRTIO + _USB),
}
DEFAULT_ARCH = "amd64"
# Modules that a run loads only when it asks for them, by group: usbmon for
# vm/run --capture, the network card for vm/usb-server. Kept in every
# guest's base beside the ones loaded always.
ON_DEMAND_MODULES = {"capture": ["usbmon"], "net": ["failover", "net_failover", "virtio_net"]}
# The guest kernel's Debian release, by the suite it is taken from. User
# space (busybox, libraries, udev) is always this host's release, Debian 12.
KERNELS = {"debian12": "bookworm", "debian13": "trixie"}
DEFAULT_KERNEL = "debian12"


def host_arch():
    return {"x86_64": "amd64", "aarch64": "arm64"}.get(os.uname().machine)


def foreign_lib_dirs(arch):
    """Where this host keeps a foreign architecture's libraries: multiarch
    packages (libusb-1.0-0:arm64 and libc6:arm64 with it), then the cross
    toolchain's own (libstdc++, libasan, libubsan of g++-aarch64-linux-gnu)."""
    t = ARCHES[arch].triplet
    return ["/usr/lib/" + t, "/lib/" + t, "/usr/%s/lib" % t]
