"""Boots the Debian guest that vm/system-setup made (systemd, logind, udev,
the frameprobe .deb installed with apt) once, with an emulated device on its
xHCI controller, and lets the guest's check (vm/guest/system-check) run the
installed tool before, during and after a seat session on tty1, as a user
with no session, and on a device plugged in over QMP after boot.

Every run's stdout and stderr come back byte for byte over virtio-serial
ports of their own, backed by files (a file never blocks the guest), and
the exit statuses over another. Results go to OUTDIR:
  STEP.stdout, STEP.stderr  each run of the tool (STEPS below)
  status                    "step STEP STATUS" lines, "hotplug", "done"
  check.log                 the check's progress: nodes, tags, ACLs, sessions
  dev0.log, dev1.log        wire logs of the device at boot and the one
                            plugged in later; devN.err their stderr
  console.log, qemu.log     the guest's serial console, QEMU's output"""

import argparse
import os
import sys
import tempfile
import time

from .. import booted_guest, emu, outdir, paths, proc, stamps
from ..proc import Error
from ..qmp import QMP_S, Qmp

# How long a clean poweroff may take once the check said "done".
POWEROFF_S = 60


def parse_args():
    ap = argparse.ArgumentParser(prog="vm/system-run", description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--out", required=True, metavar="OUTDIR")
    ap.add_argument("--workdir", default=os.path.join(paths.REPO_DIR, "build", "vm", "system"),
                    help="vm/system-setup's work folder (default: <repo>/build/vm/system)")
    ap.add_argument("--emu", default=paths.default_emu(), help="emu-device binary")
    ap.add_argument("--scenario", default=os.path.join(
        paths.REPO_DIR, "tests", "e2e", "scenarios", "normal.scn"),
        help="scenario of both devices (default: tests/e2e/scenarios/normal.scn)")
    ap.add_argument("--timeout", type=float, default=360.0, metavar="SECONDS",
                    help="for the whole boot, poweroff included")
    ap.add_argument("--console", action="store_true",
                    help="also show the guest's console on this terminal")
    a = ap.parse_args()
    a.workdir = os.path.abspath(a.workdir)
    a.out = os.path.abspath(a.out)
    a.scenario = os.path.abspath(a.scenario)
    return a


def clean_out(out):
    names = ["status", "check.log", "console.log", "qemu.log"]
    names += ["dev%d.%s" % (i, e) for i in (0, 1) for e in ("log", "err")]
    names += [s + e for s in booted_guest.STEPS for e in (".stdout", ".stderr")]
    outdir.clean(out, names)


def boot(a, tmp, emus, deadline):
    """Returns once QEMU has ended; raises on anything else."""
    for name in (booted_guest.VMLINUX, booted_guest.INITRD, booted_guest.IMAGE):
        if not os.path.exists(os.path.join(a.workdir, name)):
            raise Error("%s/%s missing: run vm/system-setup first" % (a.workdir, name))
    if not os.access(a.emu, os.X_OK):
        raise Error("emu-device %s is not an executable file" % a.emu)

    def start_emu(index):
        return emu.start(a.emu, index, ["--scenario", a.scenario], tmp, a.out)

    emus.append(start_emu(0))
    emu.wait_listening(emus, deadline)
    qmp_sock = os.path.join(tmp, "qmp.sock")
    qemu_log = os.path.join(a.out, "qemu.log")
    cmd = booted_guest.qemu_command(a.workdir, a.out, a.console, emus[0].sock, qmp_sock)
    with open(qemu_log, "wb") as log:
        qemu = proc.spawn(cmd, None if a.console else log, log)
    qmp = None
    try:
        qmp = Qmp(qmp_sock, qemu, deadline)
        status = os.path.join(a.out, "status")
        replugged = done = False
        while qemu.poll() is None:
            now = time.monotonic()
            if now > deadline:
                raise Error("timeout: the guest ran longer than %g s; see %s/console.log"
                            " and %s/check.log" % (a.timeout, a.out, a.out))
            lines = booted_guest.status_lines(status)
            errors = [ln for ln in lines if ln.startswith("error:")]
            if errors:
                raise Error("the guest's check failed: %s; see %s/check.log"
                            % (errors[0][6:].strip(), a.out))
            if "hotplug" in lines and not replugged:
                booted_guest.replug(qmp, emus, lambda: start_emu(1),
                                    min(deadline, time.monotonic() + QMP_S))
                replugged = True
            if "done" in lines and not done:
                done = True
                deadline = min(deadline, now + POWEROFF_S)
            time.sleep(0.1)
        if not done:
            raise Error("the guest stopped before its check was done (QEMU exited with"
                        " %d); see %s/console.log:\n%s"
                        % (qemu.returncode, a.out,
                           proc.tail(os.path.join(a.out, "console.log"))))
        if qemu.returncode != 0:
            raise Error("QEMU exited with %d:\n%s" % (qemu.returncode, proc.tail(qemu_log)))
    finally:
        if qmp is not None:
            qmp.close()
        if qemu.poll() is None:
            print("vm/system-run: killing QEMU (pid %d)" % qemu.pid, file=sys.stderr)
        proc.kill(qemu)


def system_run(a):
    deadline = time.monotonic() + a.timeout
    clean_out(a.out)
    emus = []
    # vm/system-setup does not replace the image while a guest starts from it.
    lock = stamps.lock(os.path.join(a.workdir, ".lock"), shared=True)
    with tempfile.TemporaryDirectory(prefix="fp-sys-") as tmp:
        try:
            boot(a, tmp, emus, deadline)
        finally:
            # The emu-devices see QEMU go, write out their logs and end.
            problems = emu.stop(emus)
    if problems:
        raise Error("\n".join(problems))


def main():
    a = parse_args()
    proc.raise_on_signals()
    proc.main("vm/system-run", lambda: system_run(a), also=(OSError,))
