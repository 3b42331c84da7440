"""Debian packages for the guests, never installed on this host: which
version apt would take (and, for a package of ours, which of its library
packages this host lacks), downloaded with apt-get download and unpacked
with dpkg-deb -x. apt runs on this host's lists or, for another Debian
release, on lists of its own in the work folder; the host's sources are
never changed."""

import fcntl
import glob
import json
import os
import re
import shutil
import subprocess
import tempfile
import time

from . import paths, platforms
from .proc import Error, run, warn

# A release other than this host's is read from the archive through apt
# lists of its own, refreshed when older than this.
FOREIGN_LISTS_MAX_AGE_S = 24 * 3600
# Bump when the layout of a cache of fetch_with_libs changes.
CACHE_FORMAT = 1


def host_codename():
    """This host's release (VERSION_CODENAME), or None."""
    with open("/etc/os-release") as f:
        m = re.search(r"^VERSION_CODENAME=\"?([a-z]+)", f.read(), re.M)
    return m.group(1) if m else None


def host_source(suite):
    """(URI, Signed-By or None) of this host's apt entry for suite's main
    component, in one-line or deb822 form; None if it has none."""
    for path in ["/etc/apt/sources.list"] + sorted(glob.glob("/etc/apt/sources.list.d/*")):
        try:
            with open(path) as f:
                text = f.read()
        except OSError:
            continue
        if path.endswith(".sources"):
            for stanza in re.split(r"\n\s*\n", text):
                fields = {}
                for line in stanza.splitlines():
                    if line.startswith("#") or ":" not in line or line[0].isspace():
                        continue
                    k, v = line.split(":", 1)
                    fields[k.strip().lower()] = v.split()
                if (fields.get("enabled", ["yes"]) != ["no"] and "deb" in fields.get("types", [])
                        and suite in fields.get("suites", [])
                        and "main" in fields.get("components", []) and fields.get("uris")):
                    return fields["uris"][0], (fields.get("signed-by") or [None])[0]
        elif path.endswith(".list"):
            for line in text.splitlines():
                line = line.split("#", 1)[0]
                opts = re.search(r"\[([^]]*)\]", line)
                words = re.sub(r"\[[^]]*\]", "", line).split()
                if len(words) >= 4 and words[0] == "deb" and words[2] == suite \
                        and "main" in words[3:]:
                    kv = dict(o.split("=", 1) for o in (opts.group(1) if opts else "").split()
                              if "=" in o)
                    return words[1], kv.get("signed-by")
    return None


def qualified(name, arch):
    """A package name as apt and dpkg take it: a foreign architecture's is
    name:arch."""
    return name if arch == platforms.host_arch() else "%s:%s" % (name, arch)


def deb_prefix(pkg, version, arch=""):
    """How apt-get download names the package's file, up to the
    architecture unless given (an epoch's ':' becomes %3a)."""
    return "%s_%s_%s" % (pkg, version.replace(":", "%3a"), arch)


class Apt:
    """apt-cache and apt-get on this host's lists, or for another Debian
    release (Apt(workdir, suite)) on lists of its own under workdir/apt."""

    def __init__(self, workdir=None, suite=None):
        self.opts = []
        if suite is None or suite == platforms.KERNELS[platforms.DEFAULT_KERNEL]:
            return
        private = os.path.join(workdir, "apt", suite)
        lists = os.path.join(private, "lists")
        cache = os.path.join(private, "cache")
        os.makedirs(os.path.join(lists, "partial"), exist_ok=True)
        os.makedirs(os.path.join(cache, "archives", "partial"), exist_ok=True)
        self.opts = ["-o", "Dir::Etc::SourceList=" + os.path.join(private, "sources.list"),
                     "-o", "Dir::Etc::SourceParts=/dev/null",
                     "-o", "Dir::Etc::Preferences=/dev/null",
                     "-o", "Dir::Etc::PreferencesParts=/dev/null",
                     "-o", "Dir::State::Lists=" + lists, "-o", "Dir::Cache=" + cache,
                     "-o", "Acquire::Languages=none", "-o", "APT::Sandbox::User=root"]
        codename = host_codename() or "bookworm"
        source = host_source(codename)
        if source is None:
            raise Error("found no entry for %s in this host's apt sources" % codename)
        uri, signed_by = source
        key = " signed-by=" + signed_by if signed_by else ""
        entry = "deb [arch=%s%s] %s %s main\n" % (",".join(sorted(platforms.ARCHES)), key,
                                                  uri, suite)
        # Parallel set-ups of guests with this kernel share the lists.
        with open(os.path.join(private, ".lock"), "w") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX)
            with open(os.path.join(private, "sources.list"), "w") as f:
                f.write(entry)
            fresh = [os.path.getmtime(p) for p in glob.glob(os.path.join(lists, "*_Packages*"))]
            if not fresh or time.time() - min(fresh) > FOREIGN_LISTS_MAX_AGE_S:
                r = subprocess.run(["apt-get", "-q"] + self.opts + ["update"],
                                   capture_output=True, text=True)
                if r.returncode != 0:
                    warn("apt-get update for %s failed%s:\n%s" % (
                        suite, ", keeping the lists there are" if fresh else "",
                        r.stderr.strip()))

    def cache(self, *args):
        return subprocess.run(["apt-cache"] + self.opts + list(args),
                              capture_output=True, text=True)

    def download(self, spec, cwd):
        run(["apt-get", "download", "-q", "-o", "APT::Sandbox::User=root"] + self.opts + [spec],
            cwd=cwd)

    def depends_on(self, meta):
        """The first package meta depends on, or None when apt's lists know
        nothing about it (no apt-get update yet)."""
        r = self.cache("depends", meta)
        for line in r.stdout.splitlines():
            word = line.strip().lstrip("|")
            if word.startswith("Depends:"):
                name = word.split(None, 1)[1].split(":")[0]
                if not name.startswith("<"):
                    return name
        return None

    def version(self, spec):
        """The version apt would take, or None."""
        r = self.cache("show", "--no-all-versions", spec)
        m = re.search(r"^Version: (\S+)", r.stdout, re.M)
        return m.group(1) if r.returncode == 0 and m else None

    def candidates(self, pkgs, arch):
        """{package: (version, [dependency names])} of the versions apt
        would take; packages apt's lists know nothing about are left out.
        Of alternatives the first counts; versions and architectures are
        dropped. One apt-cache call for all: each costs over a second with
        three architectures' lists."""
        r = self.cache("show", "--no-all-versions", *[qualified(p, arch) for p in pkgs])
        found = {}
        for stanza in r.stdout.split("\n\n"):
            name, version, deps = None, None, []
            for line in stanza.splitlines():
                key, _, value = line.partition(":")
                if key == "Package":
                    name = value.strip()
                elif key == "Version":
                    version = value.strip()
                elif key in ("Depends", "Pre-Depends"):
                    for d in value.split(","):
                        deps.append(d.split("|")[0].split("(")[0].strip().split(":")[0])
            if name in pkgs and version:
                found[name] = (version, deps)
        return found


def not_installed_here(pkgs, arch):
    r = subprocess.run(["dpkg-query", "-W", "-f=${Package} ${db:Status-Status}\n"]
                       + [qualified(p, arch) for p in pkgs], capture_output=True, text=True)
    installed = {line.split()[0] for line in r.stdout.splitlines()
                 if line.split()[1:] == ["installed"]}
    return [p for p in pkgs if p not in installed]


def with_missing_libs(apt, top, arch):
    """{package: version}: top, and every library package in its
    dependencies that this host has not installed for arch (with their
    own), or None when apt knows nothing of top. Other dependencies
    (adduser and the like) play no part in a guest."""
    want = {}
    todo = [top]
    while todo:
        found = apt.candidates(todo, arch)
        if top in todo and top not in found:
            return None
        for pkg in todo:
            if pkg not in found:
                raise Error("apt-cache knows no version of %s, a dependency of %s" % (pkg, top))
            want[pkg] = found[pkg][0]
        deps = sorted({d for v in found.values() for d in v[1]
                       if d.startswith("lib") and d not in want})
        todo = not_installed_here(deps, arch) if deps else []
    return want


def download(apt, spec, prefix, dl):
    """The .deb of package spec (as apt names it) in dl, under a name that
    starts with prefix: downloaded unless it is there. dl is in the cache
    folder, shared by work folders and clones: one download at a time, each
    into a folder of its own first, so that an interrupted download never
    passes for a complete .deb."""
    os.makedirs(dl, exist_ok=True)
    with open(os.path.join(dl, ".lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        debs = glob.glob(os.path.join(dl, prefix + "*.deb"))
        if debs:
            return debs[0]
        # What a download killed earlier left.
        for old in glob.glob(os.path.join(dl, ".partial-*")):
            shutil.rmtree(old, ignore_errors=True)
        part = tempfile.mkdtemp(prefix=".partial-", dir=dl)
        try:
            apt.download(spec, part)
            got = glob.glob(os.path.join(part, prefix + "*.deb"))
            if len(got) != 1:
                raise Error("apt-get download %s left no .deb in %s" % (spec, part))
            deb = os.path.join(dl, os.path.basename(got[0]))
            os.rename(got[0], deb)
        finally:
            shutil.rmtree(part, ignore_errors=True)
        return deb


def fetch(apt, spec, prefix, dl, root):
    """Unpacks package spec (as apt names it) into root unless it is there;
    its .deb is kept in dl (download)."""
    if os.path.isdir(root):
        return root
    deb = download(apt, spec, prefix, dl)
    # Unpacked under a temporary name so that an interrupted run is redone.
    tmp = root + ".tmp"
    shutil.rmtree(tmp, ignore_errors=True)
    os.makedirs(os.path.dirname(tmp), exist_ok=True)
    run(["dpkg-deb", "-x", deb, tmp])
    os.rename(tmp, root)
    return root


def prune(unpacked, keep_roots, dl, keep_prefixes, family=""):
    """Removes what earlier set-ups left: the folders in unpacked other
    than keep_roots, and the .debs in dl whose names start with family but
    with none of keep_prefixes."""
    if unpacked is not None:
        for old in glob.glob(os.path.join(unpacked, "*")):
            if old not in keep_roots:
                shutil.rmtree(old, ignore_errors=True)
    os.makedirs(dl, exist_ok=True)
    with open(os.path.join(dl, ".lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        for old in glob.glob(os.path.join(dl, family + "*.deb")):
            if not os.path.basename(old).startswith(tuple(keep_prefixes)):
                os.remove(old)


def fetch_with_libs(apt, top, arch, cache):
    """{package: unpacked folder} of top and the library packages this host
    lacks for it (with_missing_libs), unpacked in cache (pkgs/) with a
    stamp, their .debs in the cache folder under cache's name
    (paths.download_dir); the ones of earlier versions are removed. Without apt lists, what
    cache has is kept, with a note."""
    stamp_path = os.path.join(cache, "stamp")
    try:
        with open(stamp_path) as f:
            old = json.load(f)
    except (OSError, ValueError):
        old = None
    packages = None
    if old is not None and old.get("format") == CACHE_FORMAT:
        # What the cache holds is current when apt would still take the
        # same versions: one apt-cache call in place of a walk through the
        # dependencies, level by level.
        have = apt.candidates(sorted(old["packages"]), arch)
        if {p: v[0] for p, v in have.items()} == old["packages"]:
            packages = old["packages"]
    if packages is None:
        packages = with_missing_libs(apt, top, arch)
    if packages is None:
        if old is None or old.get("format") != CACHE_FORMAT:
            raise Error("apt-cache does not know %s: run apt-get update first" % top)
        packages = old["packages"]
        warn("apt lists unavailable, keeping " + " ".join(
            "%s=%s" % pv for pv in sorted(packages.items())))
    pkgs_dir = os.path.join(cache, "pkgs")
    dl = paths.download_dir(os.path.basename(os.path.normpath(cache)))
    roots = {p: fetch(apt, "%s=%s" % (qualified(p, arch), v), deb_prefix(p, v), dl,
                      os.path.join(pkgs_dir, "%s_%s" % (p, v))) for p, v in packages.items()}
    prune(pkgs_dir, set(roots.values()), dl, [deb_prefix(p, v) for p, v in packages.items()])
    with open(stamp_path + ".tmp", "w") as f:
        json.dump({"format": CACHE_FORMAT, "packages": packages}, f)
    os.replace(stamp_path + ".tmp", stamp_path)
    return packages, roots
