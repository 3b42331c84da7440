"""QEMU's command line: the accelerator, the machine, the console, the
virtio-serial ports that bring a guest's output out byte for byte, and
usbredir's chardevs."""

import os

from . import platforms


def accel(arch):
    # /dev/kvm may be a paravirtual flavour that hangs a stock kernel; only
    # the hardware ones are trusted, and only for this host's architecture.
    hardware = os.path.exists("/sys/module/kvm_intel") or os.path.exists("/sys/module/kvm_amd")
    if arch == platforms.host_arch() and hardware and os.access("/dev/kvm", os.R_OK | os.W_OK):
        return ["-accel", "kvm", "-cpu", "host"]
    return ["-accel", "tcg"]


def q(path):
    """A path inside a QEMU option list, where a comma separates options."""
    return path.replace(",", ",,")


def base(arch, memory_mb, kernel, initrd, append):
    """A guest with nothing attached yet, booted from kernel and initrd."""
    return platforms.ARCHES[arch].qemu + [
        "-nodefaults", "-no-user-config", *accel(arch),
        "-m", str(memory_mb), "-smp", "1", "-display", "none", "-no-reboot",
        "-kernel", kernel, "-initrd", initrd, "-append", append]


def console(path, show):
    """The serial console into path, and onto this terminal as well if show."""
    if show:
        chardev = "stdio,id=con,signal=off,logfile=" + q(path)
    else:
        chardev = "file,id=con,path=" + q(path)
    return ["-chardev", chardev, "-serial", "chardev:con"]


def serial_ports(ports):
    """A virtio-serial controller with one port per (chardev id, file, port
    name): what the guest writes to the port lands in the file as it is,
    and a file never blocks the guest."""
    cmd = ["-device", "virtio-serial-pci,id=vs"]
    for cid, path, name in ports:
        cmd += ["-chardev", "file,id=%s,path=%s" % (cid, q(path)),
                "-device", "virtserialport,bus=vs.0,chardev=%s,name=%s" % (cid, name)]
    return cmd


def usbredir_unix(cid, sock):
    """The chardev of a usb-redir device whose other end listens on sock."""
    return "socket,id=%s,path=%s" % (cid, q(sock))
