"""One run of the busybox guest with its devices, booted (vm/run --cold,
vm/usb-server) or restored from the saved guest (vm/run): the
emu-devices started, QEMU run to its end or the deadline, everything
stopped again; then the guest's report on its status port."""

import os
import re
import subprocess
import tempfile
import time

from . import busybox_guest, emu, proc, saved_guest, usb
from .proc import Error


def _start_emus(a, tmp, out, deadline):
    """The emu-devices of a.emulated, listening; their sockets by index."""
    emus = []
    speed = usb.TOPOLOGIES[a.usb]["speed"]
    try:
        for i, d in a.emulated:
            emus.append(emu.start(a.emu, i, d.emu_source(), tmp, out, speed))
        emu.wait_listening(emus, deadline)
    except BaseException:
        emu.kill_all(emus)
        raise
    return emus, {e.index: e.sock for e in emus}


def _wait_end(a, qemu_p, emus, out, deadline):
    """QEMU run to its end or the deadline, then the emu-devices stopped;
    their problems, as messages."""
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
    return emu.stop(emus)


def _check_qemu(qemu_p, qemu_log):
    if qemu_p.returncode != 0:
        raise Error("QEMU exited with %d:\n%s" % (qemu_p.returncode, proc.tail(qemu_log)))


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
            emus, socks = _start_emus(a, tmp, out, deadline)
            chardevs = [d.chardev("ur%d" % i, socks.get(i)) for i, d in enumerate(a.devices)]
            cmd = busybox_guest.qemu_command(a, guest, initrd, chardevs, out) + list(extra_qemu)
            with open(qemu_log, "wb") as log:
                qemu_p = proc.spawn(cmd, None if a.console else log, log)
            problems = _wait_end(a, qemu_p, emus, out, deadline)
        finally:
            if qemu_p is not None:
                proc.kill(qemu_p)
            emu.kill_all(emus)
    _check_qemu(qemu_p, qemu_log)
    return problems


def restore(a, guest, saved, payload, out, deadline, capture_to=None):
    """As boot(), from the saved guest (saved_guest.find()), which is
    handed payload, the run's files. Raises saved_guest.Unusable if QEMU
    could not load the state: then nothing of the run has happened."""
    state, initrd, _ = saved
    emus, qemu_p, ctl = [], None, None
    qemu_log = os.path.join(out, "qemu.log")
    with tempfile.TemporaryDirectory(prefix="fp-vm-") as tmp:
        try:
            files = saved_guest.run_files(out, tmp, capture_to)
            cmd = saved_guest.machine(a.arch, guest, a.usb, initrd, files, a.console)
            # The emu-devices start while QEMU loads the state.
            with open(qemu_log, "wb") as log:
                qemu_p = proc.spawn(cmd + ["-incoming", "defer"], None if a.console else log,
                                    log)
            emus, socks = _start_emus(a, tmp, out, deadline)
            q = saved_guest.load(qemu_p, files, state, qemu_log, deadline)
            saved_guest.plug(q, a.usb, a.devices, socks)
            ctl = saved_guest.send_case(files["ctl"], payload, deadline)
            q.close()
            problems = _wait_end(a, qemu_p, emus, out, deadline)
        finally:
            if ctl is not None:
                ctl.close()
            if qemu_p is not None:
                proc.kill(qemu_p)
            emu.kill_all(emus)
    _check_qemu(qemu_p, qemu_log)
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
