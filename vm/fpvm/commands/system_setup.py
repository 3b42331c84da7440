"""Prepares the booted test guest: a Debian root made with debootstrap from
the archive this machine's apt uses, with systemd as PID 1, systemd-logind
and udev, a user who is logged in on tty1 by getty's autologin when the
guest's check asks for it, and a second user who never logs in; the given
frameprobe .deb installed into it with apt; and from it a disk image, the
root's own kernel (cut out of its vmlinuz, as vm/setup does) and initrd.

Everything lives in the work folder; chroot steps only act inside the
root, and whatever is mounted there is unmounted again, also on failure.
The root is remade only when its inputs change, the image only when the
root, the .deb or the guest's check files change. Parallel calls take
turns on a lock; vm/system-run holds it shared while a guest runs."""

import argparse
import glob
import hashlib
import os
import re
import shutil
import subprocess
import tarfile

from .. import booted_guest, debs, kernel, paths, proc, stamps
from ..chroot import Chroot, remove_tree, unmount_all
from ..proc import Error, run, say

SEAT_USER = "fpdesk"  # logged in at the seat, uid 1000
OTHER_USER = "fpother"  # never logged in, uid 1001
INCLUDE = ["systemd", "systemd-sysv", "udev", "dbus", "libpam-systemd", "libusb-1.0-0", "acl",
           "linux-image-amd64", "procps"]
# Enough to find the root disk; udev loads the rest from the root.
INITRAMFS_MODULES = ["virtio_pci", "virtio_blk", "ext4"]
# Started by default and of no use here: each costs boot time under TCG.
MASKED = ["serial-getty@ttyS0.service", "e2scrub_all.timer", "e2scrub_reap.service",
          "apt-daily.timer", "apt-daily-upgrade.timer", "fstrim.timer", "dpkg-db-backup.timer",
          "systemd-tmpfiles-clean.timer",
          # Modules the guest never uses; drm alone takes seconds to load.
          "modprobe@drm.service", "modprobe@dm_mod.service", "modprobe@efi_pstore.service",
          "modprobe@fuse.service", "modprobe@loop.service", "modprobe@configfs.service"]
# The guest's side of the check (vm/system-run boots it).
GUEST_FILES = {"usr/local/sbin/fp-check": ("system-check", 0o755),
               "etc/systemd/system/fp-check.service": ("system-check.service", 0o644)}
IMAGE_BYTES = 1 << 30
# Bump when what the root or the image is made of changes.
ROOT_FORMAT = 2
IMAGE_FORMAT = 1

ROOT = "root"
VMLINUX, INITRD, IMAGE = booted_guest.VMLINUX, booted_guest.INITRD, booted_guest.IMAGE
ROOT_STAMP, IMAGE_STAMP = "root.stamp", "image.stamp"


def parse_args():
    ap = argparse.ArgumentParser(prog="vm/system-setup", description=__doc__)
    ap.add_argument("--workdir", default=os.path.join(paths.REPO_DIR, "build", "vm", "system"),
                    help="work folder (default: <repo>/build/vm/system)")
    ap.add_argument("--deb", required=True, help="the frameprobe .deb to install")
    ap.add_argument("--mirror", default=os.environ.get("FRAMEPROBE_DEBIAN_MIRROR"),
                    help="Debian archive URI (default: $FRAMEPROBE_DEBIAN_MIRROR, else the one "
                    "this machine's apt sources use for its own release)")
    return ap.parse_args()


def deb_identity(deb):
    """A hash of what the package installs and declares: cpack stamps each
    build with new file times, so the .deb's own bytes change with every
    build even when nothing else does."""
    h = hashlib.sha256()
    for part in ("--ctrl-tarfile", "--fsys-tarfile"):
        p = subprocess.Popen(["dpkg-deb", part, deb], stdout=subprocess.PIPE,
                             stderr=subprocess.DEVNULL)
        try:
            with tarfile.open(fileobj=p.stdout, mode="r|") as tar:
                for m in tar:
                    h.update(repr((m.name, m.type, m.mode, m.uid, m.gid, m.linkname)).encode())
                    if m.isfile():
                        h.update(hashlib.sha256(tar.extractfile(m).read()).digest())
        except tarfile.TarError:
            p.kill()
        if p.wait() != 0:
            raise Error("dpkg-deb %s %s failed" % (part, deb))
    return h.hexdigest()


def put(root, path, text, mode=0o644):
    full = os.path.join(root, path)
    os.makedirs(os.path.dirname(full), exist_ok=True)
    with open(full, "w") as f:
        f.write(text)
    os.chmod(full, mode)


def configure_root(root, ch):
    put(root, "etc/hostname", "fpguest\n")
    put(root, "etc/hosts", "127.0.0.1 localhost\n127.0.1.1 fpguest\n")
    # No fsck: the image is used with snapshot=on and made fresh each time.
    put(root, "etc/fstab", "/dev/vda / ext4 rw,noatime 0 0\n")
    ch.run("useradd", "-m", "-u", "1000", "-U", "-s", "/bin/bash", SEAT_USER)
    ch.run("useradd", "-m", "-u", "1001", "-U", "-s", "/bin/bash", OTHER_USER)
    # tty1 gets its getty (with the autologin) only when the check starts
    # it, so that the check sees the device before anyone is logged in.
    os.remove(os.path.join(root, "etc/systemd/system/getty.target.wants/getty@tty1.service"))
    put(root, "etc/systemd/system/getty@tty1.service.d/autologin.conf",
        "[Service]\nExecStart=\nExecStart=-/sbin/agetty --autologin %s --noclear %%I $TERM\n"
        % SEAT_USER)
    # No getty on other VTs either: tty1's session is the only one.
    put(root, "etc/systemd/logind.conf.d/fp.conf", "[Login]\nNAutoVTs=0\nReserveVT=0\n")
    put(root, "etc/systemd/journald.conf.d/fp.conf", "[Journal]\nStorage=volatile\n")
    for unit in MASKED:
        link = os.path.join(root, "etc/systemd/system", unit)
        if os.path.lexists(link):
            os.remove(link)
        os.symlink("/dev/null", link)
    # The initramfs only has to find the virtio disk: a small one unpacks
    # seconds faster under TCG.
    conf = os.path.join(root, "etc/initramfs-tools/initramfs.conf")
    with open(conf) as f:
        text = f.read()
    with open(conf, "w") as f:
        f.write(re.sub(r"^MODULES=.*$", "MODULES=list", text, flags=re.M))
    with open(os.path.join(root, "etc/initramfs-tools/modules"), "a") as f:
        f.write("".join(m + "\n" for m in INITRAMFS_MODULES))
    ch.run("update-initramfs", "-u", "-k", "all")
    ch.run("apt-get", "clean")


def make_root(workdir, want):
    root = os.path.join(workdir, ROOT)
    tmp = root + ".tmp"
    remove_tree(tmp)
    remove_tree(root)
    for name in (ROOT_STAMP, IMAGE_STAMP):
        if os.path.exists(os.path.join(workdir, name)):
            os.remove(os.path.join(workdir, name))
    cache = os.path.join(workdir, "debs")
    os.makedirs(cache, exist_ok=True)
    say("debootstrap %s from %s (a minute or two)" % (want["suite"], want["mirror"]))
    try:
        run(["debootstrap", "--variant=minbase", "--cache-dir=" + cache,
             "--include=" + ",".join(want["include"]), want["suite"], tmp, want["mirror"]])
        with Chroot(tmp) as ch:
            configure_root(tmp, ch)
    finally:
        unmount_all(tmp)
    os.rename(tmp, root)
    boot = os.path.join(root, "boot")
    vmlinuz = glob.glob(os.path.join(boot, "vmlinuz-*"))
    initrd = glob.glob(os.path.join(boot, "initrd.img-*"))
    if len(vmlinuz) != 1 or len(initrd) != 1:
        raise Error("expected one kernel and one initrd in " + boot)
    elf = kernel.extract_vmlinux(vmlinuz[0])
    with open(os.path.join(workdir, VMLINUX + ".tmp"), "wb") as f:
        f.write(elf)
    os.replace(os.path.join(workdir, VMLINUX + ".tmp"), os.path.join(workdir, VMLINUX))
    shutil.copyfile(initrd[0], os.path.join(workdir, INITRD + ".tmp"))
    os.replace(os.path.join(workdir, INITRD + ".tmp"), os.path.join(workdir, INITRD))
    stamps.write(os.path.join(workdir, ROOT_STAMP), want)


def make_image(workdir, deb):
    """Installs the package and the check into the root, copies the root
    into a fresh ext4 image and takes both out again, so that the root stays
    as debootstrap and the configuration left it. A marker says the root is
    not in that state while this runs."""
    root = os.path.join(workdir, ROOT)
    dirty = os.path.join(workdir, "root.dirty")
    open(dirty, "w").close()
    staged = os.path.join(root, "tmp", os.path.basename(deb))
    shutil.copyfile(deb, staged)
    img_tmp = os.path.join(workdir, IMAGE + ".tmp")
    try:
        with Chroot(root) as ch:
            ch.run("apt-get", "install", "-y", "-q", "--no-install-recommends",
                   "/tmp/" + os.path.basename(deb))
            os.remove(staged)
            for path, (src, mode) in GUEST_FILES.items():
                with open(paths.guest_file(src)) as f:
                    put(root, path, f.read(), mode)
            ch.run("systemctl", "enable", "fp-check.service")
        if os.path.exists(img_tmp):
            os.remove(img_tmp)
        with open(img_tmp, "wb") as f:
            f.truncate(IMAGE_BYTES)
        run(["mkfs.ext4", "-q", "-F", "-L", "fproot", "-d", root, img_tmp])
        with Chroot(root) as ch:
            ch.run("systemctl", "disable", "fp-check.service")
            ch.run("dpkg", "--purge", "frameprobe")
        for path in GUEST_FILES:
            os.remove(os.path.join(root, path))
    finally:
        unmount_all(root)
        if os.path.exists(staged):
            os.remove(staged)
    os.replace(img_tmp, os.path.join(workdir, IMAGE))
    os.remove(dirty)


def setup(a):
    if os.geteuid() != 0:
        raise Error("debootstrap and chroot need root")
    for tool in ("debootstrap", "mkfs.ext4", "chroot"):
        if not shutil.which(tool):
            raise Error("%s not found: run scripts/install-deps" % tool)
    deb = os.path.abspath(a.deb)
    if not os.path.isfile(deb):
        raise Error("no package " + deb)
    workdir = os.path.abspath(a.workdir)
    os.makedirs(workdir, exist_ok=True)
    lock = stamps.lock(os.path.join(workdir, ".lock"))

    suite = debs.host_codename()
    if suite is None:
        raise Error("no VERSION_CODENAME in /etc/os-release")
    source = debs.host_source(suite)
    mirror = a.mirror or (source[0] if source else None)
    if not mirror:
        raise Error("no source for %s main in /etc/apt/sources.list*: pass --mirror" % suite)
    want_root = {"format": ROOT_FORMAT, "suite": suite, "mirror": mirror, "include": INCLUDE,
                 "users": [SEAT_USER, OTHER_USER], "masked": MASKED,
                 "initramfs": INITRAMFS_MODULES}
    have = stamps.read(os.path.join(workdir, ROOT_STAMP))
    if have != want_root or os.path.exists(os.path.join(workdir, "root.dirty")) or \
            not all(os.path.exists(os.path.join(workdir, n)) for n in (ROOT, VMLINUX, INITRD)):
        if os.path.exists(os.path.join(workdir, "root.dirty")):
            os.remove(os.path.join(workdir, "root.dirty"))
        make_root(workdir, want_root)
        say("root ready in %s" % os.path.join(workdir, ROOT))

    want_image = {"format": IMAGE_FORMAT, "root": want_root, "deb": deb_identity(deb),
                  "guest": {p: stamps.file_hash(paths.guest_file(s)) for p, (s, _) in
                            GUEST_FILES.items()}}
    if stamps.read(os.path.join(workdir, IMAGE_STAMP)) == want_image and \
            os.path.exists(os.path.join(workdir, IMAGE)):
        say("up to date in %s" % workdir)
        return
    make_image(workdir, deb)
    stamps.write(os.path.join(workdir, IMAGE_STAMP), want_image)
    say("image ready: %s with %s" % (os.path.join(workdir, IMAGE), os.path.basename(deb)))


def main():
    a = parse_args()
    proc.main("vm/system-setup", lambda: setup(a))
