#!/usr/bin/env python3
"""What emu-device --replay does with a file it cannot play: it names the
file and the reason on stderr and exits 1 before it creates its socket, as
it does with a bad scenario. A capture cut off in mid-record is played as
far as it is whole, with a note.

  bad_input.py --emu BIN --out DIR [--tool BIN --workdir DIR [--arch ARCH]]

With --tool the truncated capture is replayed to the tool in the test VM."""

import argparse
import os
import shutil
import struct
import subprocess
import sys

from harness import FFC1_LINE, CaseFailed, Config, check, check_equal, frame, frames, vm_run

HERE = os.path.dirname(os.path.abspath(__file__))
NORMAL = os.path.join(os.path.dirname(HERE), "recordings", "normal.pcap")
LINKTYPE_ETHERNET = 1
LINKTYPE_USB_LINUX_MMAPPED = 220


def pcap(link, records=()):
    head = struct.pack("<IHHiIII", 0xa1b2c3d4, 2, 4, 0, 0, 65535, link)
    return head + b"".join(struct.pack("<IIII", 1, 0, len(r), len(r)) + r for r in records)


def usbmon_control_reply(vendor):
    """A completed GET_DESCRIPTOR(DEVICE) of bus 1 device 2 with its 18
    bytes: a device of this vendor ID, and nothing else on the bus."""
    desc = struct.pack("<BBHBBBBHHHBBBB", 18, 1, 0x0200, 0, 0, 0, 64, vendor, 0x0001, 0x0100,
                       1, 2, 3, 1)
    head = struct.pack("<QBBBBHbbqiiII8siiII", 1, ord("C"), 2, 0x80, 2, 1, ord("-"), 0, 1, 0, 0,
                       len(desc), len(desc), b"\0" * 8, 0, 0, 0, 0)
    return head + desc


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)
    return path


def start(emu, out, capture, name):
    sock = os.path.join(out, name + ".sock")
    err = open(os.path.join(out, name + ".err"), "w+")
    p = subprocess.Popen([emu, "--socket", sock, "--replay", capture,
                          "--log", os.path.join(out, name + ".log")],
                         stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err)
    return p, sock, err


def refused(emu, out, name, capture, reason):
    """The file is refused: its name and a reason containing `reason`."""
    p, sock, err = start(emu, out, capture, name)
    try:
        status = p.wait(timeout=30)
    except subprocess.TimeoutExpired:
        p.kill()
        return "%s: emu-device did not exit" % name
    err.seek(0)
    msg = err.read()
    want = "emu-device: %s: " % capture
    if status != 1:
        return "%s: exit status %d, want 1 (stderr %r)" % (name, status, msg)
    if not msg.startswith(want) or reason not in msg[len(want):].lower():
        return "%s: stderr %r, want %r followed by a reason with %r" % (name, msg, want, reason)
    if os.path.exists(sock):
        return "%s: the socket was created" % name
    return None


def truncated(out):
    """A capture cut in mid-record (tcpdump killed while writing) is played
    as far as it is whole, with a note: the tool gets the frames recorded
    before the cut, then nothing more."""
    with open(NORMAL, "rb") as f:
        data = f.read()
    capture = write(os.path.join(out, "truncated.pcap"), data[:len(data) // 2 + 7])
    try:
        r = vm_run(os.path.join(out, "truncated"), ["--replay", capture], 1)
        with open(os.path.join(out, "truncated", "dev0.err")) as f:
            err = f.read()
        check(("emu-device: %s: " % capture) in err, "no note naming the file", err)
        check(r.stdout.startswith(frames(0, 4) + FFC1_LINE + frame(5, 1)),
              "the frames before the cut were not replayed", r.stdout)
        check_equal(r.status, 2, "exit status once the recording has run out")
        check(r.devices[0].of("beyond_recording"), "no beyond_recording line in the wire log")
    except CaseFailed as e:
        return "truncated: %s" % e
    return None


def main():
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--emu", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--tool")
    ap.add_argument("--workdir")
    ap.add_argument("--arch", default=Config.arch)
    a = ap.parse_args()
    Config.tool, Config.emu, Config.workdir, Config.arch = a.tool, a.emu, a.workdir, a.arch
    shutil.rmtree(a.out, ignore_errors=True)
    os.makedirs(a.out)
    o = a.out
    failures = [
        refused(a.emu, o, "text", write(os.path.join(o, "text.pcap"), b"interval 50\n" * 8),
                "capture"),
        refused(a.emu, o, "empty", write(os.path.join(o, "empty.pcap"), b""), "capture"),
        refused(a.emu, o, "ethernet", write(os.path.join(o, "ethernet.pcap"),
                                            pcap(LINKTYPE_ETHERNET)), "link type"),
        refused(a.emu, o, "other-vendor",
                write(os.path.join(o, "other-vendor.pcap"),
                      pcap(LINKTYPE_USB_LINUX_MMAPPED, [usbmon_control_reply(0x1234)])),
                "833c"),
        refused(a.emu, o, "missing", os.path.join(o, "missing.pcap"), ""),
    ]
    if a.tool:
        failures.append(truncated(o))
    failures = [f for f in failures if f]
    for f in failures:
        print("FAIL " + f)
    if not failures:
        print("ok bad_input")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
