#!/usr/bin/env python3
"""What emu-device --replay does with a file it cannot play: it names the
file and the reason on stderr and exits 1 before it creates its socket, as
it does with a bad scenario; the same for an --address that is a hub or
address 0. A capture cut off in mid-record, or with a damaged record, is
played as far as it is whole, with a note that says where and why. A
capture from a pipe or stdin, gzip-compressed or not, plays as a file does.

  bad_input.py --emu BIN --out DIR [--tool BIN --workdir DIR [--arch ARCH]]

With --tool the cut and damaged captures, and a gzip-compressed one from a
pipe, are replayed to the tool in the test VM."""

import argparse
import gzip
import os
import shutil
import signal
import struct
import subprocess
import sys
import threading
import time

from harness import FFC1_LINE, CaseFailed, Config, check, check_equal, frame, frames, vm_run

HERE = os.path.dirname(os.path.abspath(__file__))
RECORDINGS = os.path.join(os.path.dirname(HERE), "recordings")
NORMAL = os.path.join(RECORDINGS, "normal.pcap")
LINKTYPE_ETHERNET = 1
LINKTYPE_USB_LINUX_MMAPPED = 220


def pcap(link, records=()):
    head = struct.pack("<IHHiIII", 0xa1b2c3d4, 2, 4, 0, 0, 65535, link)
    return head + b"".join(struct.pack("<IIII", 1, 0, len(r), len(r)) + r for r in records)


def usbmon_control_reply(vendor, dev=2, device_class=0):
    """A completed GET_DESCRIPTOR(DEVICE) of bus 1 device dev with its 18
    bytes: a device of this vendor ID and class, and nothing else on the bus."""
    desc = struct.pack("<BBHBBBBHHHBBBB", 18, 1, 0x0200, device_class, 0, 0, 64, vendor, 0x0001,
                       0x0100, 1, 2, 3, 1)
    head = struct.pack("<QBBBBHbbqiiII8siiII", 1, ord("C"), 2, 0x80, dev, 1, ord("-"), 0, 1, 0,
                       0, len(desc), len(desc), b"\0" * 8, 0, 0, 0, 0)
    return head + desc


def usbmon_descriptor_request(dev):
    """The GET_DESCRIPTOR(DEVICE) submit that usbmon_control_reply answers."""
    return struct.pack("<QBBBBHbbqiiII8BiiII", 1, ord("S"), 2, 0x80, dev, 1, 0, ord("<"), 1, 0,
                       -115, 18, 0, 0x80, 6, 0, 1, 0, 0, 18, 0, 0, 0, 0, 0)


def records(data):
    """(offset, length) of each record of a classic pcap file."""
    off, out = 24, []
    while off + 16 <= len(data):
        caplen = struct.unpack_from("<I", data, off + 8)[0]
        out.append((off, 16 + caplen))
        off += 16 + caplen
    return out


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)
    return path


def start(emu, out, capture, name, args=(), stdin=subprocess.DEVNULL):
    sock = os.path.join(out, name + ".sock")
    err = open(os.path.join(out, name + ".err"), "w+")
    p = subprocess.Popen([emu, "--socket", sock, "--replay", capture,
                          "--log", os.path.join(out, name + ".log")] + list(args),
                         stdin=stdin, stdout=subprocess.DEVNULL, stderr=err)
    return p, sock, err


def refused(emu, out, name, capture, reason, args=()):
    """The file is refused: its name and a reason containing `reason`."""
    p, sock, err = start(emu, out, capture, name, args)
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


def from_stdin(emu, out):
    """`--replay -` reads a gzip-compressed capture from stdin: the device is
    found and emu-device listens, with nothing on stderr."""
    with open(NORMAL, "rb") as f:
        data = gzip.compress(f.read())
    p, sock, err = start(emu, out, "-", "stdin", stdin=subprocess.PIPE)
    try:
        p.stdin.write(data)
        p.stdin.close()
    except BrokenPipeError:
        pass
    deadline = time.monotonic() + 60
    while not os.path.exists(sock) and p.poll() is None and time.monotonic() < deadline:
        time.sleep(0.05)
    listening = os.path.exists(sock)
    p.send_signal(signal.SIGTERM)
    status = p.wait(timeout=30)
    err.seek(0)
    msg = err.read()
    if not listening or status != 0 or msg:
        return "stdin: listening %s, exit status %d, stderr %r" % (listening, status, msg)
    return None


def cut_short(out, name, damage, note):
    """A capture that is whole up to the middle of the recorded run, then
    damaged by damage(data), is played as far as it is whole, with a note
    containing `note`: the tool gets the frames recorded before it, then
    nothing more."""
    with open(NORMAL, "rb") as f:
        data = f.read()
    capture = write(os.path.join(out, name + ".pcap"), damage(data))
    try:
        r = vm_run(os.path.join(out, name), ["--replay", capture], 1)
        with open(os.path.join(out, name, "dev0.err")) as f:
            err = f.read()
        check(("emu-device: %s: " % capture) in err and note in err,
              "no note naming the file and saying %r" % note, err)
        check(r.stdout.startswith(frames(0, 4) + FFC1_LINE + frame(5, 1)),
              "the frames before the cut were not replayed", r.stdout)
        check_equal(r.status, 2, "exit status once the recording has run out")
        check(r.devices[0].of("beyond_recording"), "no beyond_recording line in the wire log")
    except CaseFailed as e:
        return "%s: %s" % (name, e)
    return None


def truncated(data):
    """Cut in mid-record, as tcpdump killed while writing leaves it."""
    return data[:len(data) // 2 + 7]


def damage_record(data, off):
    """The record at off with a captured length no capture has."""
    return data[:off + 8] + b"\xff\xff\xff\xff" + data[off + 12:]


def damaged(data):
    """The record the cut of truncated() falls in damaged, and whole records
    after it."""
    return damage_record(data, [o for o, n in records(data) if o <= len(data) // 2 + 7][-1])


def through_pipe(out):
    """The recorded run, gzip-compressed, read from a FIFO as a shell's
    <(zcat ...) or a pipe gives it: replayed as from the file."""
    with open(NORMAL, "rb") as f:
        data = gzip.compress(f.read())
    fifo = os.path.join(out, "pipe.pcap.gz")
    os.mkfifo(fifo)

    def feed():
        # Opening blocks until emu-device opens the other end; a run that
        # never does is let go by opening that end here.
        with open(fifo, "wb") as f:
            try:
                f.write(data)
            except BrokenPipeError:
                pass

    writer = threading.Thread(target=feed)
    writer.start()
    try:
        r = vm_run(os.path.join(out, "pipe"), ["--replay", fifo], 1)
        with open(os.path.join(RECORDINGS, "normal.stdout")) as f:
            check_equal(r.stdout, f.read(), "stdout of the piped replay")
        check_equal(r.status, 0, "exit status")
    except CaseFailed as e:
        return "pipe: %s" % e
    finally:
        if writer.is_alive():
            os.close(os.open(fifo, os.O_RDONLY | os.O_NONBLOCK))
        writer.join()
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
        refused(a.emu, o, "damaged",
                write(os.path.join(o, "damaged.pcap"),
                      damage_record(pcap(LINKTYPE_USB_LINUX_MMAPPED,
                                         [usbmon_descriptor_request(2),
                                          usbmon_control_reply(0x833c)]), 24)),
                "(record 1 is damaged (invalid packet capture length"),
        refused(a.emu, o, "root-hub", NORMAL, "device 1.1 is a hub (1d6b:0002, device class 9)",
                ["--address", "1.1"]),
        refused(a.emu, o, "hub",
                write(os.path.join(o, "hub.pcap"),
                      pcap(LINKTYPE_USB_LINUX_MMAPPED,
                           [usbmon_descriptor_request(3), usbmon_control_reply(0x1a40, 3, 9)])),
                "device 1.3 is a hub (1a40:0001, device class 9)", ["--address", "1.3"]),
        refused(a.emu, o, "address-0", NORMAL, "address 1.0 is where each device of bus 1",
                ["--address", "1.0"]),
        from_stdin(a.emu, o),
    ]
    if a.tool:
        failures.append(cut_short(o, "truncated", truncated, "the file is cut off in record"))
        failures.append(cut_short(o, "damaged", damaged, "is damaged (invalid packet capture"))
        failures.append(through_pipe(o))
    failures = [f for f in failures if f]
    for f in failures:
        print("FAIL " + f)
    if not failures:
        print("ok bad_input")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
