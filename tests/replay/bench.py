#!/usr/bin/env python3
"""Replays a capture like a bench's, built around a recorded run of the
tool's device (tests/wireshark/bench-captures), to the tool in the test VM:
whatever else the capture holds, the replay gives the tool the recorded run.

  bench.py --list
  bench.py CASE --recorded DIR --files DIR --tool BIN --out DIR [--emu BIN]
           [--workdir DIR] [--arch ARCH] [--kernel RELEASE] [--usb xhci|hub|ehci]

--recorded  a round trip's results (roundtrip.py's DIR): the recording
            capture.pcap and record/, the recorded run as vm/run left it
--files     what bench-captures built around that recording
CASE        one of bench-captures' cases, or pipe: its usbmon0 case read
            through a named pipe

A whole capture replays as the round trip does (roundtrip.same_run: stdout,
status, requests, replies, pacing). One damaged in the middle replays its
records before the damage: the tool prints the recorded run's lines up to
the last frame before it, then reads time out (exit 2); emu-device says on
stderr what happened to the file. Results in DIR: replay/ (as vm/run leaves
an OUTDIR) and replay.pcap (the replay, recorded)."""

import json
import os
import subprocess
import sys
import threading

import roundtrip
import usbmon
from harness import Config, Result, check, check_equal, vm_run
from suite import Cases, main

HERE = os.path.dirname(os.path.abspath(__file__))

BENCH_CAPTURES = os.path.join(os.path.dirname(HERE), "wireshark", "bench-captures")
PIPE = "pipe"
PIPED_CASE = "usbmon0"


def cases():
    done = subprocess.run([sys.executable, BENCH_CAPTURES, "--list"], capture_output=True,
                          text=True, check=True)
    return done.stdout.split() + [PIPE]


def feed(fifo, path):
    """Writes the capture into the named pipe once a reader opens it."""
    with open(fifo, "wb") as w, open(path, "rb") as r:
        while True:
            chunk = r.read(65536)
            if not chunk:
                return
            try:
                w.write(chunk)
            except BrokenPipeError:
                return


def through_pipe(out, path):
    """A named pipe in out fed with the capture at path, and the thread
    feeding it."""
    fifo = os.path.join(out, "pipe.pcap")
    if os.path.exists(fifo):
        os.unlink(fifo)
    os.mkfifo(fifo)
    t = threading.Thread(target=feed, args=(fifo, path), daemon=True)
    t.start()
    return fifo, t


def release(fifo, t):
    """A feeder still waiting for a reader is let go."""
    if t.is_alive():
        try:
            os.close(os.open(fifo, os.O_RDONLY | os.O_NONBLOCK))
        except OSError:
            pass
        t.join(5)


def replay(case, recorded, files, out):
    os.makedirs(out, exist_ok=True)
    name = PIPED_CASE if case == PIPE else case
    with open(os.path.join(files, name + ".json")) as f:
        about = json.load(f)
    capture = os.path.join(files, about["capture"])
    feeder = None
    if case == PIPE:
        capture, feeder = through_pipe(out, capture)
    replay_capture = os.path.join(out, "replay.pcap")
    if os.path.exists(replay_capture):
        os.unlink(replay_capture)
    try:
        rep = vm_run(os.path.join(out, "replay"),
                     ["--replay", capture, "--capture", replay_capture], 1)
    finally:
        if feeder:
            release(capture, feeder)
    rec = Result(os.path.join(recorded, "record"), 1)
    if about["whole"]:
        roundtrip.same_run(rec, rep, os.path.join(recorded, "capture.pcap"), replay_capture)
        return
    with open(os.path.join(files, name + ".stdout")) as f:
        before = f.read()
    with open(os.path.join(out, "replay", "dev0.err")) as f:
        err = f.read()
    check(rep.stdout.startswith(before), "the run before the damage was not replayed",
          "want it to begin:\n%s\ngot:\n%s" % (before, rep.stdout))
    check_equal(rep.status, 2, "exit status once the recording has run out")
    check(("emu-device: %s: " % capture) in err, "no note naming the file", err)
    if case == "damaged":
        check("cut off" not in err, "a damaged record called the file's end", err)
    check(rep.devices[0].of("beyond_recording"), "no beyond_recording line in the wire log")


CASES = Cases()
for c in cases():
    CASES[c] = (lambda c=c: replay(c, Config.recorded, Config.files, Config.out))

if __name__ == "__main__":
    sys.exit(main(CASES, __doc__, needs=("tool", "out", "recorded", "files"),
                  errors=(usbmon.CaptureError,), folders=("recorded", "files")))
