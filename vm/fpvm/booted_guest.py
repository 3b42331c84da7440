"""The booted Debian guest of vm/system-run (systemd, logind, udev, the
installed package; vm/system-setup makes it): its files in the work
folder, the steps of its check, its QEMU line, and the device it has
plugged in and out over QMP."""

import os

from . import emu, qemu

# The runs of the tool, in the check's order.
STEPS = ["before_login", "seated", "runuser_other", "service_other", "hotplug_seated",
         "after_logout"]
# What vm/system-setup leaves in the work folder for a boot.
VMLINUX, INITRD, IMAGE = "vmlinux", "initrd.img", "root.img"
# no_timer_check: on a loaded host, TCG can be too slow for the kernel's
# check of the IO-APIC timer, which then panics at boot ("IO-APIC + timer
# doesn't work!"). quiet: every byte on the serial console costs the guest.
KERNEL_ARGS = "root=/dev/vda rw console=ttyS0 quiet no_timer_check panic=-1"
MEMORY_MB = 512


def qemu_command(workdir, out, show_console, dev0_sock, qmp_sock):
    cmd = qemu.base("amd64", MEMORY_MB, os.path.join(workdir, VMLINUX),
                    os.path.join(workdir, INITRD), KERNEL_ARGS)
    # snapshot: the guest's writes go to a temporary overlay, so that
    # guests started at once share the image and never change it.
    cmd += ["-drive", "file=%s,if=virtio,format=raw,snapshot=on"
            % qemu.q(os.path.join(workdir, IMAGE)),
            "-qmp", "unix:%s,server=on,wait=off" % qemu.q(qmp_sock)]
    cmd += qemu.console(os.path.join(out, "console.log"), show_console)
    ports = [("status", os.path.join(out, "status"), "fp.status"),
             ("log", os.path.join(out, "check.log"), "fp.log")]
    for s in STEPS:
        ports += [(s + "_o", os.path.join(out, s + ".stdout"), "fp.%s.out" % s),
                  (s + "_e", os.path.join(out, s + ".stderr"), "fp.%s.err" % s)]
    cmd += qemu.serial_ports(ports)
    cmd += ["-device", "qemu-xhci,id=xhci,p2=15,p3=15",
            "-chardev", qemu.usbredir_unix("ur0", dev0_sock),
            "-device", "usb-redir,chardev=ur0,bus=xhci.0,port=1,id=ur0dev"]
    return cmd


def replug(qmp, emus, start_emu1, limit):
    """EMU0 goes (its usb-redir and chardev with it, so its emu-device sees
    the connection close), EMU1 (start_emu1() starts its emu-device, which
    joins emus) comes on another port."""
    qmp.command("device_del", id="ur0dev")
    qmp.wait_event("DEVICE_DELETED", limit, device="ur0dev")
    dev1 = start_emu1()
    emus.append(dev1)
    emu.wait_listening([dev1], limit)
    qmp.command("chardev-add", id="ur1", backend={"type": "socket", "data": {
        "addr": {"type": "unix", "data": {"path": dev1.sock}}, "server": False}})
    qmp.command("device_add", driver="usb-redir", chardev="ur1", bus="xhci.0", port="2",
                id="ur1dev")


def status_lines(path):
    try:
        with open(path) as f:
            text = f.read()
    except FileNotFoundError:
        return []
    # A line the guest is still writing is not taken yet.
    return text.split("\n")[:-1]
