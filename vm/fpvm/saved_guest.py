"""The test guest booted once and saved, per architecture, kernel and
controller (vm/run --usb), so that a run restores it in place of a boot.

vm/setup boots the guest with no device attached and with nothing of a
run in it; vm/guest/init waits on its control port, and the guest is saved there
(QMP migrate to a file). A run starts QEMU on the same machine line with
-incoming, loads the state, plugs in its devices (chardev-add, device_add)
on the ports a booted run has them on, and sends the guest its files (the
tool, its libraries, settings, users, overlays) on the control port. So a
new build of the tool leaves the state as it is, and every run starts from
the same pristine guest; many runs can load one state file at once.

A usb-redir device does not survive a save and restore, hence none is
attached at save. A device present at boot sees the firmware probe it,
which a plugged-in device does not: vm/run --cold boots as before.

The state is used only while everything it was made from is as it was:
QEMU's binary, the kernel image, the base initramfs, vm/guest/init and the
machine line (the stamp, <usb>.json beside the state). Anything else, or a
state QEMU cannot load, and the run boots cold instead."""

import concurrent.futures
import hashlib
import os
import shlex
import shutil
import socket
import stat
import time

from . import busybox_guest, capture, initramfs, paths, platforms, proc, qemu, stamps, usb
from .proc import Error
from .qmp import Qmp

# Bump when what a stamp records changes.
FORMAT = 2
SAVED_DIR = "saved"
CTL_PORT = "fp.ctl"
# vm/guest/init's console line once it waits on the control port.
READY_LINE = b" waiting for a case on " + CTL_PORT.encode()
# A boot and its save under TCG on a loaded machine; a load of the state.
SAVE_S = 300
LOAD_S = 60
# QEMU writes a state this fast to a pipe; the default limit would make a
# save take seconds.
SAVE_BANDWIDTH = 8 << 30


# The libraries of the tool and of its sanitizer build, by the names this
# host's toolchain links, and tcpdump's folder for --capture: the saved
# guest has them already, so that a run sends only what is its own (a
# library of the run that differs from the saved one is sent all the same).
PRELOADED_LIBS = ("libc.so.6", "libpthread.so.0", "libm.so.6", "libgcc_s.so.1",
                  "libstdc++.so.6", "libudev.so.1", "libusb-1.0.so.0", "libasan.so.8",
                  "libubsan.so.1")


class Unusable(Exception):
    """No saved guest a run can use, and why, in one line."""


def _one_line(text):
    return "; ".join(line.strip() for line in text.splitlines() if line.strip())


def run_files(out, tmp, capture_to=None):
    """Where a restored (or saving) QEMU puts what the guest writes, in out,
    and its sockets, in tmp (a socket path has at most 107 bytes). A run
    without --capture sends the capture port nowhere."""
    files = {n: os.path.join(out, n) for n in busybox_guest.PORTS}
    files.update(console=os.path.join(out, "console.log"),
                 capture=capture_to or os.devnull,
                 ctl=os.path.join(tmp, "ctl.sock"), qmp=os.path.join(tmp, "qmp.sock"))
    return files


def machine(arch, guest, usb_name, initrd, files, show_console=False):
    """QEMU's line of the saved guest: the same at save and at every
    restore but for the files (a state only loads into the machine it was
    saved from: the same devices in the same order, the same memory)."""
    a = platforms.ARCHES[arch]
    # init_on_free: pages the guest freed are zeros, which a state leaves
    # out (a fifth less to load).
    append = busybox_guest.KERNEL_ARGS % a.console + " init_on_free=1" + (
        " fp.hub=1" if usb_name == "hub" else "")
    cmd = qemu.base(arch, busybox_guest.MEMORY_MB, os.path.join(guest, a.kernel_file), initrd,
                    append)
    cmd += qemu.console(files["console"], show_console)
    cmd += qemu.serial_ports([(n, files[n], "fp." + n) for n in busybox_guest.PORTS] +
                             [("capture", files["capture"], capture.PORT)])
    cmd += ["-chardev", "socket,id=ctl,path=%s,server=on,wait=off" % qemu.q(files["ctl"]),
            "-device", "virtserialport,bus=vs.0,chardev=ctl,name=" + CTL_PORT]
    cmd += usb.devices(usb_name, [])
    cmd += ["-qmp", "unix:%s,server=on,wait=off" % qemu.q(files["qmp"])]
    return cmd


class Saved:
    """One saved guest's files."""

    def __init__(self, guest, usb_name):
        self.dir = os.path.join(guest, SAVED_DIR)
        self.guest = guest
        self.usb = usb_name
        self.stamp = os.path.join(self.dir, usb_name + ".json")

    def path(self, name):
        return os.path.join(self.dir, name)


def _qemu_binary(arch):
    name = platforms.ARCHES[arch].qemu[0]
    found = shutil.which(name)
    if found is None:
        raise Unusable("no %s on PATH" % name)
    return os.path.realpath(found)


def _line_for_stamp(arch, saved, initrd):
    """The machine line with the run's files as placeholders."""
    return machine(arch, saved.guest, saved.usb, initrd,
                   {k: "<%s>" % k for k in run_files("", "")})


def find(guest, arch, usb_name):
    """The saved guest for a run: (state file, its initrd, the stamp).
    Raises Unusable if there is none or it is stale."""
    s = Saved(guest, usb_name)
    st = stamps.read(s.stamp)
    if st is None or st.get("format") != FORMAT:
        raise Unusable("no saved guest for --usb %s in %s (vm/setup saves it)" % (usb_name, s.dir))
    initrd = s.path(st["initrd"])
    if st["machine"] != _line_for_stamp(arch, s, initrd):
        raise Unusable("the machine line changed since the guest was saved")
    if st["qemu"] != _qemu_binary(arch):
        raise Unusable("QEMU is not %s as when the guest was saved" % st["qemu"])
    try:
        if stamps.file_hash(paths.guest_file("init")) != st["init"]:
            raise Unusable("vm/guest/init changed since the guest was saved")
        for path, fid in sorted(st["files"].items()):
            if stamps.file_id(path) != fid:
                raise Unusable("%s changed since the guest was saved" % path)
        os.stat(s.path(st["state"]))
    except OSError as e:
        raise Unusable("saved guest: %s" % e)
    return s.path(st["state"]), initrd, st


def _preloaded(workdir, arch):
    """{guest path: (host file, mode)} of the files the saved guest holds
    beyond vm/guest/init and the base (PRELOADED_LIBS)."""
    a = platforms.ARCHES[arch]
    dirs = (["/lib/" + a.triplet, "/usr/lib/" + a.triplet] if arch == platforms.host_arch()
            else platforms.foreign_lib_dirs(arch))
    found = {}
    for name in PRELOADED_LIBS:
        for d in dirs:
            if os.path.isfile(os.path.join(d, name)):
                found["/lib/%s/%s" % (a.triplet, name)] = (os.path.join(d, name),
                                                           busybox_guest.LIB_MODE)
                break
    root, lock = capture.guest_root(workdir, arch)
    with lock:
        for top, _, names in os.walk(root):
            for n in names:
                full = os.path.join(top, n)
                guest_path = "/" + os.path.relpath(full, root)
                if os.path.isfile(full) and not os.path.islink(full) and guest_path not in found:
                    found[guest_path] = (
                        full, stat.S_IMODE(os.stat(full).st_mode))
    return found


def present(st):
    """For case_archive: whether the saved guest of stamp st has the file
    that a run would put at guest path."""
    have = st["preloaded"]

    def test(guest_path, path):
        want = have.get(guest_path)
        if want is None:
            return False
        try:
            fid = stamps.file_id(path)
            # Another file of the same size is hashed: tcpdump's folder
            # holds copies of the host's libraries.
            return fid == want["id"] or (fid[0] == want["id"][0] and
                                         stamps.file_hash(path) == want["sha"])
        except OSError:
            return False
    return test


def _inputs(arch, guest, preloaded):
    """What a state is made from, by content: the files it is stale
    without (path: hash), and those preloaded (guest path: hash)."""
    a = platforms.ARCHES[arch]
    return {"files": {p: stamps.file_hash(p) for p in (
        _qemu_binary(arch), os.path.join(guest, a.kernel_file),
        os.path.join(guest, paths.BASE_CPIO), paths.guest_file("init"))},
            "preloaded": {g: stamps.file_hash(host) for g, (host, _) in preloaded.items()}}


def prepare(guest, arch, controllers=tuple(sorted(usb.TOPOLOGIES))):
    """Saves the guest of each controller unless its state is up to date;
    vm/setup calls it under its lock of the guest's folder. A controller
    whose guest cannot be saved is reported; its runs boot cold. One line
    per controller, for vm/setup to print."""
    os.makedirs(os.path.join(guest, SAVED_DIR), exist_ok=True)
    try:
        preloaded = _preloaded(os.path.dirname(guest), arch)
        inputs = _inputs(arch, guest, preloaded)
    except (Error, Unusable) as e:
        return ["--usb %s: not saved, its runs boot cold: %s" % (u, _one_line(str(e)))
                for u in controllers]

    def one(usb_name):
        try:
            return "--usb %s: %s" % (usb_name, _prepare_one(Saved(guest, usb_name), arch,
                                                            inputs, preloaded))
        except (Error, Unusable) as e:
            try:
                os.remove(Saved(guest, usb_name).stamp)
            except FileNotFoundError:
                pass
            return "--usb %s: not saved, its runs boot cold: %s" % (usb_name,
                                                                    _one_line(str(e)))
    # Each controller's guest boots in a QEMU of its own, at the same time.
    with concurrent.futures.ThreadPoolExecutor(len(controllers)) as pool:
        return list(pool.map(one, controllers))


def _checked(inputs, initrd):
    """The files whose change makes a state stale for the runs (a
    preloaded file that changed, a run sends)."""
    return list(inputs["files"]) + [initrd]


def _preload_ids(inputs, preloaded):
    return {g: {"id": stamps.file_id(host), "sha": inputs["preloaded"][g]}
            for g, (host, _) in preloaded.items()}


def _digest(value):
    return hashlib.sha256(repr(value).encode()).hexdigest()[:16]


def _prepare_one(s, arch, inputs, preloaded):
    # Named by what they are made of, so that a run never loads a state
    # into a machine line or an initrd it was not saved with.
    initrd = s.path("%s-%s.initrd" % (s.usb, _digest(sorted(inputs["files"].items()) +
                                                        sorted(inputs["preloaded"].items()))))
    line = _line_for_stamp(arch, s, initrd)
    state = "%s-%s.state" % (s.usb, _digest(line))
    old = stamps.read(s.stamp)
    if (old is not None and old.get("format") == FORMAT and old.get("inputs") == inputs and
            old.get("machine") == line and os.path.isfile(s.path(state))):
        ids = {p: stamps.file_id(p) for p in _checked(inputs, initrd)}
        pre = _preload_ids(inputs, preloaded)
        if ids != old["files"] or pre != old["preloaded"]:
            # Touched but the same: what was saved still holds.
            old["files"], old["preloaded"] = ids, pre
            stamps.write(s.stamp, old)
        return "up to date"
    t0 = time.monotonic()

    def add(c):
        c.copy("/init", paths.guest_file("init"), 0o755)
        for guest_path, (host, mode) in sorted(preloaded.items()):
            c.copy(guest_path, host, mode)
    initramfs.write_run(initrd, os.path.join(s.guest, paths.BASE_CPIO), add)
    _boot_and_save(arch, s, initrd, s.path(state))
    stamps.write(s.stamp, {"format": FORMAT, "inputs": inputs, "machine": line,
                           "qemu": _qemu_binary(arch),
                           "init": inputs["files"][paths.guest_file("init")],
                           "files": {p: stamps.file_id(p) for p in _checked(inputs, initrd)},
                           "preloaded": _preload_ids(inputs, preloaded),
                           "state": state, "initrd": os.path.basename(initrd)})
    # States of earlier inputs are of no further use.
    for n in os.listdir(s.dir):
        if n.startswith(s.usb + "-") and n not in (state, os.path.basename(initrd)):
            os.remove(s.path(n))
    return "saved in %.1f s (%d MB)" % (time.monotonic() - t0,
                                        os.path.getsize(s.path(state)) >> 20)


def _wait_console(path, qemu_p, deadline):
    while True:
        try:
            with open(path, "rb") as f:
                if READY_LINE in f.read():
                    return
        except FileNotFoundError:
            pass
        if qemu_p.poll() is not None:
            raise Error("QEMU exited with %d before the guest was ready" % qemu_p.returncode)
        if time.monotonic() > deadline:
            raise Error("the guest did not get ready to be saved in %d s:\n%s"
                        % (SAVE_S, proc.tail(path)))
        time.sleep(0.05)


def _boot_and_save(arch, s, initrd, state):
    part = "%s.part.%d" % (state, os.getpid())
    work = os.path.join(s.dir, ".save-%s-%d" % (s.usb, os.getpid()))
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    files = run_files(work, work)
    log = os.path.join(work, "qemu.log")
    deadline = time.monotonic() + SAVE_S
    qemu_p = None
    try:
        with open(log, "wb") as f:
            qemu_p = proc.spawn(machine(arch, s.guest, s.usb, initrd, files), f, f)
        q = Qmp(files["qmp"], qemu_p, deadline)
        _wait_console(files["console"], qemu_p, deadline)
        q.command("stop")
        q.command("migrate-set-parameters", **{"max-bandwidth": SAVE_BANDWIDTH})
        q.command("migrate", uri="exec:cat > " + shlex.quote(part))
        while True:
            status = q.command("query-migrate").get("status")
            if status == "completed":
                break
            if status in ("failed", "cancelled") or time.monotonic() > deadline:
                raise Error("saving the guest: migration %s:\n%s" % (status, proc.tail(log)))
            time.sleep(0.05)
        q.command("quit")
        qemu_p.wait(LOAD_S)
        os.replace(part, state)
    except Error as e:
        raise Error("%s\n%s" % (e, proc.tail(log)))
    finally:
        if qemu_p is not None:
            proc.kill(qemu_p)
        if os.path.exists(part):
            os.remove(part)
        shutil.rmtree(work, ignore_errors=True)


def load(qemu_p, files, state, log, deadline):
    """Loads the state into a QEMU started on machine() + -incoming defer
    and lets the guest go on; its QMP connection. Raises Unusable if QEMU
    could not load it (nothing of the run has happened in the guest)."""
    limit = min(deadline, time.monotonic() + LOAD_S)
    try:
        q = Qmp(files["qmp"], qemu_p, limit)
        q.command("migrate-incoming", uri="exec:cat " + shlex.quote(state))
        while q.command("query-status")["status"] != "paused":
            if time.monotonic() > limit:
                raise Error("the state did not load in %d s" % LOAD_S)
            time.sleep(0.01)
        q.command("cont")
    except Error as e:
        proc.kill(qemu_p)
        raise Unusable("restoring %s failed: %s" % (state, _one_line("%s\n%s" % (
            e, proc.tail(log, 3)))))
    return q


def plug(q, usb_name, devices, socks):
    """Plugs the run's devices in, device i on the port it has when booted."""
    for i, d in enumerate(devices):
        q.command("chardev-add", id="ur%d" % i, backend=d.chardev_backend(socks.get(i)))
        bus, port = usb.place(usb_name, i)
        q.command("device_add", driver="usb-redir", chardev="ur%d" % i, bus=bus, port=port,
                  id="dev%d" % i)


def send_case(path, payload, deadline):
    """Connects to the guest's control port and sends it the run's files
    with this host's wall clock; the open connection, to be closed once
    QEMU has ended."""
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        sock.settimeout(max(1.0, deadline - time.monotonic()))
        sock.connect(path)
        sock.sendall(b"fp-case %d %d\n" % (len(payload), round(time.time())) + payload)
    except OSError as e:
        sock.close()
        raise Error("sending the case to the guest on %s: %s" % (CTL_PORT, e))
    return sock
