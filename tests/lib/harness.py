"""Runs frameprobe once in the test VM and reads back what happened: the
tool's stdout, stderr and exit status, and each emulated device's wire log.

A case calls run() and checks the result; check failures raise CaseFailed
with enough context to see what went wrong without rerunning."""

import json
import os
import re
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
SCENARIOS = os.path.join(REPO, "tests", "e2e", "scenarios")

# What the tool puts on the wire for each command, as the device logs it.
SETUP_1 = "6bb6b66b"
SETUP_2 = "6cb6b66b"
SETUP_3 = "6fb6b66b"
FFC_0 = "72b6b66b00000000"
FFC_1 = "72b6b66b01000000"
PRE_CAPTURE = "73b6b66b"
POST_CAPTURE = "74b6b66b"


class CaseFailed(Exception):
    pass


def check(cond, what, detail=""):
    if not cond:
        raise CaseFailed(what + ("\n" + detail if detail else ""))


def check_equal(got, want, what):
    if got != want:
        raise CaseFailed("%s\n  want: %r\n  got:  %r" % (what, want, got))


class Config:
    """Set from the command line: which binaries, where results go, which
    guest (vm/run's --arch and --kernel, and any further vm/run options of
    the platform)."""
    tool = None
    emu = None
    out = None
    workdir = None
    arch = "amd64"
    kernel = "debian12"
    vm_args = []
    udev_root = None  # the guest's udev folder from vm/udev-root
    usb = "xhci"  # vm/run --usb: the host controller and the way to it
    timeout = 180.0


# What the guest's kernel says of itself (vm/guest/init's "kernel RELEASE MACHINE"
# console line) on each platform: a case must never pass on the wrong guest.
GUEST_MACHINE = {"amd64": "x86_64", "arm64": "aarch64"}
GUEST_RELEASE = {"debian12": r"6\.1\.\d+-\d+-", "debian13": r"6\.12\.\d+\+deb13-"}


def platform_arguments(ap):
    """The options every case script takes: the binaries, where results go
    and the guest, as in vm/run; each --vm-arg is passed on to vm/run as it
    is (e.g. --vm-arg=--console)."""
    ap.add_argument("--tool")
    ap.add_argument("--emu")
    ap.add_argument("--out")
    ap.add_argument("--workdir")
    ap.add_argument("--arch", default=Config.arch)
    ap.add_argument("--kernel", default=Config.kernel)
    ap.add_argument("--usb", default=Config.usb, choices=("xhci", "hub", "ehci"),
                    help="vm/run --usb")
    ap.add_argument("--vm-arg", action="append", default=[], metavar="OPTION")
    ap.add_argument("--udev-root", help="the guest's udev folder from vm/udev-root")


def configure(a):
    Config.tool, Config.emu, Config.out, Config.workdir = a.tool, a.emu, a.out, a.workdir
    Config.arch, Config.kernel, Config.usb = a.arch, a.kernel, a.usb
    Config.vm_args, Config.udev_root = a.vm_arg, a.udev_root


def outcome(name, fn, *errors):
    """Runs one case: a line "ok NAME", or "FAIL NAME: why" and status 1."""
    try:
        fn()
    except (CaseFailed,) + errors as e:
        print("FAIL %s: %s\n(results in %s)" % (name, e, Config.out))
        return 1
    print("ok %s" % name)
    return 0


class Device:
    """One device's wire log, as a list of events in the order they happened."""

    def __init__(self, path):
        self.path = path
        with open(path) as f:
            self.events = [json.loads(line) for line in f if line.strip()]

    def of(self, *kinds, **fields):
        return [e for e in self.events
                if e["ev"] in kinds and all(e.get(k) == v for k, v in fields.items())]

    def bulk(self):
        """Bulk transfers the host started, retries of one transfer by the
        host controller left out."""
        return [e for e in self.events
                if e["ev"] in ("bulk_out", "bulk_in") and not e.get("retry")]

    def configurations(self):
        return [e["value"] for e in self.of("set_configuration")]

    def traffic(self, events=None):
        """The run (or the events given) as the device saw it, one token per
        request of the host: "OUT <bytes>" for a command, "IN 0x82" for a
        reply read, "IN 0x81" for a frame read, "CLEAR <ep>" for a halt
        cleared."""
        tokens = []
        for e in self.events if events is None else events:
            if e.get("retry"):
                continue
            if e["ev"] == "bulk_out":
                tokens.append("OUT " + e["data"])
            elif e["ev"] == "bulk_in":
                tokens.append("IN " + e["ep"])
            elif e["ev"] == "clear_halt":
                tokens.append("CLEAR " + e["ep"])
        return tokens

    def frames_answered(self):
        return [e for e in self.of("bulk_in_done", ep="0x81")
                if e["status"] == "success" and e.get("kind") == "frame"]

    def first(self, pred, after=None):
        """The first event matching pred, after the event given (if any)."""
        start = self.events.index(after) + 1 if after is not None else 0
        for e in self.events[start:]:
            if pred(e):
                return e
        raise CaseFailed("%s: no event after %r matches" % (self.path, after))


def command_out(data):
    return lambda e: e["ev"] == "bulk_out" and e.get("data") == data and not e.get("retry")


def answered(ep):
    return lambda e: e["ev"] == "bulk_in_done" and e["ep"] == ep


def cleared(ep):
    return lambda e: e["ev"] == "clear_halt" and e["ep"] == ep


def frame_read(e):
    return e["ev"] == "bulk_in" and e["ep"] == "0x81" and not e.get("retry")


def gap_ms(a, b):
    return (b["t_us"] - a["t_us"]) / 1000.0


class Result:
    def __init__(self, out, ndev):
        self.out = out
        with open(os.path.join(out, "stdout"), "rb") as f:
            self.stdout = f.read().decode("utf-8", "replace")
        with open(os.path.join(out, "stderr"), "rb") as f:
            self.stderr = f.read().decode("utf-8", "replace")
        with open(os.path.join(out, "status")) as f:
            self.status = int(f.read())
        self.devices = [Device(os.path.join(out, "dev%d.log" % i)) for i in range(ndev)]

    def console(self):
        """The guest's serial console, with the terminal's "\r\n" as "\n"."""
        with open(os.path.join(self.out, "console.log"), "rb") as f:
            return f.read().decode("utf-8", "replace").replace("\r\n", "\n")

    def expect(self, stdout, status):
        check(self.stderr == "", "the tool wrote to stderr", self.stderr)
        check_equal(self.stdout, stdout, "stdout")
        check_equal(self.status, status, "exit status")


def scenario(name):
    return os.path.join(SCENARIOS, name + ".scn")


def run(devices=(), user=None, unopenable=(), extra=()):
    """Runs the tool once against one emulated device per scenario name."""
    args = []
    for d in devices:
        args += ["--device", scenario(d)]
    if user:
        args += ["--user", user]
    for i in unopenable:
        args += ["--unopenable", str(i)]
    return vm_run(Config.out, args + list(extra), len(devices))


def vm_run(out, args, ndev):
    """Runs the tool once in the platform's guest with vm/run's further
    options args, its results in out; ndev devices write wire logs."""
    cmd = [sys.executable, os.path.join(REPO, "vm", "run"), "--tool", Config.tool,
           "--out", out, "--timeout", str(Config.timeout), "--usb", Config.usb]
    if Config.emu:
        cmd += ["--emu", Config.emu]
    if Config.workdir:
        cmd += ["--workdir", Config.workdir]
    cmd += ["--arch", Config.arch, "--kernel", Config.kernel] + list(Config.vm_args) + list(args)
    r = subprocess.run(cmd, stdin=subprocess.DEVNULL, capture_output=True, text=True)
    if r.returncode != 0:
        raise CaseFailed("vm/run failed (%d):\n%s%s" % (r.returncode, r.stdout, r.stderr))
    # vm/run's notes (a run that booted cold as no saved guest fit it) go
    # into the case's own output.
    sys.stdout.write(r.stderr)
    result = Result(out, ndev)
    m = re.search(r"^fp-init: \[[0-9.]+\] kernel (\S+) (\S+)$", result.console(), re.M)
    check(m is not None, "no kernel line on the guest's console")
    check(m.group(2) == GUEST_MACHINE[Config.arch] and
          re.match(GUEST_RELEASE[Config.kernel], m.group(1)) is not None,
          "the guest is not %s on %s's kernel: %s" % (Config.arch, Config.kernel, m.group(0)))
    return result


# ---- What a run prints -------------------------------------------------

def frame(cnt, typ=0):
    return "frame cnt=%u type=%u\n" % (cnt, typ)


def frames(first, last, typ=0):
    return "".join(frame(c, typ) for c in range(first, last + 1))


FFC1_LINE = ">> FFC(1) now\n"
FFC0_LINE = ">> FFC(0) now\n"
# A whole run against the scenario normal: the device's frame counter
# starts at 0; its frames are type 1 while the shutter is closed, from
# FFC(1) to FFC(0).
NORMAL_STDOUT = frames(0, 4) + FFC1_LINE + frames(5, 9, 1) + FFC0_LINE + frames(10, 14)


def cmd_resp(status):
    return "  cmd resp: %s\n" % status


def read_rc(status):
    return "read rc=%s\n" % status


# ---- What a run puts on the wire ---------------------------------------

def exchange(data):
    """A command and its reply read."""
    return ["OUT " + data, "IN 0x82"]


OPENING = exchange(SETUP_1) + exchange(SETUP_2) + exchange(SETUP_3) + exchange(FFC_0) + \
    exchange(FFC_0) + exchange(PRE_CAPTURE)
CLOSING = ["CLEAR 0x03", "CLEAR 0x82"] + exchange(POST_CAPTURE)


def full_run_traffic():
    """Every request of a run in which each frame read brings a frame."""
    return OPENING + ["IN 0x81"] * 5 + exchange(FFC_1) + ["IN 0x81"] * 5 + exchange(FFC_0) + \
        ["IN 0x81"] * 5 + CLOSING
