#!/usr/bin/env python3
"""Round trips through a recording: the tool runs against a scripted device
while the guest's USB bus is recorded (vm/run --capture), then again
against the emulated device replaying that recording (vm/run --replay). A
recording that plays back right gives the tool the same run.

  roundtrip.py --list
  roundtrip.py CASE --tool BIN --out DIR [--emu BIN] [--workdir DIR]
               [--arch ARCH] [--kernel RELEASE] [--usb xhci|hub|ehci]

A case is a scenario of scenarios/. Its results are in DIR: capture.pcap
(the recording), replay.pcap (the replay, recorded the same way), record/
and replay/ (each as vm/run leaves an OUTDIR)."""

import os
import statistics
import sys

import usbmon
from harness import Config, check, check_equal, vm_run
from suite import main

HERE = os.path.dirname(os.path.abspath(__file__))
SCENARIOS = os.path.join(HERE, "scenarios")

# A replayed answer may come this much before its recorded delay and still
# count as on time: the two runs' guests see the link's own round trip
# differ by about this much.
CLOCK_SLACK_US = 1000
FRAME_MAGIC = b"\x1b\xb1\xb1\x1b"
# How far the median spacing of replayed frames may be from the recorded
# run's, and how many spacings make a median worth comparing.
SPACING_SLACK_MS = 5.0
MIN_SPACINGS = 5


def before_unplug(dev):
    """A device's events up to its own disconnect: what the host sent after
    it depends on when the host noticed, in either run."""
    for i, e in enumerate(dev.events):
        if e["ev"] == "disconnect":
            return dev.events[:i]
    return dev.events


def requests(events):
    """The host's bulk requests: endpoint, length and command word, in
    order. Those still unanswered when the device went are left out: when
    one in flight at an unplug reaches the device before it goes is a race
    of the host's and the link's, in the recorded run as in the replay."""
    answered = {e["id"] for e in events if e["ev"] == "bulk_in_done"}
    made = [e for e in events if e["ev"] in ("bulk_out", "bulk_in") and not e.get("retry")]
    while made and made[-1]["ev"] == "bulk_in" and made[-1]["id"] not in answered:
        made.pop()
    return [(e["ev"], e["ep"], e["len"], e.get("word")) for e in made]


def replies(events):
    return [e.get("head") for e in events
            if e["ev"] == "bulk_in_done" and e["ep"] == "0x82" and e["status"] == "success"]


def is_frame(t):
    return t.t_done is not None and t.status == 0 and t.in_data[:4] == FRAME_MAGIC


def frame_spacings(recorded, replayed):
    """The time between consecutive frames in the recording, and in the
    replay less the replaying host's own lateness: the Nth frame read of
    each run paired, where both runs have frames at N-1 and N. A host that
    takes longer than the recorded one from a frame to its next request
    delays that frame by as much (no answer comes sooner after its request
    than recorded); that share is the host's, and what is left is the
    device's pacing as the replay gave it."""
    rec = [t for t in recorded if t.ep == 0x81]
    rep = [t for t in replayed if t.ep == 0x81]
    want, got = [], []
    for n in range(1, min(len(rec), len(rep))):
        if not all(is_frame(t) for t in (rec[n - 1], rec[n], rep[n - 1], rep[n])):
            continue
        host = (rep[n].t_submit - rep[n - 1].t_done) - (rec[n].t_submit - rec[n - 1].t_done)
        want.append(rec[n].t_done - rec[n - 1].t_done)
        got.append(rep[n].t_done - rep[n - 1].t_done - max(0, host))
    return want, got


# Completions the device never sent: the host gave up on the transfer
# (unlinked it at its timeout), or the device was gone; when they come is
# the host's doing.
NOT_ANSWERED = (-2, -104, -108, -19)  # -ENOENT, -ECONNRESET, -ESHUTDOWN, -ENODEV


def answered(t):
    return t.t_done is not None and t.status not in NOT_ANSWERED


def check_pacing(recorded_capture, replayed_capture):
    """Both runs as the guest's host saw them: the Nth request on an IN
    endpoint in the replay is the Nth in the recording, and its answer may
    not come sooner after it than there; the frames come as far apart."""
    def transfers(capture):
        bus, device = usbmon.command_device(capture)
        return usbmon.bulk_transfers(capture, bus, device)
    recorded, replayed = transfers(recorded_capture), transfers(replayed_capture)
    for ep in (0x81, 0x82):
        pairs = zip([t for t in replayed if t.ep == ep], [t for t in recorded if t.ep == ep])
        for n, (got, want) in enumerate(pairs, 1):
            if not (answered(got) and answered(want)):
                continue
            check(got.delay_us() >= want.delay_us() - CLOCK_SLACK_US,
                  "request %d on 0x%02x answered early in the replay" % (n, ep),
                  "%d us after it was made, recorded %d us" % (got.delay_us(), want.delay_us()))
    # Every answer the replaying host waits on also waits for the test
    # VM's link (QEMU's usb-redir and the emulated device's socket), on top
    # of the recorded delay, which held the recorded link's already. The
    # command sends and replies show how much: each is held as recorded.
    link = []
    for ep in (0x03, 0x82):
        for got, want in zip([t for t in replayed if t.ep == ep],
                             [t for t in recorded if t.ep == ep]):
            if answered(got) and answered(want):
                link.append(got.delay_us() - want.delay_us())
    link_us = max(0.0, statistics.median(link)) if len(link) else 0.0
    # A loaded machine makes the link's delay vary, and frames of 38 KB
    # vary with it more than the commands it is measured on: the spread of
    # the measurement (its interquartile range) widens the slack.
    spread_us = 0.0
    if len(link) >= 4:
        q = statistics.quantiles(link, n=4)
        spread_us = q[2] - q[0]
    want, got = frame_spacings(recorded, replayed)
    if len(want) >= MIN_SPACINGS:
        want_ms = statistics.median(want) / 1000.0
        got_ms = (statistics.median(got) - link_us) / 1000.0
        slack_ms = SPACING_SLACK_MS + spread_us / 1000.0
        check(abs(got_ms - want_ms) <= slack_ms,
              "median frame spacing: recorded run %.1f ms, replay %.1f ms" % (want_ms, got_ms),
              "(less %.1f ms of the test VM's link and the host's own lateness; slack %.1f ms)"
              % (link_us / 1000.0, slack_ms))


def round_trip(name, out):
    os.makedirs(out, exist_ok=True)
    capture = os.path.join(out, "capture.pcap")
    for f in ("capture.pcap", "replay.pcap"):
        if os.path.exists(os.path.join(out, f)):
            os.unlink(os.path.join(out, f))
    rec = vm_run(os.path.join(out, "record"),
                 ["--device", os.path.join(SCENARIOS, name + ".scn"), "--capture", capture], 1)
    check(os.path.getsize(capture) > 0, "the capture is empty")
    # The replay is recorded too, so that its pacing is seen where the
    # recording's was: by the guest's host.
    replay_capture = os.path.join(out, "replay.pcap")
    rep = vm_run(os.path.join(out, "replay"), ["--replay", capture, "--capture", replay_capture], 1)
    same_run(rec, rep, capture, replay_capture)


def same_run(rec, rep, capture, replay_capture):
    """The replay (rep, recorded in replay_capture) gave the tool the run
    recorded (rec, in capture)."""
    check_equal(rep.stdout, rec.stdout, "stdout of the replay against the recorded run")
    check_equal(rep.status, rec.status, "exit status of the replay against the recorded run")
    check_equal(rep.stderr, "", "the tool's stderr in the replay")
    recorded, replayed = before_unplug(rec.devices[0]), before_unplug(rep.devices[0])
    check_equal(requests(replayed), requests(recorded), "requests on the wire, in order")
    check_equal(replies(replayed), replies(recorded), "reply bytes")
    check_pacing(capture, replay_capture)


# Each scenario is a case of its own name.
CASES = {f[:-4]: (lambda name=f[:-4]: round_trip(name, Config.out))
         for f in sorted(os.listdir(SCENARIOS)) if f.endswith(".scn")}

if __name__ == "__main__":
    sys.exit(main(CASES, __doc__, errors=(usbmon.CaptureError,)))
