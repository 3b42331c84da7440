"""Just enough of QEMU's machine protocol (QMP): commands in turn, events
kept for wait_event."""

import json
import socket
import time

from .proc import Error

# QEMU answers QMP within this, even on a loaded machine.
QMP_S = 30


class Qmp:
    def __init__(self, path, qemu, deadline):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        while True:
            try:
                self.sock.connect(path)
                break
            except (FileNotFoundError, ConnectionRefusedError):
                if qemu.poll() is not None:
                    raise Error("QEMU exited with %d before its QMP socket opened"
                                % qemu.returncode)
                if time.monotonic() > deadline:
                    raise Error("QEMU's QMP socket %s did not open" % path)
                time.sleep(0.05)
        self.buf = b""
        self.events = []
        self.sock.settimeout(QMP_S)
        self._read()  # greeting
        self.command("qmp_capabilities")

    def _read(self):
        while b"\n" not in self.buf:
            try:
                data = self.sock.recv(65536)
            except socket.timeout:
                raise Error("QMP: no answer from QEMU in %d s" % QMP_S)
            except OSError as e:
                raise Error("QMP: %s" % e)
            if not data:
                raise Error("QMP: QEMU closed the connection")
            self.buf += data
        line, self.buf = self.buf.split(b"\n", 1)
        return json.loads(line)

    def command(self, name, **args):
        msg = {"execute": name}
        if args:
            msg["arguments"] = args
        try:
            self.sock.sendall(json.dumps(msg).encode() + b"\n")
        except OSError as e:
            raise Error("QMP %s: %s" % (name, e))
        while True:
            r = self._read()
            if "event" in r:
                self.events.append(r)
            elif "error" in r:
                raise Error("QMP %s: %s" % (name, r["error"].get("desc", r["error"])))
            elif "return" in r:
                return r["return"]

    def wait_event(self, name, limit, **data):
        while True:
            for e in self.events:
                if e["event"] == name and all(e.get("data", {}).get(k) == v
                                              for k, v in data.items()):
                    self.events.remove(e)
                    return e
            if time.monotonic() > limit:
                raise Error("QMP: no %s event %r" % (name, data))
            self.events.append(self._read())

    def close(self):
        self.sock.close()
