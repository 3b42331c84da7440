"""Prepares one test guest, for an architecture and the kernel of a Debian
release, in a folder of its own under the work folder (<arch>-<kernel>):
from Debian's stock kernel package (downloaded into the cache folder, never
installed on this host) the image QEMU boots (amd64: an uncompressed
vmlinux cut out of its vmlinuz; arm64: its Image as it is), and the base
initramfs with busybox, the modules for virtio-serial, EHCI and xHCI, and
the modules a run may ask for (only those are taken out of the package);
then the guest booted and saved once per controller, which vm/run restores
(fpvm/saved_guest.py). Quick when everything is in place."""

import argparse
import glob
import os
import shutil

from .. import (capture, debs, elf, initramfs, kernel, paths, platforms, proc, saved_guest,
               stamps, usbredirect)
from ..proc import Error

HOST_BUSYBOX = "/bin/busybox"
# Bump when the layout of a guest's folder changes.
FORMAT = 3


def parse_args():
    ap = argparse.ArgumentParser(prog="vm/setup", description=__doc__)
    ap.add_argument("--workdir", default=paths.default_workdir(),
                    help="work folder (default: $FRAMEPROBE_VM_DIR or <repo>/build/vm)")
    ap.add_argument("--arch", choices=sorted(platforms.ARCHES), default=platforms.DEFAULT_ARCH,
                    help="the guest's architecture (default %(default)s)")
    ap.add_argument("--kernel", choices=sorted(platforms.KERNELS),
                    default=platforms.DEFAULT_KERNEL,
                    help="the Debian release whose kernel the guest runs (default %(default)s)")
    ap.add_argument("--no-save", action="store_true",
                    help="leave out the saved guests (about 80 MB for each controller): for "
                    "a guest that only boots, as vm/run --cold does")
    return ap.parse_args()


def kernel_package(apt, arch):
    """The versioned kernel package the meta package points at today, or
    None when apt's lists know nothing about it."""
    name = apt.depends_on(debs.qualified("linux-image-" + arch, arch))
    return name if name and name.startswith("linux-image-") else None


def download_kernel(apt, pkg, guest):
    """The kernel package's .deb in the cache folder; those of earlier
    set-ups of this guest are removed."""
    dl = paths.download_dir("kernel-" + os.path.basename(guest))
    deb = debs.download(apt, pkg, pkg + "_", dl)
    debs.prune(None, [], dl, [pkg + "_"], "linux-image-")
    return deb


def fetch_busybox(apt, arch, version, guest):
    """busybox-static of a foreign architecture, which cannot be installed
    beside this host's own: its /bin/busybox, unpacked in the guest's folder."""
    want = debs.deb_prefix("busybox-static", version, arch)
    unpacked, dl = os.path.join(guest, "busybox"), paths.download_dir("busybox-static-" + arch)
    root = debs.fetch(apt, debs.qualified("busybox-static", arch) + "=" + version, want, dl,
                      os.path.join(unpacked, version))
    debs.prune(unpacked, [root], dl, [want], "busybox-static_")
    return os.path.join(root, "bin", "busybox")


def remove_old_layout(workdir, guest):
    """The one guest of earlier versions lay in the work folder itself;
    later ones kept the kernel package, whole and unpacked, in the guest's
    folder."""
    for name in ("vmlinux", "base.cpio", "setup.stamp"):
        if os.path.isfile(os.path.join(workdir, name)):
            os.remove(os.path.join(workdir, name))
    for name in ("kernel", "dl"):
        shutil.rmtree(os.path.join(workdir, name), ignore_errors=True)
        shutil.rmtree(os.path.join(guest, name), ignore_errors=True)


def setup(args):
    workdir = os.path.abspath(args.workdir)
    guest = paths.guest_dir(workdir, args.arch, args.kernel)
    os.makedirs(guest, exist_ok=True)

    # Parallel set-ups of one guest (several build trees, ctest fixtures)
    # take turns; other guests are set up at the same time.
    lock = stamps.lock(os.path.join(guest, ".lock"))
    remove_old_layout(workdir, guest)

    stamp_path = os.path.join(guest, paths.STAMP)
    old = stamps.read(stamp_path)
    if old is not None and old.get("format") != FORMAT:
        old = None

    arch = platforms.ARCHES[args.arch]
    host_apt = debs.Apt()
    kernel_apt = debs.Apt(workdir, platforms.KERNELS[args.kernel])
    pkg = kernel_package(kernel_apt, args.arch)
    own_busybox = args.arch == platforms.host_arch()
    if own_busybox:
        if not os.path.exists(HOST_BUSYBOX) or not elf.is_static(HOST_BUSYBOX):
            raise Error(HOST_BUSYBOX + " is missing or not static: install busybox-static")
        bb = os.stat(HOST_BUSYBOX)
        busybox_id = [bb.st_size, int(bb.st_mtime)]
    else:
        busybox_id = host_apt.version(debs.qualified("busybox-static", args.arch))
    if pkg is None or busybox_id is None:
        if old is None:
            raise Error("apt-cache knows no %s for %s: run apt-get update first"
                        % ("linux-image-" + args.arch if pkg is None else "busybox-static",
                           args.arch))
        pkg = pkg or old["package"]
        busybox_id = busybox_id or old["busybox"]
        proc.warn("apt lists unavailable, keeping " + pkg)

    want = {"format": FORMAT, "arch": args.arch, "kernel": args.kernel, "package": pkg,
            "modules": arch.modules, "on_demand": platforms.ON_DEMAND_MODULES,
            "busybox": busybox_id}
    # tcpdump for vm/run --capture, per architecture, and usbredirect for
    # vm/usb-server's amd64 guest: made here, so that a run never waits for
    # apt.
    tools = {capture.PACKAGE: capture.prepare(workdir, args.arch)[capture.PACKAGE]}
    if args.arch in usbredirect.ARCHES:
        tools[usbredirect.PACKAGE] = usbredirect.prepare(workdir,
                                                         args.arch)[usbredirect.PACKAGE]
    tools = ", ".join("%s %s" % tv for tv in sorted(tools.items()))
    if old == want and all(os.path.exists(os.path.join(guest, n))
                           for n in (arch.kernel_file, paths.BASE_CPIO)):
        proc.say("up to date (%s; %s) in %s" % (pkg, tools, guest))
        save_guests(guest, args)
        return

    busybox = HOST_BUSYBOX if own_busybox else fetch_busybox(host_apt, args.arch, busybox_id,
                                                             guest)
    if not elf.is_static(busybox):
        raise Error(busybox + " is not a static binary")
    deb = download_kernel(kernel_apt, pkg, guest)
    # What the guest needs of the package, for as long as this set-up runs.
    root = os.path.join(guest, "kernel.tmp")
    shutil.rmtree(root, ignore_errors=True)
    try:
        kernel.unpack_modules(deb, root, list(arch.modules) + [
            n for names in platforms.ON_DEMAND_MODULES.values() for n in names])
        vmlinuz = glob.glob(os.path.join(root, "boot", "vmlinuz-*"))
        if len(vmlinuz) != 1:
            raise Error("expected one vmlinuz in %s/boot" % pkg)
        image = os.path.join(guest, arch.kernel_file)
        with open(image + ".tmp", "wb") as f:
            f.write(kernel.image(args.arch, vmlinuz[0]))
        os.replace(image + ".tmp", image)

        modules, on_demand, builtin = kernel.collect_modules(root, arch.modules,
                                                              platforms.ON_DEMAND_MODULES)
        initramfs.write_base(os.path.join(guest, paths.BASE_CPIO), busybox, modules, on_demand)
    finally:
        shutil.rmtree(root, ignore_errors=True)

    stamps.write(stamp_path, want)
    proc.say("ready (%s; modules: %s; on demand: %s%s; %s) in %s"
             % (pkg, " ".join(n for n, _ in modules),
                "; ".join("%s: %s" % (g, " ".join(n for n, _ in mods))
                          for g, mods in sorted(on_demand.items())),
                "; built in: " + " ".join(builtin) if builtin else "", tools, guest))
    save_guests(guest, args)


def save_guests(guest, args):
    """The guest saved for each controller, which vm/run restores."""
    if args.no_save:
        return
    for line in saved_guest.prepare(guest, args.arch):
        proc.say("saved guest " + line)


def main():
    args = parse_args()
    proc.main("vm/setup", lambda: setup(args))
