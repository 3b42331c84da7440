#!/usr/bin/env python3
"""The tool against a device on the network, as a real one is reached: a
guest standing in for the bench machine (vm/usb-server: the emulated
device, Debian's usbredirect serving it on a port of this host's loopback)
and the tool's guest plugged into that port (vm/run --device tcp:).

  cases.py --list
  cases.py CASE --tool BIN --emu BIN --out DIR [--workdir DIR]
           [--arch ARCH] [--kernel RELEASE] [--usb xhci|hub|ehci]

--arch, --kernel and --usb choose the tool's guest, as in vm/run; the
bench machine's guest is always amd64 on Debian 12's kernel, its device on
an xHCI root port."""

import os
import re
import socket
import subprocess
import sys
import threading

from harness import (
    FFC1_LINE, NORMAL_STDOUT, OPENING, FFC_1, REPO, CaseFailed, Config, Device, check,
    check_equal, exchange, frames, full_run_traffic, read_rc, run, scenario)
from suite import Cases, main

CASES = Cases()
case = CASES.add
# The bench machine's guest ends on its own once the tool's guest has
# disconnected; this long after the tool's guest it is given up.
SERVER_EXIT_S = 60
# Two guests at once, one of them perhaps arm64 under TCG with the
# sanitizers: on a loaded machine a run takes longer than the e2e suite's
# single guest.
TOOL_TIMEOUT_S = 360.0


def free_port():
    """A port of this host's loopback that nothing listens on now."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Server:
    """vm/usb-server with one emulated device, its results in OUT/server."""

    def __init__(self, scenario_name, port):
        self.out = os.path.join(Config.out, "server")
        self.cmd = [sys.executable, os.path.join(REPO, "vm", "usb-server"),
                    "--device", scenario(scenario_name), "--port", str(port),
                    "--out", self.out, "--emu", Config.emu,
                    "--timeout", str(Config.timeout + SERVER_EXIT_S)]
        if Config.workdir:
            self.cmd += ["--workdir", Config.workdir]
        self.process = None

    def start(self):
        os.makedirs(Config.out, exist_ok=True)
        self.log = open(os.path.join(Config.out, "server.log"), "wb")
        self.process = subprocess.Popen(self.cmd, stdin=subprocess.DEVNULL, stdout=self.log,
                                        stderr=subprocess.STDOUT)

    def finish(self):
        """usbredirect's exit status in the bench machine's guest."""
        try:
            rc = self.process.wait(SERVER_EXIT_S)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
            raise CaseFailed("vm/usb-server still running %d s after the tool's guest ended"
                             % SERVER_EXIT_S)
        finally:
            self.log.close()
        with open(os.path.join(Config.out, "server.log"), errors="replace") as f:
            log = f.read()
        check_equal(rc, 0, "vm/usb-server's exit status\n" + log)
        with open(os.path.join(self.out, "status")) as f:
            return int(f.read())

    def device(self):
        return Device(os.path.join(self.out, "dev0.log"))


def through_server(scenario_name, server_first):
    """The tool's run against the device of scenario_name in the bench
    machine's guest, and that guest. Both guests start at once, one of them
    a moment before the other: QEMU's socket chardev reconnects, so the
    order must not matter."""
    port = free_port()
    server = Server(scenario_name, port)
    later = None
    if server_first:
        server.start()
    else:
        later = threading.Timer(2.0, server.start)
        later.start()
    try:
        r = run(extra=["--device", "tcp:127.0.0.1:%d" % port])
    finally:
        if later is not None:
            later.join()
        if server.process is None:
            raise CaseFailed("vm/usb-server was never started")
    status = server.finish()
    # usbredirect passes the device's own descriptors on: the tool's guest
    # sees the bench machine's emulated device.
    check(re.search(r"^fp-init: \[[0-9.]+\] device 0: EMU0 ", r.console(), re.M),
          "the tool's guest did not get the served device as its device 0")
    return r, status, server.device()


@case
def normal_run():
    r, status, dev = through_server("normal", server_first=True)
    r.expect(NORMAL_STDOUT, 0)
    # usbredirect resets the device and selects its configuration as it
    # opens and releases it; the bulk requests and halts cleared are the
    # tool's alone, as in a direct run.
    check_equal(dev.traffic(), full_run_traffic(), "requests in order")
    check_equal(status, 0, "usbredirect's exit status once the tool's guest disconnected")


@case
def unplug():
    r, status, dev = through_server("unplug", server_first=False)
    r.expect(frames(0, 4) + FFC1_LINE + frames(5, 6, 1) + read_rc("LIBUSB_ERROR_NO_DEVICE"), 2)
    gone = dev.of("disconnect")
    check_equal(len(gone), 1, "disconnects of the device")
    before = dev.events[:dev.events.index(gone[0])]
    check_equal(dev.traffic(before), OPENING + ["IN 0x81"] * 5 + exchange(FFC_1) +
                ["IN 0x81"] * 2, "requests before the unplug")
    check_equal(status, 0, "usbredirect's exit status once its device was gone")


if __name__ == "__main__":
    sys.exit(main(CASES, __doc__, needs=("tool", "emu", "out"), timeout=TOOL_TIMEOUT_S))
