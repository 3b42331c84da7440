"""Debian 12 roots made with debootstrap for the package tests: each kind
made once into the cache folder, made again only when what it is made from
changes, and used through an overlay, so that the root stays as
debootstrap left it and each run starts from it pristine; whatever a run
mounts is unmounted again, also on failure.

minbase has no sudo, and the checks run as root: a command's leading
"sudo " is dropped where root runs it."""

import contextlib
import fcntl
import json
import os
import shutil
import subprocess
import sys

# Whatever is mounted under a root, undone deepest first (fpvm.proc.Error
# when a mount stays).
from fpvm.chroot import remove_tree, unmount_all

SUITE = "bookworm"
ROOT_FORMAT = 1
# The roots, by what debootstrap adds to minbase: one with the packages of
# README.md's Installing, and a bare one, as a newcomer's machine may be.
ROOTS = {"minimal": ["build-essential", "cmake", "pkg-config", "libusb-1.0-0-dev", "git"],
         "bare": ["git", "ca-certificates"]}
PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
ENV = {"PATH": PATH, "HOME": "/root", "LC_ALL": "C", "DEBIAN_FRONTEND": "noninteractive"}
PROG = os.path.basename(sys.argv[0])


def say(msg):
    print("%s: %s" % (PROG, msg), flush=True)


def die(msg):
    say(msg)
    sys.exit(1)


def run(cmd, **kw):
    r = subprocess.run(cmd, **kw)
    if r.returncode != 0:
        die("%s: exit status %d" % (" ".join(cmd), r.returncode))
    return r


def read_json(path):
    try:
        with open(path) as f:
            return json.load(f)
    except (OSError, ValueError):
        return None


def host_arch():
    return run(["dpkg", "--print-architecture"], capture_output=True, text=True).stdout.strip()


def ensure_root(cache, mirror, kind):
    """The cached root of this kind (of ROOTS), made when
    missing or stale. Returns its path with a shared lock held, so that no
    other run remakes it while this one uses it."""
    include = ROOTS[kind]
    arch = host_arch()
    want = {"format": ROOT_FORMAT, "suite": SUITE, "arch": arch, "mirror": mirror,
            "include": include}
    base = os.path.join(cache, "roots", "%s-%s-%s" % (kind, SUITE, arch))
    os.makedirs(base, exist_ok=True)
    root, stamp = os.path.join(base, "root"), os.path.join(base, "stamp.json")
    lock = open(os.path.join(base, ".lock"), "w")
    # Runs that find the root in place share it; one that has to make it
    # waits until none uses it.
    fcntl.flock(lock, fcntl.LOCK_SH)
    if read_json(stamp) == want and os.path.isdir(root):
        return root, lock
    fcntl.flock(lock, fcntl.LOCK_EX)
    if read_json(stamp) != want or not os.path.isdir(root):
        if os.path.exists(stamp):
            os.remove(stamp)
        tmp = root + ".tmp"
        remove_tree(tmp)
        remove_tree(root)
        debs = os.path.join(cache, "roots", "debs")
        os.makedirs(debs, exist_ok=True)
        say("debootstrap %s into %s (a minute or two, once)" % (SUITE, root))
        try:
            run(["debootstrap", "--variant=minbase", "--cache-dir=" + debs,
                 "--include=" + ",".join(include), SUITE, tmp, mirror],
                stdout=subprocess.DEVNULL)
            run(["chroot", tmp, "apt-get", "clean"], env=ENV)
        finally:
            unmount_all(tmp)
        os.rename(tmp, root)
        with open(stamp + ".tmp", "w") as f:
            json.dump(want, f)
        os.replace(stamp + ".tmp", stamp)
    fcntl.flock(lock, fcntl.LOCK_SH)
    return root, lock


def copy_checkout(source, dest):
    """The tracked files as the working tree has them, so that an edit of
    README.md is tested before it is committed."""
    names = run(["git", "-C", source, "ls-files", "-z"], capture_output=True).stdout
    for name in names.decode().split("\0"):
        src = os.path.join(source, name)
        if not name or not os.path.lexists(src):
            continue
        os.makedirs(os.path.dirname(os.path.join(dest, name)), exist_ok=True)
        shutil.copy2(src, os.path.join(dest, name), follow_symlinks=False)


@contextlib.contextmanager
def overlay(root, work):
    """The root as a fresh overlay in work/merged, with /proc and /dev
    (and this machine's resolv.conf and name), unmounted on the way out.
    Yields the merged folder; work is emptied first."""
    work = os.path.abspath(work)
    merged = os.path.join(work, "merged")
    remove_tree(work)
    for d in ("upper", "ovl", "merged"):
        os.makedirs(os.path.join(work, d))
    try:
        run(["mount", "-t", "overlay", "overlay", "-o", "lowerdir=%s,upperdir=%s,workdir=%s" % (
            root, os.path.join(work, "upper"), os.path.join(work, "ovl")), merged])
        run(["mount", "-t", "proc", "proc", os.path.join(merged, "proc")])
        # /dev with what is mounted under it (/dev/pts, /dev/shm), as a
        # machine has it; its own mounts and unmounts stay its own.
        run(["mount", "--rbind", "/dev", os.path.join(merged, "dev")])
        run(["mount", "--make-rslave", os.path.join(merged, "dev")])
        if os.path.isfile("/etc/resolv.conf"):
            shutil.copy("/etc/resolv.conf", os.path.join(merged, "etc", "resolv.conf"))
        # The machine's own name resolves, as an installed system has it in
        # /etc/hosts (sudo looks it up).
        with open(os.path.join(merged, "etc", "hosts"), "a") as f:
            f.write("127.0.1.1\t%s\n" % os.uname().nodename)
        yield merged
    finally:
        unmount_all(work)


def discard(work):
    """A passed run's overlay, of no further use."""
    for d in ("upper", "ovl", "merged"):
        shutil.rmtree(os.path.join(work, d), ignore_errors=True)


def in_root(merged, command, cwd="/", user=None, env=None, **kw):
    """command (sh -c) in the root, in cwd, as root or user (with that
    user's HOME); stdout and stderr together unless kw says otherwise."""
    e = dict(env or ENV)
    cmd = ["chroot", merged]
    if user:
        # runuser, as the root's own passwd and group name the user
        cmd += ["runuser", "-u", user, "--"]
        e["HOME"] = "/home/" + user
    kw.setdefault("stdout", subprocess.PIPE)
    kw.setdefault("stderr", subprocess.STDOUT)
    return subprocess.run(cmd + ["sh", "-c", 'cd "$1" && exec sh -c "$2"', "sh", cwd, command],
                          env=e, text=True, **kw)
