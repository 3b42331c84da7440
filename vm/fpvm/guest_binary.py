"""A program of a Debian package for the guests (tcpdump, usbredirect):
the package for the guest's architecture with the library packages of its
dependencies that this host lacks, fetched with apt-get download and
unpacked, never installed on this host, then the binary with every library
it loads built once into a folder of the work folder, which a run overlays
onto the guest's root."""

import os

from . import debs, extra_root, platforms, stamps
from .proc import Error


class PackagedBinary:
    def __init__(self, package, guest_path, packaged_paths):
        self.package = package
        self.guest_path = guest_path  # where the guest has it
        self.packaged_paths = packaged_paths  # where the package may keep it

    def _cache(self, workdir, arch):
        return os.path.join(workdir, self.package if arch == platforms.DEFAULT_ARCH
                            else "%s-%s" % (self.package, arch))

    def _find(self, root):
        for rel in self.packaged_paths:
            if os.path.isfile(os.path.join(root, rel)):
                return os.path.join(root, rel)
        raise Error("no %s in %s" % (self.package, root))

    def locked(self, workdir, arch):
        """The lock of the package's folder in the work folder, held (until
        it is closed) by whoever fetches into it or builds from it."""
        cache = self._cache(workdir, arch)
        os.makedirs(cache, exist_ok=True)
        return stamps.lock(os.path.join(cache, ".lock"))

    def fetch(self, workdir, arch):
        """The package for arch fetched and unpacked (under locked()): the
        packages and their versions, the binary in its unpacked root, and
        the roots of the library packages this host lacks."""
        cache = self._cache(workdir, arch)
        packages, roots = debs.fetch_with_libs(debs.Apt(), self.package, arch, cache)
        lib_roots = [roots[p] for p in sorted(roots) if p != self.package]
        return packages, self._find(roots[self.package]), lib_roots

    def prepare(self, workdir, arch):
        """Makes (or checks) the folder for the guests of arch; vm/setup
        calls it, so that a run never waits for apt. The packages, their
        versions."""
        with self.locked(workdir, arch):
            packages, binary, lib_roots = self.fetch(workdir, arch)
            cache = self._cache(workdir, arch)
            out = os.path.join(cache, "root")
            stamp = os.path.join(cache, "root.stamp")
            built = stamps.read(stamp)
            if built != packages or not os.path.isdir(out):
                with extra_root.Builder(out) as b:
                    b.binary(self.guest_path, binary, arch, lib_roots)
                stamps.write(stamp, packages)
        return packages

    def guest_root(self, workdir, arch):
        """The folder to overlay, and an open lock file that keeps it in
        place (held shared) until the caller closes it."""
        cache = self._cache(workdir, arch)
        out = os.path.join(cache, "root")
        if not os.path.isdir(out):
            raise Error("%s missing: run vm/setup --arch %s first" % (out, arch))
        return out, stamps.lock(os.path.join(cache, ".lock"), shared=True)
