#!/usr/bin/env python3
"""Replays one recording of tests/recordings to the tool in the test VM and
checks that the tool prints what it printed when the recording was made.

  recording.py NAME --tool BIN --out DIR [--emu BIN] [--workdir DIR]
               [--arch ARCH] [--kernel RELEASE] [--usb xhci|hub|ehci]

A recording is NAME.pcap (a usbmon capture of the run, pcap or pcapng),
NAME.stdout (the tool's output of that run) and NAME.status (its exit
status)."""

import os
import sys

from harness import Config, vm_run
from suite import main

HERE = os.path.dirname(os.path.abspath(__file__))
RECORDINGS = os.path.join(os.path.dirname(HERE), "recordings")


def replay(name, out):
    base = os.path.join(RECORDINGS, name)
    with open(base + ".stdout", "rb") as f:
        stdout = f.read().decode("utf-8", "replace")
    with open(base + ".status") as f:
        status = int(f.read())
    capture = base + ".pcap" if os.path.exists(base + ".pcap") else base + ".pcapng"
    vm_run(out, ["--replay", capture], 1).expect(stdout, status)


# Each recording is a case of its own name.
CASES = {os.path.splitext(f)[0]: (lambda name=os.path.splitext(f)[0]: replay(name, Config.out))
         for f in sorted(os.listdir(RECORDINGS)) if f.endswith((".pcap", ".pcapng"))}

if __name__ == "__main__":
    sys.exit(main(CASES, __doc__))
