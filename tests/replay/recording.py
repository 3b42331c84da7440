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

from harness import configure, outcome, platform_arguments, vm_run  # noqa: E402

RECORDINGS = os.path.join(os.path.dirname(HERE), "recordings")


def replay(name, out):
    base = os.path.join(RECORDINGS, name)
    with open(base + ".stdout", "rb") as f:
        stdout = f.read().decode("utf-8", "replace")
    with open(base + ".status") as f:
        status = int(f.read())
    capture = base + ".pcap" if os.path.exists(base + ".pcap") else base + ".pcapng"
    vm_run(out, ["--replay", capture], 1).expect(stdout, status)


def main():
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("name")
    platform_arguments(ap)
    a = ap.parse_args()
    if not (a.tool and a.out):
        ap.error("--tool and --out are needed")
    configure(a)
    return outcome(a.name, lambda: replay(a.name, a.out))


if __name__ == "__main__":
    sys.exit(main())
