"""The emulated devices: an emu-device process per device, started before
QEMU and stopped after it."""

import os
import stat
import subprocess
import time

from .proc import Error, kill, spawn, tail

# An emu-device needs no more than this to create its socket.
EMU_START_S = 10
# After QEMU has gone, an emu-device sees its connection close and exits.
EMU_EXIT_S = 5


class Emu:
    def __init__(self, index, process, sock, err_path):
        self.index = index  # the device's index: serial EMU<index>, dev<index>.log
        self.process = process
        self.sock = sock
        self.err_path = err_path


def start(emu, index, source, sock_dir, out, speed=None):
    """emu-device for device index (serial EMU<index>, wire log
    out/dev<index>.log, stderr out/dev<index>.err), on a socket in
    sock_dir. source is its options for what it plays (--scenario FILE)."""
    sock = os.path.join(sock_dir, "dev%d.sock" % index)
    err_path = os.path.join(out, "dev%d.err" % index)
    cmd = [emu, "--socket", sock] + list(source) + [
        "--log", os.path.join(out, "dev%d.log" % index), "--serial", "EMU%d" % index]
    if speed is not None:
        cmd += ["--speed", speed]
    with open(err_path, "wb") as err:
        p = spawn(cmd, subprocess.DEVNULL, err)
    return Emu(index, p, sock, err_path)


def wait_listening(emus, deadline):
    """emu-device listens before the socket appears under its name, so QEMU
    may connect as soon as the path exists."""
    limit = min(deadline, time.monotonic() + EMU_START_S)
    for e in emus:
        i = e.index
        while not (os.path.exists(e.sock) and stat.S_ISSOCK(os.stat(e.sock).st_mode)):
            if e.process.poll() is not None:
                raise Error("emu-device %d exited with %d before listening:\n%s"
                            % (i, e.process.returncode, tail(e.err_path)))
            if time.monotonic() > limit:
                raise Error("emu-device %d did not create %s" % (i, e.sock))
            time.sleep(0.01)


def stop(emus):
    """Lets each emu-device end on its own, then asks, then forces; the
    problems seen, as messages."""
    limit = time.monotonic() + EMU_EXIT_S
    problems = []
    for e in emus:
        i, p = e.index, e.process
        try:
            p.wait(max(0.0, limit - time.monotonic()))
        except subprocess.TimeoutExpired:
            problems.append("emu-device %d still running after QEMU ended; sent SIGTERM" % i)
            p.terminate()
            try:
                p.wait(2)
            except subprocess.TimeoutExpired:
                kill(p)
        if p.returncode != 0:
            problems.append("emu-device %d exited with %d:\n%s" % (i, p.returncode,
                                                                   tail(e.err_path)))
    return problems


def kill_all(emus):
    for e in emus:
        kill(e.process)
