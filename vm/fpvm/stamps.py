"""Stamps and locks of the work folder: a stamp is a JSON file that says
what a prepared thing was made from, written whole or not at all; a lock
is a file held with flock while a thing is made (exclusive) or used
(shared), so that parallel runs and set-ups take turns."""

import fcntl
import hashlib
import json
import os


def read(path):
    """The stamp's content, or None if there is none or it is unreadable
    (a stamp that cannot be read says nothing was made)."""
    try:
        with open(path) as f:
            return json.load(f)
    except (OSError, ValueError):
        return None


def write(path, value):
    tmp = "%s.tmp.%d" % (path, os.getpid())
    with open(tmp, "w") as f:
        json.dump(value, f, sort_keys=True)
    os.replace(tmp, path)


def lock(path, shared=False):
    """The open lock file, held until it is closed."""
    f = open(path, "a")
    fcntl.flock(f, fcntl.LOCK_SH if shared else fcntl.LOCK_EX)
    return f


def file_hash(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


def file_id(path):
    """What tells cheaply whether a file changed since it was hashed."""
    st = os.stat(path)
    return [st.st_size, st.st_mtime_ns, st.st_ino]
