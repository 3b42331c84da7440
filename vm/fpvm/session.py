"""One run of the busybox guest with its devices (a RunSpec), for vm/run
and vm/usb-server: restored from the saved guest, or booted (--cold,
vm/usb-server's network, no saved guest that fits): the emu-devices
started, QEMU run to its end or the deadline, everything stopped again;
then the guest's report on its status port."""

import os
import re
import subprocess
import tempfile
import time

from . import busybox_guest, emu, outdir, paths, platforms, proc, saved_guest, usb
from .proc import Error


# What a run leaves in its results folder, removed before the next run.
RESULTS = ["stdout", "stderr", "status", "console.log", "qemu.log", ".capture.part"]
RESULT_PATTERNS = ["dev*.log", "dev*.err"]


def run_once(spec, overlays, exec_tool=None, extra_qemu=()):
    """One run of spec: the prepared guest checked, the run restored from
    the saved guest (booted with spec.cold, when none fits, or with
    extra_qemu), the guest's status report checked. overlays() is a
    context that yields the folders laid onto the guest's root before
    spec.extra_roots, kept in place while the run's files are put
    together; exec_tool as busybox_guest.write_initrd's. Raises Error."""
    deadline = time.monotonic() + spec.timeout
    guest = paths.guest_dir(spec.workdir, spec.arch, spec.kernel)
    for name in (platforms.ARCHES[spec.arch].kernel_file, paths.BASE_CPIO):
        if not os.path.exists(os.path.join(guest, name)):
            raise Error("%s/%s missing: run vm/setup --arch %s --kernel %s first"
                        % (guest, name, spec.arch, spec.kernel))
    if spec.emulated and not os.access(spec.emu, os.X_OK):
        raise Error("emu-device %s is not an executable file" % spec.emu)
    outdir.clean(spec.out, RESULTS, RESULT_PATTERNS)
    problems = None
    # The saved guest has no network card.
    if not (spec.cold or extra_qemu):
        try:
            saved = saved_guest.find(guest, spec.arch, spec.usb)
            with overlays() as roots:
                payload = busybox_guest.case_archive(spec, roots, saved_guest.present(saved[2]),
                                                     exec_tool)
            problems = _restore(spec, guest, saved, payload, deadline)
        except saved_guest.Unusable as e:
            proc.warn("booting cold: %s" % e)
            outdir.clean(spec.out, RESULTS, RESULT_PATTERNS)
    if problems is None:
        # The initrd goes in OUTDIR, so that a run killed with SIGKILL
        # leaves it where the next run replaces it.
        initrd = os.path.join(spec.out, ".initrd.cpio")
        try:
            with overlays() as roots:
                busybox_guest.write_initrd(initrd, spec, guest, roots, exec_tool)
            problems = _boot(spec, guest, initrd, deadline, extra_qemu)
        finally:
            if os.path.exists(initrd):
                os.remove(initrd)
    check_status(spec.out)
    if problems:
        raise Error("\n".join(problems))


def _start_emus(spec, tmp, deadline):
    """The emu-devices of spec.emulated, listening; their sockets by index."""
    emus = []
    speed = usb.TOPOLOGIES[spec.usb]["speed"]
    try:
        for i, d in spec.emulated:
            emus.append(emu.start(spec.emu, i, d.emu_source(), tmp, spec.out, speed))
        emu.wait_listening(emus, deadline)
    except BaseException:
        emu.kill_all(emus)
        raise
    return emus, {e.index: e.sock for e in emus}


def _wait_end(spec, qemu_p, emus, deadline):
    """QEMU run to its end or the deadline, then the emu-devices stopped;
    their problems, as messages."""
    try:
        qemu_p.wait(max(0.0, deadline - time.monotonic()))
    except subprocess.TimeoutExpired:
        proc.kill(qemu_p)
        # The emu-devices see QEMU go and write out their logs.
        emu.stop(emus)
        raise Error("timeout: the VM ran longer than %g s; stopped QEMU (pid %d)%s;"
                    " see %s/console.log" % (spec.timeout, qemu_p.pid, "".join(
                        ", emu-device %d (pid %d)" % (e.index, e.process.pid)
                        for e in emus), spec.out))
    return emu.stop(emus)


def _check_qemu(qemu_p, qemu_log):
    if qemu_p.returncode != 0:
        raise Error("QEMU exited with %d:\n%s" % (qemu_p.returncode, proc.tail(qemu_log)))


def _boot(spec, guest, initrd, deadline, extra_qemu):
    """Boots the guest once with spec.devices plugged in; the problems of
    the emu-devices, as messages. Raises Error on a timeout or a failure
    of QEMU."""
    emus, qemu_p = [], None
    qemu_log = os.path.join(spec.out, "qemu.log")
    # Sockets live in a short private folder (a socket path has at most 107
    # bytes).
    with tempfile.TemporaryDirectory(prefix="fp-vm-") as tmp:
        try:
            emus, socks = _start_emus(spec, tmp, deadline)
            chardevs = [d.chardev("ur%d" % i, socks.get(i)) for i, d in enumerate(spec.devices)]
            cmd = busybox_guest.qemu_command(spec, guest, initrd, chardevs) + list(extra_qemu)
            with open(qemu_log, "wb") as log:
                qemu_p = proc.spawn(cmd, None if spec.console else log, log)
            problems = _wait_end(spec, qemu_p, emus, deadline)
        finally:
            if qemu_p is not None:
                proc.kill(qemu_p)
            emu.kill_all(emus)
    _check_qemu(qemu_p, qemu_log)
    return problems


def _restore(spec, guest, saved, payload, deadline):
    """As _boot(), from the saved guest (saved_guest.find()), which is
    handed payload, the run's files. Raises saved_guest.Unusable if QEMU
    could not load the state: then nothing of the run has happened."""
    state, initrd, _ = saved
    emus, qemu_p, ctl = [], None, None
    qemu_log = os.path.join(spec.out, "qemu.log")
    with tempfile.TemporaryDirectory(prefix="fp-vm-") as tmp:
        try:
            files = saved_guest.run_files(
                spec.out, tmp, busybox_guest.capture_part(spec.out) if spec.capture else None)
            cmd = saved_guest.machine(spec.arch, guest, spec.usb, initrd, files, spec.console)
            # The emu-devices start while QEMU loads the state.
            with open(qemu_log, "wb") as log:
                qemu_p = proc.spawn(cmd + ["-incoming", "defer"],
                                    None if spec.console else log, log)
            emus, socks = _start_emus(spec, tmp, deadline)
            q = saved_guest.load(qemu_p, files, state, qemu_log, deadline)
            saved_guest.plug(q, spec.usb, spec.devices, socks)
            ctl = saved_guest.send_case(files["ctl"], payload, deadline)
            q.close()
            _watch_devices(spec, qemu_p, files["console"], deadline)
            problems = _wait_end(spec, qemu_p, emus, deadline)
        finally:
            if ctl is not None:
                ctl.close()
            if qemu_p is not None:
                proc.kill(qemu_p)
            emu.kill_all(emus)
    _check_qemu(qemu_p, qemu_log)
    return problems


# vm/guest/init's console line when a device it waits for has not shown
# up after about five seconds.
STILL_WAITING = b"still waiting for "


def _watch_devices(spec, qemu_p, console, deadline):
    """Until the restored guest has found its devices: one that does not
    show up makes the saved guest Unusable for this run. Devices on this
    machine's emu-devices are plugged in at once; a state saved at a bad
    moment (a hub whose driver had not finished starting) never reports
    them. A device over the network may come late, so those are not
    watched."""
    if not spec.devices or len(spec.emulated) != len(spec.devices):
        return
    while qemu_p.poll() is None and time.monotonic() < deadline:
        with open(console, "rb") as f:
            text = f.read()
        if STILL_WAITING in text:
            raise saved_guest.Unusable("the restored guest did not see its devices plugged in")
        if b" device %d: " % (len(spec.devices) - 1) in text:
            return
        time.sleep(0.1)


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
