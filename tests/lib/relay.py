"""A usbredir peer on TCP for vm/run --device tcp:HOST:PORT, standing in for
usbredirect on a bench machine: an emu-device behind a relay on loopback.
The relay accepts and drops the first connection, as QEMU's user network
does when nothing listens behind its port forward yet, so that a QEMU that
did not reconnect would wait for the device for ever."""

import os
import socket
import subprocess
import tempfile
import threading
import time

from harness import CaseFailed


def _pipe(src, dst):
    try:
        while True:
            data = src.recv(65536)
            if not data:
                break
            dst.sendall(data)
    except OSError:
        pass
    try:
        dst.shutdown(socket.SHUT_WR)
    except OSError:
        pass


class Relay:
    def __init__(self, emu, scenario, log, serial):
        self.tmp = tempfile.TemporaryDirectory(prefix="fp-relay-")
        sock = os.path.join(self.tmp.name, "dev.sock")
        self.emu = subprocess.Popen([emu, "--socket", sock, "--scenario", scenario,
                                     "--log", log, "--serial", serial],
                                    stdin=subprocess.DEVNULL, stderr=subprocess.PIPE)
        limit = time.monotonic() + 10
        while not os.path.exists(sock):
            if self.emu.poll() is not None or time.monotonic() > limit:
                self.emu.kill()
                raise CaseFailed("emu-device did not listen: %s"
                                   % self.emu.communicate()[1].decode(errors="replace"))
            time.sleep(0.01)
        self.sock = sock
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.dropped = 0
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        first, _ = self.listener.accept()
        first.close()
        self.dropped = 1
        peer, _ = self.listener.accept()
        dev = socket.socket(socket.AF_UNIX)
        dev.connect(self.sock)
        back = threading.Thread(target=_pipe, args=(dev, peer), daemon=True)
        back.start()
        _pipe(peer, dev)
        back.join()
        peer.close()
        dev.close()

    def close(self):
        """emu-device's exit status once QEMU has gone and the relay with it."""
        self.listener.close()
        try:
            status = self.emu.wait(10)
        except subprocess.TimeoutExpired:
            self.emu.kill()
            status = self.emu.wait()
        self.tmp.cleanup()
        return status
