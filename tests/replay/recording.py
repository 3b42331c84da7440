#!/usr/bin/env python3
"""Replays one recording of tests/recordings to the tool in the test VM and
checks that the tool prints what it printed when the recording was made.

  recording.py NAME --tool BIN --out DIR [--emu BIN] [--workdir DIR]
               [--arch ARCH] [--kernel RELEASE] [--usb xhci|hub|ehci]

A recording is NAME.pcap (a usbmon capture of the run, pcap or pcapng),
NAME.stdout (the tool's output of that run) and NAME.status (its exit
status)."""

import argparse
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "e2e"))

from harness import CaseFailed, Config, vm_run  # noqa: E402

RECORDINGS = os.path.join(os.path.dirname(HERE), "recordings")


def main():
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("name")
    ap.add_argument("--tool", required=True)
    ap.add_argument("--emu")
    ap.add_argument("--out", required=True)
    ap.add_argument("--workdir")
    ap.add_argument("--arch", default=Config.arch)
    ap.add_argument("--kernel", default=Config.kernel)
    ap.add_argument("--usb", default=Config.usb, choices=("xhci", "hub", "ehci"))
    a = ap.parse_args()
    Config.tool, Config.emu, Config.workdir = a.tool, a.emu, a.workdir
    Config.arch, Config.kernel, Config.usb = a.arch, a.kernel, a.usb
    base = os.path.join(RECORDINGS, a.name)
    with open(base + ".stdout", "rb") as f:
        stdout = f.read().decode("utf-8", "replace")
    with open(base + ".status") as f:
        status = int(f.read())
    try:
        capture = base + ".pcap" if os.path.exists(base + ".pcap") else base + ".pcapng"
        vm_run(a.out, ["--replay", capture], 1).expect(stdout, status)
    except CaseFailed as e:
        print("FAIL %s: %s\n(results in %s)" % (a.name, e, a.out))
        return 1
    print("ok %s" % a.name)
    return 0


if __name__ == "__main__":
    sys.exit(main())
