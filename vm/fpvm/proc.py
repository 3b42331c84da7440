"""How a command fails and how it runs other programs: one error type that
the command's entry point turns into "PROG: message" and exit status 1,
programs run to their end, and children that never outlive the harness."""

import ctypes
import signal
import subprocess
import sys

# The command's name in its messages, set by main().
PROG = "vm"


class Error(Exception):
    pass


def warn(msg):
    print("%s: %s" % (PROG, msg), file=sys.stderr)


def say(msg):
    print("%s: %s" % (PROG, msg), flush=True)


def run(cmd, **kw):
    """stdout of cmd, which must succeed."""
    r = subprocess.run(cmd, stdin=subprocess.DEVNULL, capture_output=True, text=True, **kw)
    if r.returncode != 0:
        raise Error("%s failed (%d):\n%s" % (" ".join(cmd), r.returncode,
                                             (r.stdout + r.stderr).strip()[-4000:]))
    return r.stdout


_libc = ctypes.CDLL(None, use_errno=True)


def _die_with_parent():
    # Should the harness itself be killed (a test runner's own timeout), its
    # children go too.
    _libc.prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG


def spawn(cmd, stdout, stderr):
    return subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=stdout, stderr=stderr,
                            preexec_fn=_die_with_parent)


def kill(p):
    if p.poll() is None:
        p.kill()
        p.wait()


def tail(path, n=15):
    try:
        with open(path, errors="replace") as f:
            return "".join(f.readlines()[-n:])
    except OSError:
        return ""


def raise_on_signals():
    """SIGTERM, SIGINT and SIGHUP end the command through its clean-up
    paths, as an Error."""
    def on_signal(signum, _):
        raise Error("stopped by signal %d" % signum)

    for s in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(s, on_signal)


def main(prog, fn, also=()):
    """Runs fn() as command prog: an Error (or one of also) ends it with
    its message on stderr and status 1."""
    global PROG
    PROG = prog
    try:
        fn()
    except (Error,) + tuple(also) as e:
        sys.exit("%s: %s" % (prog, e))
