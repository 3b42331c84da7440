"""vm/run --device tcp:HOST:PORT: what reaches QEMU's chardev option, where
a comma in the host would end the option and start another."""

import os
import unittest

from fpvm import devices


class TcpDevice(unittest.TestCase):
    def test_taken(self):
        cases = [
            ("tcp:localhost:4000", "host=localhost,port=4000,"),
            ("tcp:127.0.0.1:1", "host=127.0.0.1,port=1,"),
            ("tcp:bench-7.lab.example:65535", "host=bench-7.lab.example,port=65535,"),
            ("tcp:[::1]:4000", "host=::1,port=4000,"),
        ]
        for text, want in cases:
            with self.subTest(text=text):
                d = devices.parse("scenario", text)
                self.assertFalse(d.emulated)
                self.assertEqual(d.chardev("ur3"),
                                 "socket,id=ur3,%sreconnect=1" % want)

    def test_refused(self):
        for text in ("tcp:a,b:1", "tcp:host:4000,server=on", "tcp:host", "tcp::5",
                     "tcp:host:0", "tcp:host:65536", "tcp:host:-1", "tcp:host:4k",
                     "tcp:-host:1", "tcp:ho st:1", "tcp:[::1,x]:1"):
            with self.subTest(text=text):
                with self.assertRaises(ValueError):
                    devices.parse("scenario", text)

    def test_files(self):
        # Anything but tcp: is a file, made absolute before the run changes
        # folders; a recording is always a file.
        self.assertEqual(devices.parse("scenario", "a.scn").emu_source(),
                         ["--scenario", os.path.abspath("a.scn")])
        self.assertEqual(devices.parse("replay", "tcp:x:1").emu_source(),
                         ["--replay", os.path.abspath("tcp:x:1")])


if __name__ == "__main__":
    unittest.main()
