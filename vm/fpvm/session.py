"""One boot of the busybox guest with its devices, for vm/run and
vm/usb-server: the emu-devices started, QEMU run to its end or the
deadline, everything stopped again; then the guest's report on its status
port."""

import os
import re
import subprocess
import tempfile
import time

from . import busybox_guest, emu, proc, usb
from .proc import Error


def boot(a, guest, initrd, out, deadline, extra_qemu=()):
    """Runs the guest once with a.devices plugged in; the problems of the
    emu-devices, as messages. Raises Error on a timeout or a failure of
    QEMU."""
    emus, qemu_p = [], None
    qemu_log = os.path.join(out, "qemu.log")
    # Sockets live in a short private folder (a socket path has at most 107
    # bytes).
    with tempfile.TemporaryDirectory(prefix="fp-vm-") as tmp:
        try:
            speed = usb.TOPOLOGIES[a.usb]["speed"]
            socks = {}
            for i, d in a.emulated:
                emus.append(emu.start(a.emu, i, d.emu_source(), tmp, out, speed))
                socks[i] = emus[-1].sock
            emu.wait_listening(emus, deadline)
            chardevs = [d.chardev("ur%d" % i, socks.get(i)) for i, d in enumerate(a.devices)]
            cmd = busybox_guest.qemu_command(a, guest, initrd, chardevs, out) + list(extra_qemu)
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
    if qemu_p.returncode != 0:
        raise Error("QEMU exited with %d:\n%s" % (qemu_p.returncode, proc.tail(qemu_log)))
    return problems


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
