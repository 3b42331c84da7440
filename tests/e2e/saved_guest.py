#!/usr/bin/env python3
"""The saved guest that vm/run restores is used only while it is what it
was made from: a run whose saved guest is stale (an input touched) or
cannot be loaded (a damaged state, an unreadable stamp) boots cold, says so
in one line on stderr, and passes as any run; vm/setup's next pass finds a
touched but unchanged input and keeps the state.

  saved_guest.py --tool BIN --emu BIN --workdir DIR --out DIR

It saves an amd64 guest of Debian 12's kernel for the xHCI controller in a
work folder of its own under --out, from the prepared guest of --workdir
(the kernel image linked, the base initramfs copied, so that touching it
here leaves the shared one alone)."""

import argparse
import os
import shutil
import subprocess
import sys

import cases
from fpvm import paths, platforms, saved_guest
from harness import REPO, CaseFailed, Config, Result, check, check_equal, outcome

ARCH, KERNEL, USB = "amd64", "debian12", "xhci"


def private_workdir(shared, work):
    """A work folder whose guest shares the kernel image and tcpdump's
    folder with the shared one and has a copy of its base initramfs."""
    shutil.rmtree(work, ignore_errors=True)
    src = paths.guest_dir(shared, ARCH, KERNEL)
    guest = paths.guest_dir(work, ARCH, KERNEL)
    os.makedirs(guest)
    kernel_file = platforms.ARCHES[ARCH].kernel_file
    os.link(os.path.join(src, kernel_file), os.path.join(guest, kernel_file))
    shutil.copy(os.path.join(src, paths.BASE_CPIO), os.path.join(guest, paths.BASE_CPIO))
    os.symlink(os.path.join(shared, "tcpdump"), os.path.join(work, "tcpdump"))
    return guest


def vm_run(work, out):
    """The normal case in the private guest: its result, vm/run's stderr
    and whether the guest was restored."""
    cmd = [sys.executable, os.path.join(REPO, "vm", "run"), "--tool", Config.tool,
           "--emu", Config.emu, "--workdir", work, "--out", out, "--usb", USB,
           "--arch", ARCH, "--kernel", KERNEL, "--device", cases.scenario("normal")]
    r = subprocess.run(cmd, stdin=subprocess.DEVNULL, capture_output=True, text=True)
    if r.returncode != 0:
        raise CaseFailed("vm/run failed (%d):\n%s%s" % (r.returncode, r.stdout, r.stderr))
    result = Result(out, 1)
    cases.check_normal_run(result)
    return r.stderr, "restored: case received" in result.console()


def check_cold(work, out, reason):
    err, restored = vm_run(work, out)
    check(not restored, "a stale or damaged saved guest was restored", err)
    check(err.startswith("vm/run: booting cold: " + reason) and err.count("\n") == 1,
          "vm/run did not say in one line why it booted cold", err)


def saved_guest_cases():
    work = os.path.join(Config.out, "work")
    out = os.path.join(Config.out, "run")
    guest = private_workdir(Config.workdir, work)
    saved = saved_guest.Saved(guest, USB)

    def prepare():
        said = saved_guest.prepare(guest, ARCH, [USB])
        check_equal(len(said), 1, "vm/setup's lines")
        return said[0]

    check(prepare().startswith("--usb xhci: saved in "), "the guest was not saved")
    err, restored = vm_run(work, out)
    check(restored and err == "", "the saved guest was not restored", err)
    check_equal(prepare(), "--usb xhci: up to date", "a second set-up")

    # Touched, the same content: stale for a run until vm/setup looks.
    base = os.path.join(guest, paths.BASE_CPIO)
    os.utime(base, (1, 1))
    check_cold(work, out, "%s changed since the guest was saved" % base)
    check_equal(prepare(), "--usb xhci: up to date", "set-up after a touch")
    err, restored = vm_run(work, out)
    check(restored and err == "", "not restored after set-up found the input unchanged", err)

    state, _, _ = saved_guest.find(guest, ARCH, USB)
    with open(state, "r+b") as f:
        f.truncate(4096)
    check_cold(work, out, "restoring %s failed: " % state)

    with open(saved.stamp, "w") as f:
        f.write("{not json")
    check_cold(work, out, "no saved guest for --usb xhci")
    check(prepare().startswith("--usb xhci: saved in "), "set-up did not save again")
    err, restored = vm_run(work, out)
    check(restored and err == "", "the guest saved again was not restored", err)
    shutil.rmtree(work)


def main():
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    for opt in ("--tool", "--emu", "--workdir", "--out"):
        ap.add_argument(opt, required=True)
    a = ap.parse_args()
    Config.tool, Config.emu, Config.workdir, Config.out = (
        os.path.abspath(p) for p in (a.tool, a.emu, a.workdir, a.out))
    return outcome("saved_guest", saved_guest_cases, saved_guest.Unusable)


if __name__ == "__main__":
    sys.exit(main())
