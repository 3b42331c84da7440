"""The results folder of a run: stale results of an earlier run are
removed before a new one writes there."""

import glob
import os


def clean(out, names, patterns=()):
    """Creates out, and removes the files names and those matching the
    glob patterns in it."""
    os.makedirs(out, exist_ok=True)
    paths = [os.path.join(out, n) for n in names]
    for p in patterns:
        paths += glob.glob(os.path.join(out, p))
    for path in paths:
        try:
            os.remove(path)
        except FileNotFoundError:
            pass
