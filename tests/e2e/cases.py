#!/usr/bin/env python3
"""End-to-end cases: the real frameprobe binary, the real libusb and a real
Linux USB stack in the test VM, against emulated devices scripted by the
scenario files in scenarios/.

  cases.py --list
  cases.py CASE --tool BIN --out DIR [--emu BIN] [--workdir DIR] [--udev-root DIR]
           [--arch ARCH] [--kernel RELEASE] [--usb xhci|hub|ehci] [--vm-arg=OPTION]...

--arch, --kernel and --usb choose the guest and where the devices are
plugged in, as in vm/run; each --vm-arg is passed on to vm/run as it is
(e.g. --vm-arg=--console)."""

import os
import re
import sys

import relay
import usbcap

from harness import (
    CLOSING, FFC0_LINE, FFC1_LINE, FFC_0, FFC_1, NORMAL_STDOUT, OPENING, POST_CAPTURE,
    PRE_CAPTURE, Config, Device, answered, check, check_equal, cleared, cmd_resp, command_out,
    exchange, frame, frame_read, frames, full_run_traffic, gap_ms, read_rc, run, scenario)
from suite import Cases, main

CASES = Cases()
case = CASES.add

# What differs between the ways the device is attached (vm/run --usb), as
# seen in the guest: the speed the kernel runs the device at (sysfs "speed"),
# its bulk packet size; how often the host controller driver sends a
# transfer that failed with a transaction error before libusb reports it
# (xHCI retries 4 times, EHCI 31); and whether the answer the device sent
# just before it unplugged can be lost. QEMU's EHCI hands a finished
# transfer to the guest only at its next pass over the schedule, and the
# detach drops what it has not handed over: the tool then gets
# LIBUSB_ERROR_NO_DEVICE for that transfer (most runs, not all).
ATTACHMENT = {
    "xhci": {"speed": "480", "link": "high", "bulk_packet": 512, "ioerror_answers": 5,
             "unplug_may_lose_answer": False},
    "hub": {"speed": "12", "link": "full", "bulk_packet": 64, "ioerror_answers": 5,
            "unplug_may_lose_answer": False},
    "ehci": {"speed": "480", "link": "high", "bulk_packet": 512, "ioerror_answers": 32,
             "unplug_may_lose_answer": True},
}


def check_normal_run(r):
    r.expect(NORMAL_STDOUT, 0)
    dev = r.devices[0]
    # The kernel's own choice at enumeration, then the tool's two.
    check_equal(dev.configurations(), [1, 2, 1], "configurations selected")
    check_equal(dev.traffic(), full_run_traffic(), "requests in order")

    # The waits, as lower bounds on the device's clock: each starts no
    # earlier than the device's last answer and ends no later than its next
    # request.
    second_ffc0 = [e for e in dev.events if command_out(FFC_0)(e)][1]
    reply = dev.first(answered("0x82"), after=second_ffc0)
    pre = dev.first(command_out(PRE_CAPTURE), after=reply)
    check(gap_ms(reply, pre) >= 300, "300 ms before PRE_CAPTURE: %.1f ms" % gap_ms(reply, pre))
    reply = dev.first(answered("0x82"), after=pre)
    first_read = dev.first(frame_read, after=reply)
    check(gap_ms(reply, first_read) >= 500,
          "500 ms before the first frame read: %.1f ms" % gap_ms(reply, first_read))
    clear = dev.first(cleared("0x82"))
    post = dev.first(command_out(POST_CAPTURE), after=clear)
    check(gap_ms(clear, post) >= 100, "100 ms before POST_CAPTURE: %.1f ms" % gap_ms(clear, post))
    check(not dev.of("clear_halt", ep="0x81"), "the frame endpoint was cleared")


@case
def normal_run():
    check_normal_run(run(["normal"]))


@case
def cold_boot():
    # The device is there when the guest boots (the firmware probes it
    # first on amd64, the kernel enumerates it while it starts), where every
    # other case plugs it into a guest restored from its saved state.
    r = run(["normal"], extra=["--cold"])
    check("restored:" not in r.console(), "vm/run --cold restored a saved guest")
    check_normal_run(r)


DEVICE_LINE = re.compile(r"^fp-init: \[[0-9.]+\] device 0: EMU0 (\S+) ", re.M)
SPEED_LINE = re.compile(r"^fp-init: \[[0-9.]+\] device 0: speed (\S+) endpoints(.*)$", re.M)


@case
def attachment_speed():
    # The device runs at the speed of its port and describes its endpoints
    # for it, so the kernel takes them as they are; then the whole normal
    # run goes as anywhere else.
    r = run(["normal"])
    want = ATTACHMENT[Config.usb]
    console = r.console()
    check_equal(r.devices[0].of("connect")[0]["speed"], want["link"], "speed announced")
    path, speed = DEVICE_LINE.search(console), SPEED_LINE.search(console)
    check(path and speed, "no device lines on the console", console[-2000:])
    check_equal(speed.group(1), want["speed"], "speed in the guest (Mbit/s)")
    check_equal(sorted(speed.group(2).split()),
                ["ep_%s=%04x" % (ep, want["bulk_packet"]) for ep in ("03", "81", "82")],
                "packet sizes the kernel took")
    # The kernel's warnings and notices reach the console through vm/guest/init;
    # a descriptor it had to correct ("invalid maxpacket") would be one.
    about = [line for line in console.splitlines()
             if line.startswith("fp-init: kernel: ") and " %s:" % path.group(1) in line]
    check(not about, "the kernel complained about the device", "\n".join(about))
    check_normal_run(r)


@case
def no_device():
    r = run([])
    r.expect("no device\n", 1)


@case
def every_reply_fails():
    r = run(["replies-withheld"])
    timeout = cmd_resp("LIBUSB_ERROR_TIMEOUT")
    r.expect(timeout * 6 + frames(0, 4) + FFC1_LINE + timeout + frames(5, 9, 1) + FFC0_LINE +
             timeout + frames(10, 14) + timeout, 0)
    # Each failed reply read still belongs to its own command: nine
    # exchanges, each cancelled by the tool after its timeout.
    check_equal(r.devices[0].traffic(), full_run_traffic(), "requests in order")
    check_equal(len(r.devices[0].of("cancel", ep="0x82")), 9, "reply reads cancelled")


@case
def mixed_stream():
    r = run(["mixed-stream"])
    # Reads 1-13 are scripted one by one, 14-22 fail in a row (one short of
    # giving up), and from 23 on every read brings a frame counting from 100.
    want = ("short 27\n"            # 1
            # 2: foreign, nothing printed
            + read_rc("LIBUSB_ERROR_IO")        # 3
            + read_rc("LIBUSB_ERROR_OVERFLOW")  # 4
            + read_rc("LIBUSB_ERROR_TIMEOUT")   # 5
            + frame(0)                          # 6: exactly 28 bytes
            + frame(4294967295, 255)            # 7: 70000 bytes
            + frame(7, 3)                       # 8
            + frame(7, 3)                       # 9: repeated counter
            + frame(2, 3)                       # 10: falling counter
            + FFC1_LINE
            + "short 0\n"                       # 11
            # 12: foreign of exactly 28 bytes
            + frame(1, 3)                       # 13
            + read_rc("LIBUSB_ERROR_OVERFLOW") * 9  # 14-22
            + frame(100, 3) + frame(101, 3) + frame(102, 3) + frame(103, 3)
            + FFC0_LINE
            + frame(104, 3) + frame(105, 3) + frame(106, 3) + frame(107, 3) + frame(108, 3))
    r.expect(want, 0)
    dev = r.devices[0]
    # Read 3's transaction error, sent again by the host controller driver
    # under the same id until it gives up.
    check_equal(len(dev.of("bulk_in_done", ep="0x81", n=3)),
                ATTACHMENT[Config.usb]["ioerror_answers"], "answers to read 3 (ioerror)")
    check_equal(len([e for e in dev.events if frame_read(e)]), 31, "frame reads")
    check_equal(dev.traffic()[-4:], CLOSING, "closing requests")


@case
def reply_timeout_during_capture():
    r = run(["ffc1-reply-withheld"])
    r.expect(frames(0, 4) + FFC1_LINE + cmd_resp("LIBUSB_ERROR_TIMEOUT") + frames(5, 9, 1) +
             FFC0_LINE + frames(10, 14), 0)
    dev = r.devices[0]
    check_equal(dev.traffic(), full_run_traffic(), "requests in order")
    # No frame read is outstanding while the tool waits for the reply.
    ffc1 = dev.first(command_out(FFC_1))
    cancel = dev.first(lambda e: e["ev"] == "cancel" and e["ep"] == "0x82", after=ffc1)
    next_read = dev.first(frame_read, after=ffc1)
    check(dev.events.index(cancel) < dev.events.index(next_read),
          "a frame read started before the reply read was given up")
    check(gap_ms(ffc1, next_read) >= 2000, "reply timeout: %.1f ms" % gap_ms(ffc1, next_read))


@case
def refused_sends():
    r = run(["sends-refused"])
    # SETUP_2 is left unanswered (the send times out), FFC(1) is refused
    # with a stall that also refuses FFC(0) until the tool clears the halt
    # at the end. Refused sends print nothing and read no reply. The
    # shutter never closes: every frame is type 0.
    r.expect(frames(0, 4) + FFC1_LINE + frames(5, 9) + FFC0_LINE + frames(10, 14), 0)
    dev = r.devices[0]
    want = (["OUT 6bb6b66b", "IN 0x82", "OUT 6cb6b66b"] + OPENING[4:] + ["IN 0x81"] * 5 +
            ["OUT " + FFC_1] + ["IN 0x81"] * 5 + ["OUT " + FFC_0] + ["IN 0x81"] * 5 + CLOSING)
    check_equal(dev.traffic(), want, "requests in order")
    post = dev.first(command_out(POST_CAPTURE))
    check_equal(post["status"], "success", "POST_CAPTURE after the halt was cleared")
    check(any(e.get("kind") == "reply" for e in dev.events[dev.events.index(post):]),
          "POST_CAPTURE was answered")


def device_used(dev):
    return dev.configurations()[1:] == [2, 1] and dev.traffic() == full_run_traffic()


def untouched(dev):
    return dev.configurations() == [1] and dev.traffic() == []


@case
def several_devices():
    r = run(["normal", "normal", "normal"])
    r.expect(NORMAL_STDOUT, 0)
    # libusb lists the device the guest enumerated last first: EMU2.
    check(device_used(r.devices[2]), "EMU2, first in libusb's list, was not the one used")
    for i in (0, 1):
        check(untouched(r.devices[i]), "EMU%d got traffic" % i, str(r.devices[i].traffic()[:6]))


@case
def devices_passed_over():
    # EMU2 (first in the list) is another vendor's, EMU1 cannot be opened:
    # EMU0 is the first that opens.
    r = run(["normal", "normal", "other-vendor"], user="fp", unopenable=[1])
    r.expect(NORMAL_STDOUT, 0)
    check(device_used(r.devices[0]), "EMU0 was not the one used")
    for i in (1, 2):
        check(untouched(r.devices[i]), "EMU%d got traffic" % i, str(r.devices[i].traffic()[:6]))


@case
def only_device_unopenable():
    r = run(["normal"], user="fp", unopenable=[0])
    r.expect("no device\n", 1)
    check(untouched(r.devices[0]), "the device got traffic")


def check_closing_ran(dev):
    """After an incomplete capture the closing steps still reach the device."""
    check_equal(dev.traffic()[-4:], CLOSING, "closing requests")
    check(not dev.of("clear_halt", ep="0x81"), "the frame endpoint was cleared")


def split_at_unplug(dev):
    """The log before the device's disconnect, between it and the host's
    acknowledgement, and after that."""
    gone, ack = dev.of("disconnect"), dev.of("disconnect_ack")
    check(len(gone) == 1 and len(ack) == 1, "one disconnect and one ack wanted",
          "%d disconnects, %d acks" % (len(gone), len(ack)))
    i, j = dev.events.index(gone[0]), dev.events.index(ack[0])
    check(i < j, "the ack came before the disconnect")
    return dev.events[:i], dev.events[i + 1:j], dev.events[j + 1:]


def host_requests(events):
    return [e for e in events if e["ev"] in (
        "bulk_in", "bulk_out", "control", "set_configuration", "get_configuration",
        "set_alt_setting", "get_alt_setting", "cancel", "reset")]


@case
def unplugged_mid_capture():
    r = run(["unplug"])
    dev = r.devices[0]
    before, between, after = split_at_unplug(dev)
    check_equal(dev.traffic(before), OPENING + ["IN 0x81"] * 5 + exchange(FFC_1) + ["IN 0x81"] * 2,
                "requests before the unplug")
    last = [e for e in before if e["ev"] == "bulk_in_done" and e["ep"] == "0x81"][-1]
    check_equal((last["n"], last["status"], last.get("cnt")), (7, "success", 6),
                "the answer just before the unplug")
    lost = frames(0, 4) + FFC1_LINE + frames(5, 5, 1) + read_rc("LIBUSB_ERROR_NO_DEVICE")
    if ATTACHMENT[Config.usb]["unplug_may_lose_answer"] and r.stdout == lost:
        # The tool never had read 7's frame, so it asked for nothing more.
        r.expect(lost, 2)
        check_equal(host_requests(between + after), [], "requests after the unplug")
        return
    r.expect(frames(0, 4) + FFC1_LINE + frames(5, 6, 1) + read_rc("LIBUSB_ERROR_NO_DEVICE"), 2)
    # The tool reads frames one at a time: once read 7 is answered it asks
    # for read 8, which may already be on its way when the device unplugs.
    # Until the host has taken in the unplug (the ack) it forwards that
    # read, which the device, gone, answers with inval, and on the detach
    # it cancels the read. Nothing else may come, and nothing after the ack.
    late = host_requests(between)
    reads = [e for e in late if e["ev"] == "bulk_in"]
    check(len(reads) <= 1 and all(e["ep"] == "0x81" and not e["retry"] for e in reads) and
          all(e["ev"] == "cancel" and e["id"] in [r["id"] for r in reads]
              for e in late if e not in reads),
          "traffic after the unplug other than the frame read in flight", str(late))
    check_equal(host_requests(after), [], "requests after the host took in the unplug")


@case
def frame_endpoint_stalled():
    r = run(["frames-stall"])
    r.expect(frames(0, 1) + read_rc("LIBUSB_ERROR_PIPE") * 10, 2)
    check_closing_ran(r.devices[0])


@case
def stream_stops():
    r = run(["stream-stops"])
    r.expect(frames(0, 2) + read_rc("LIBUSB_ERROR_TIMEOUT") * 10, 2)
    check_closing_ran(r.devices[0])


# ---- The guest's USB bus recorded (vm/run --capture) ------------------

NODE_LINE = re.compile(r"^fp-init: \[[0-9.]+\] device 0: EMU0 \S+ /dev/bus/usb/(\d+)/(\d+) ",
                       re.M)


def captured_run(scenario):
    """A run with --capture: its result, every record of the capture, and
    the bulk records of the device, known by its bus and address in the
    guest (the kernel's, not QEMU's)."""
    path = os.path.join(Config.out, "capture.pcap")
    if os.path.exists(path):
        os.remove(path)
    r = run([scenario], extra=["--capture", path])
    m = NODE_LINE.search(r.console())
    check(m is not None, "no node of device 0 on the console")
    where = (int(m.group(1)), int(m.group(2)))
    records = usbcap.read(path)
    bulk = [x for x in records if x.transfer == 3]
    check_equal(sorted({(x.bus, x.dev) for x in bulk}), [where], "devices with bulk traffic")
    return r, records, bulk


def check_capture_is_the_log(dev, bulk, unplugged=False):
    """What the device saw, the capture holds, in order and whole: each
    command's bytes, each reply's, and each frame at its full length. The
    guest's own record, so an answer it never got (the last one before an
    unplug on EHCI, see ATTACHMENT) is not in it."""
    check_equal([x.data for x in bulk if x.kind == "S" and x.ep == "0x03"],
                [e["data"] for e in dev.bulk() if e["ev"] == "bulk_out"], "commands captured")
    check_equal([x.data for x in bulk if x.kind == "C" and x.ep == "0x82" and x.status == 0],
                [e["head"] for e in dev.of("bulk_in_done", ep="0x82", status="success")],
                "replies captured")
    got = [x for x in bulk if x.kind == "C" and x.ep == "0x81" and x.status == 0]
    sent = dev.of("bulk_in_done", ep="0x81", status="success")
    if unplugged and ATTACHMENT[Config.usb]["unplug_may_lose_answer"] and \
            len(got) == len(sent) - 1:
        sent = sent[:-1]
    check_equal([(x.urb_len, x.data[:len(e["head"])]) for x, e in zip(got, sent)],
                [(e["len"], e["head"]) for e in sent], "frames captured: length and first bytes")
    check_equal(len(got), len(sent), "frames captured")
    short = [x for x in got if x.data_len != x.urb_len or len(x.data) != 2 * x.urb_len]
    check(not short, "frames captured short", str(short[:3]))


def port_changes(records, bulk):
    """Status-change interrupts of the hubs (any other device's interrupt
    completions) once the device's traffic has begun: a port changed."""
    start = records.index(bulk[0])
    return [x for x in records[start:] if x.transfer == 1 and x.kind == "C" and x.status == 0
            and (x.bus, x.dev) != (bulk[0].bus, bulk[0].dev)]


@case
def capture_normal_run():
    r, records, bulk = captured_run("normal")
    check_normal_run(r)
    count = [len([x for x in bulk if x.kind == k and x.ep == ep and x.status in ok])
             for k, ep, ok in (("S", "0x03", (-115,)), ("C", "0x82", (0,)), ("C", "0x81", (0,)))]
    check_equal(count, [9, 9, 15], "commands, replies and frames captured")
    check_capture_is_the_log(r.devices[0], bulk)
    check_equal(port_changes(records, bulk), [], "port changes")


@case
def capture_unplug():
    r, records, bulk = captured_run("unplug")
    check_equal(r.status, 2, "exit status")
    check_capture_is_the_log(r.devices[0], bulk, unplugged=True)
    # The unplug shows only on the hub the device hung on: a port change.
    check(port_changes(records, bulk), "no hub's port change in the capture")


# ---- A device on the network (vm/run --device tcp:HOST:PORT) -----------

@case
def network_device():
    # The peer's device has a serial of its own; the guest takes it as the
    # device of vendor 0x833C that it is.
    os.makedirs(Config.out, exist_ok=True)
    log = os.path.join(Config.out, "peer.log")
    peer = relay.Relay(Config.emu, scenario("normal"), log, "BENCH1")
    try:
        r = run(extra=["--device", "tcp:127.0.0.1:%d" % peer.port])
    finally:
        status = peer.close()
    check_equal((peer.dropped, status), (1, 0), "dropped connections, the peer's exit status")
    r.expect(NORMAL_STDOUT, 0)
    check(re.search(r"^fp-init: \[[0-9.]+\] device 0: BENCH1 ", r.console(), re.M),
          "the guest did not take the peer's device as device 0")
    check_equal(Device(log).traffic(), full_run_traffic(), "requests in order")


# ---- The udev rule as installed ----------------------------------------
# systemd-udevd runs in the guest with the rule file that `cmake --install`
# ships as its only rule (the folder from vm/udev-root), and the tool runs
# as the unprivileged user fp. vm/guest/udev.sh reports each node under
# /dev/bus/usb on the console before udevd started and after it settled.
# TAG+="uaccess" takes logind and a seat, which the guest has not: the tag
# is checked, the ACL that logind would add for it is not.

UDEV_LINE = re.compile(r"^fp-init: \[[0-9.]+\] udev: (\S+) (\S+) (before|after) ([0-7]+) "
                       r"(\S+):(\S+)(?: tags (\S*))?$", re.M)


def udev_run(groups):
    check(Config.udev_root and os.path.isdir(Config.udev_root),
          "no folder --udev-root: the udev cases need the one vm/udev-root builds")
    extra = ["--udev", "--extra-root", Config.udev_root]
    for g in groups:
        extra += ["--group", g]
    return run(["normal"], user="fp", extra=extra)


def check_rule_gave_access(r):
    """The emulated device's node was root's alone until udevd ran, and is
    the plugdev group's with mode 0660 after; the root hubs, of another
    vendor, are left as they were."""
    console = r.console()
    nodes = {}
    for name, node, when, mode, owner, group, tags in UDEV_LINE.findall(console):
        nodes[name if name != "other" else node, when] = (int(mode, 8), owner, group, tags)
    report = "\n".join(m.group(0) for m in UDEV_LINE.finditer(console))
    check(("EMU0", "before") in nodes and ("EMU0", "after") in nodes,
          "no udev report on the console for EMU0", report)
    mode, owner, group, _ = nodes["EMU0", "before"]
    check(group != "plugdev" and mode & 0o007 == 0,
          "EMU0's node was open before udevd ran: mode %o %s:%s" % (mode, owner, group), report)
    mode, owner, group, tags = nodes["EMU0", "after"]
    check_equal(("%04o" % mode, owner, group), ("0660", "root", "plugdev"),
                "EMU0's node after udev")
    check("uaccess" in tags.split(":"), "EMU0 lacks the tag uaccess", report)
    others = [v for (name, when), v in nodes.items() if name != "EMU0" and when == "after"]
    check(others, "no root hub in the udev report", report)
    check(all(group != "plugdev" for _, _, group, _ in others),
          "the rule took a root hub", report)


@case
def udev_plugdev_member():
    r = udev_run(["plugdev"])
    check_rule_gave_access(r)
    r.expect(NORMAL_STDOUT, 0)
    check(device_used(r.devices[0]), "EMU0 was not used for the whole run")


@case
def udev_outside_plugdev():
    # plugdev exists in the guest's /etc/group (the node's group above says
    # udevd resolved it); fp is just not in it.
    r = udev_run([])
    check_rule_gave_access(r)
    r.expect("no device\n", 1)
    check(untouched(r.devices[0]), "the device got traffic")


if __name__ == "__main__":
    sys.exit(main(CASES, __doc__))
