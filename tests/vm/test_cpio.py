"""The initramfs writer, read back by GNU cpio, an independent reader of the
same format: a misaligned entry or a missing parent folder leaves the
guest's kernel with a broken root (it stops unpacking silently)."""

import io
import os
import subprocess
import tempfile
import unittest

from fpvm.cpio import Cpio


def archive(fill):
    f = io.BytesIO()
    c = Cpio(f)
    fill(c)
    c.close()
    return f.getvalue()


def listing(data):
    """(mode string, name) of each entry, as `cpio -itv` gives them."""
    r = subprocess.run(["cpio", "-itv", "--quiet"], input=data, capture_output=True, check=True)
    return [(line.split()[0], line.split()[-1] if "->" not in line else line.split()[-3])
            for line in r.stdout.decode().splitlines()]


@unittest.skipUnless(subprocess.run(["sh", "-c", "command -v cpio"],
                                    capture_output=True).returncode == 0, "no cpio")
class CpioWriter(unittest.TestCase):
    def test_contents_survive_every_padding(self):
        # Names and data of every length modulo 4 around the 110-byte header.
        files = {"/fp/%s" % ("n" * k): bytes(range(k)) * 3 for k in range(1, 9)}

        def fill(c):
            for path, data in files.items():
                c.file(path, data, 0o640)
            c.file("/empty", b"")

        data = archive(fill)
        self.assertEqual(len(data) % 4, 0)
        with tempfile.TemporaryDirectory() as d:
            subprocess.run(["cpio", "-id", "--quiet", "--no-absolute-filenames"], input=data,
                           cwd=d, check=True)
            for path, content in files.items():
                with open(os.path.join(d, path.lstrip("/")), "rb") as f:
                    self.assertEqual(f.read(), content, path)
                self.assertEqual(os.stat(os.path.join(d, path.lstrip("/"))).st_mode & 0o777,
                                 0o640)
            self.assertEqual(os.path.getsize(os.path.join(d, "empty")), 0)

    def test_parents_come_first_and_once(self):
        def fill(c):
            c.file("/a/b/c/file", b"x")
            c.symlink("/a/b/link", "c/file")
            c.chardev("/dev/console", 5, 1)
            c.mkdir("/a/b")

        entries = listing(archive(fill))
        names = [n for _, n in entries]
        self.assertEqual(names, ["a", "a/b", "a/b/c", "a/b/c/file", "a/b/link", "dev",
                                 "dev/console"])
        kinds = dict((n, m[0]) for m, n in entries)
        self.assertEqual([kinds[n] for n in names], ["d", "d", "d", "-", "l", "d", "c"])

    def test_tree_overlays_a_folder(self):
        with tempfile.TemporaryDirectory() as d:
            os.makedirs(os.path.join(d, "usr", "lib"))
            with open(os.path.join(d, "usr", "lib", "x.so"), "wb") as f:
                f.write(b"lib")
            os.symlink("x.so", os.path.join(d, "usr", "lib", "x.so.1"))
            names = [n for _, n in listing(archive(lambda c: c.tree(d)))]
        self.assertEqual(names, ["usr", "usr/lib", "usr/lib/x.so", "usr/lib/x.so.1"])


if __name__ == "__main__":
    unittest.main()
