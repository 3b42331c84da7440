"""The busybox guest of vm/run: what goes into a run's part of the
initramfs (vm/guest/init, the run's settings, the tool's command, users and
groups, the tool and its libraries, the overlays), or the same files for a
restored guest (saved_guest), and its QEMU line."""

import io
import os
import shlex

from . import capture, elf, initramfs, paths, platforms, qemu, usb
from .cpio import Cpio

USER_UID = 1000
KNOWN_GIDS = {"plugdev": 46}  # Debian's fixed group ids
PASSED_ENV = ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS")
GUEST_TOOL_DIR = "/fp/bin"
LIB_MODE = 0o755
MEMORY_MB = 256
# no_timer_check: on a loaded host the guest's timer interrupts can come too
# late for the kernel's boot-time check of the IO-APIC timer, which then
# panics ("IO-APIC + timer doesn't work!"); QEMU's timer is known to work.
KERNEL_ARGS = "console=%s quiet panic=-1 no_timer_check"
# The ports init finds by name: the tool's streams and its status.
PORTS = ("stdout", "stderr", "status")


def users_and_groups(user, groups):
    passwd = "root:x:0:0:root:/root:/bin/sh\n"
    group = "root:x:0:\n"
    if user:
        passwd += "%s:x:%d:%d::/tmp:/bin/sh\n" % (user, USER_UID, USER_UID)
        group += "%s:x:%d:\n" % (user, USER_UID)
        for k, g in enumerate(groups):
            group += "%s:x:%d:%s\n" % (g, KNOWN_GIDS.get(g, 2000 + k), user)
    # Debian's fixed groups exist on every system, with members or without:
    # a udev rule with GROUP="plugdev" resolves it whoever runs the tool.
    for g, gid in KNOWN_GIDS.items():
        if g not in groups:
            group += "%s:x:%d:\n" % (g, gid)
    return passwd, group


def run_conf(spec):
    """The run's settings for init. DEV_SERIAL_<i> is the serial init
    waits for as device i: an emulated device's, or empty for a device of
    the network, which init takes as the next device of vendor 0x833C."""
    conf = "NDEV=%d\nRUN_USER=%s\nUNOPENABLE=%s\nPERM_MODE=%s\nCAPTURE=%s\n" % (
        len(spec.devices), shlex.quote(spec.user or ""),
        shlex.quote(" ".join(str(i) for i in sorted(set(spec.unopenable)))),
        "udev" if spec.udev else "chmod", "1" if spec.capture else "")
    conf += "NET=%s\n" % ("1" if spec.net else "")
    if spec.net:
        conf += "NET_ADDR=%s\nNET_GATEWAY=%s\n" % (shlex.quote(spec.net[0]),
                                                    shlex.quote(spec.net[1]))
    for i, d in enumerate(spec.devices):
        conf += "DEV_SERIAL_%d=%s\n" % (i, "EMU%d" % i if d.emulated else "")
    return conf


def _case_files(spec, overlays, exec_tool, present=None):
    """What a run adds to the guest: add(cpio) writes its files. overlays
    are folders laid onto the root before --extra-root's. exec_tool is the
    guest's /fp/exec-tool when the run's program comes from an overlay;
    without it spec.tool and its libraries go into the guest and run there.
    A file for which present(guest path, file) is true the guest has
    already."""
    present = present or (lambda guest_path, path: False)
    if exec_tool is None:
        tool_name = os.path.basename(spec.tool)
        env = ["PATH=/bin"] + ["%s=%s" % (k, os.environ[k]) for k in PASSED_ENV
                               if k in os.environ]
        exec_tool = "#!/bin/sh\nexec env -i %s %s\n" % (
            " ".join(shlex.quote(e) for e in env), shlex.quote(GUEST_TOOL_DIR + "/" + tool_name))
        libs = [(GUEST_TOOL_DIR + "/" + tool_name, spec.tool)] + elf.needed_libs(spec.tool,
                                                                                  spec.arch)
    else:
        libs = []
    conf = run_conf(spec)
    passwd, group = users_and_groups(spec.user, spec.groups)

    def add(c):
        c.file("/fp/run.conf", conf.encode())
        c.file("/fp/exec-tool", exec_tool.encode(), 0o755)
        c.file("/etc/passwd", passwd.encode())
        c.file("/etc/group", group.encode())
        for guest_path, lib in libs:
            if not present(guest_path, lib):
                c.copy(guest_path, lib, LIB_MODE)
        for d in list(overlays) + list(spec.extra_roots):
            c.tree(d, present)
    return add


def write_initrd(path, spec, guest, overlays, exec_tool=None):
    """A booted run's initramfs: the base from vm/setup followed by vm/guest/init
    and the run's files (_case_files)."""
    add_case = _case_files(spec, overlays, exec_tool)

    def add(c):
        c.copy("/init", paths.guest_file("init"), 0o755)
        add_case(c)

    initramfs.write_run(path, os.path.join(guest, paths.BASE_CPIO), add)


def case_archive(spec, overlays, present, exec_tool=None):
    """A restored run's files (_case_files) but those present, as the
    archive that vm/guest/init unpacks once the saved guest is restored."""
    buf = io.BytesIO()
    c = Cpio(buf)
    _case_files(spec, overlays, exec_tool, present)(c)
    c.close()
    return buf.getvalue()


def capture_part(out):
    """Where the guest's capture lands until it is known to be whole."""
    return os.path.join(out, ".capture.part")


def qemu_command(spec, guest, initrd, chardevs):
    arch = platforms.ARCHES[spec.arch]
    cmd = qemu.base(spec.arch, MEMORY_MB, os.path.join(guest, arch.kernel_file), initrd,
                    KERNEL_ARGS % arch.console)
    cmd += qemu.console(os.path.join(spec.out, "console.log"), spec.console)
    ports = [(n, os.path.join(spec.out, n), "fp." + n) for n in PORTS]
    if spec.capture:
        ports.append(("capture", capture_part(spec.out), capture.PORT))
    cmd += qemu.serial_ports(ports)
    cmd += usb.devices(spec.usb, chardevs)
    return cmd
