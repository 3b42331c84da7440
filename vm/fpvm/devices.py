"""What vm/run plugs in: an emulated device that plays a scenario
(--device FILE) or a recording (--replay FILE), each an emu-device on a
Unix socket of its own, or a usbredir peer on TCP (--device tcp:HOST:PORT),
such as Debian's usbredirect on the machine that has a real device."""

import argparse
import os
import re

from . import qemu

# A host name, an IPv4 address or a bracketed IPv6 address: nothing that
# could end QEMU's option or start another.
_HOST = re.compile(r"[A-Za-z0-9](?:[A-Za-z0-9.-]{0,252}[A-Za-z0-9])?|\[[0-9A-Fa-f:.]+\]")


class Device:
    def __init__(self, kind, path=None, host=None, port=None):
        self.kind = kind  # "scenario", "replay" or "tcp"
        self.path = path
        self.host = host
        self.port = port

    @property
    def emulated(self):
        return self.kind != "tcp"

    def emu_source(self):
        """emu-device's options for what it plays."""
        return ["--%s" % self.kind, self.path]

    def chardev(self, cid, sock=None):
        """QEMU's chardev of the device's usb-redir. reconnect: QEMU
        retries the peer every second, so the start order does not matter,
        and a peer that accepted and closed (slirp's port forward with
        nothing listening behind it yet) is tried again."""
        if self.kind == "tcp":
            return "socket,id=%s,host=%s,port=%d,reconnect=1" % (cid, self.host.strip("[]"),
                                                                 self.port)
        return qemu.usbredir_unix(cid, sock)

    def chardev_backend(self, sock=None):
        """The same chardev as QMP's chardev-add takes it, for a device
        plugged into a running guest."""
        if self.kind == "tcp":
            addr = {"type": "inet", "data": {"host": self.host.strip("[]"),
                                             "port": str(self.port)}}
            return {"type": "socket", "data": {"addr": addr, "server": False, "reconnect": 1}}
        return {"type": "socket",
                "data": {"addr": {"type": "unix", "data": {"path": sock}}, "server": False}}


def parse(kind, text):
    """A Device from --device TEXT or --replay TEXT; ValueError with the
    reason if TEXT is not one."""
    if kind == "replay":
        return Device("replay", path=os.path.abspath(text))
    if not text.startswith("tcp:"):
        return Device("scenario", path=os.path.abspath(text))
    host, sep, port = text[4:].rpartition(":")
    if not sep or not _HOST.fullmatch(host):
        raise ValueError("--device %s: want tcp:HOST:PORT with a host name or address" % text)
    if not re.fullmatch(r"[0-9]{1,5}", port) or not 0 < int(port) < 65536:
        raise ValueError("--device %s: bad port %s" % (text, port))
    return Device("tcp", host=host, port=int(port))


class AddDevice(argparse.Action):
    """--device and --replay add to one list: device i is the i-th given.
    const is parse()'s kind."""

    def __call__(self, parser, namespace, value, option):
        try:
            d = parse(self.const, value)
        except ValueError as e:
            parser.error(str(e))
        namespace.devices = (namespace.devices or []) + [d]
