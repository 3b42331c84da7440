#!/usr/bin/env python3
"""Cases on the booted Debian guest: the installed package's udev rule
gives the user logged in at the seat (and nobody else outside plugdev) the
device, through the ACL systemd-logind sets for the uaccess tag. They read
what one boot of vm/system-run brought back (its OUTDIR); the guest's side
is vm/guest/system-check.

  system_cases.py --list
  system_cases.py CASE --out DIR"""

import os
import re
import sys

from harness import NORMAL_STDOUT, CaseFailed, Config, Device, check, check_equal, full_run_traffic
from suite import Cases, main

SEAT_USER = "fpdesk"
OTHER_USER = "fpother"

# vm/guest/system-check's report of a node: when, serial, node, mode, owner,
# group, udev tags, ACL entries.
NODE_LINE = re.compile(r"^\[[0-9.]+\] node (\S+) (EMU\d) (\S+) ([0-7]+) (\S+):(\S+) "
                       r"tags=(\S*) acl=(\S*)$", re.M)
SESSIONS_LINE = re.compile(r"^\[[0-9.]+\] sessions (\S+): (.*)$", re.M)
USERS_LINE = re.compile(r"^\[[0-9.]+\] users: (.*)$", re.M)

CASES = Cases()
case = CASES.add


class Boot:
    """The results of one boot: each step's run, the check's log, the wire
    logs of the device present at boot (0) and the one plugged in later (1)."""

    def __init__(self, out):
        self.out = out
        self.log = self._text("check.log")
        self.statuses = {}
        for line in self._text("status").splitlines():
            words = line.split()
            if len(words) == 3 and words[0] == "step":
                self.statuses[words[1]] = int(words[2])
        self.nodes = {(m[0], m[1]): m[2:] for m in NODE_LINE.findall(self.log)}
        self.sessions = dict(SESSIONS_LINE.findall(self.log))

    def _text(self, name):
        try:
            with open(os.path.join(self.out, name), "rb") as f:
                return f.read().decode("utf-8", "replace")
        except OSError as e:
            raise CaseFailed("no results of the boot: %s (did system.boot run?)" % e)

    def device(self, index):
        return Device(os.path.join(self.out, "dev%d.log" % index))

    def expect(self, step, stdout, status):
        check(step in self.statuses, "the check did not run step %s" % step, self.log)
        check_equal(self._text(step + ".stderr"), "", "stderr of " + step)
        check_equal(self._text(step + ".stdout"), stdout, "stdout of " + step)
        check_equal(self.statuses[step], status, "exit status of " + step)

    def node(self, when, serial):
        """(node, mode, owner, group, tags, ACL entries) as the check saw it."""
        check((when, serial) in self.nodes, "no report of %s's node at %s" % (serial, when),
              self.log)
        node, mode, owner, group, tags, acl = self.nodes[when, serial]
        return node, mode, owner, group, tags.strip(":").split(":"), acl.split(",")

    def check_rule(self, when, serial):
        """The rule's mode and group, and both tags (uaccess from the rule,
        seat from 71-seat.rules, which logind goes by)."""
        node, mode, owner, group, tags, _ = self.node(when, serial)
        check_equal((mode, owner, group), ("660", "root", "plugdev"),
                    "%s's node %s at %s" % (serial, node, when))
        check("uaccess" in tags and "seat" in tags,
              "%s at %s: tags %s, want uaccess and seat" % (serial, when, ":".join(tags)))

    def acl_users(self, when, serial):
        return [e.split(":")[1] for e in self.node(when, serial)[5]
                if e.startswith("user:") and e.split(":")[1]]

    def check_outside_plugdev(self):
        m = USERS_LINE.search(self.log)
        check(m, "the check did not report the users", self.log)
        for user in (SEAT_USER, OTHER_USER):
            ids = [u for u in m.group(1).split("; ") if "(%s)" % user in u.split()[0]]
            check(ids and "plugdev" not in ids[0], "%s: %s" % (user, m.group(1)))

    def check_seated(self, when):
        line = self.sessions.get(when)
        check(line is not None, "no sessions reported at " + when, self.log)
        check(re.search(r"\b%s seat0 tty1\b" % SEAT_USER, line),
              "%s has no session on seat0 tty1 at %s: %r" % (SEAT_USER, when, line))

    def check_no_session(self, when):
        line = self.sessions.get(when)
        check(line is not None, "no sessions reported at " + when, self.log)
        check(SEAT_USER not in line, "%s still has a session at %s: %r" % (SEAT_USER, when, line))


@case
def seat_user():
    """fpdesk, not in plugdev, gets the device while logged in on tty1 and
    only then: not before the login, not after the logout. The ACL says it
    was the session's doing."""
    b = Boot(Config.out)
    b.expect("before_login", "no device\n", 1)
    b.expect("seated", NORMAL_STDOUT, 0)
    b.expect("after_logout", "no device\n", 1)
    # One whole run on EMU0, the seated one: before the login nothing got in.
    dev = b.device(0)
    check_equal(dev.traffic(), full_run_traffic(), "requests on EMU0")
    check_equal(dev.configurations(), [1, 2, 1], "configurations selected on EMU0")

    b.check_outside_plugdev()
    b.check_rule("boot", "EMU0")
    b.check_no_session("boot")
    check_equal(b.acl_users("boot", "EMU0"), [], "named users in EMU0's ACL before the login")
    b.check_seated("login")
    b.check_rule("login", "EMU0")
    check_equal(b.acl_users("login", "EMU0"), [SEAT_USER], "named users in EMU0's ACL")
    b.check_no_session("logout")
    check_equal(b.acl_users("logout", "EMU1"), [], "named users in EMU1's ACL after the logout")


@case
def no_session():
    """fpother, not in plugdev and with no session (runuser from a root
    unit, a service with systemd-run --uid), does not get the device while
    fpdesk is logged in and has it."""
    b = Boot(Config.out)
    b.expect("runuser_other", "no device\n", 1)
    b.expect("service_other", "no device\n", 1)
    check_equal(b.device(0).traffic(), full_run_traffic(), "requests on EMU0")
    b.check_outside_plugdev()
    b.check_seated("login")
    check_equal(b.acl_users("login", "EMU0"), [SEAT_USER], "named users in EMU0's ACL")


@case
def hotplug():
    """A device plugged in after boot, into the running session, gets the
    same rights as the one present at boot."""
    b = Boot(Config.out)
    b.expect("hotplug_seated", NORMAL_STDOUT, 0)
    dev = b.device(1)
    check_equal(dev.traffic(), full_run_traffic(), "requests on EMU1")
    check_equal(dev.configurations(), [1, 2, 1], "configurations selected on EMU1")
    b.check_rule("hotplug", "EMU1")
    check_equal(b.acl_users("hotplug", "EMU1"), [SEAT_USER], "named users in EMU1's ACL")


if __name__ == "__main__":
    sys.exit(main(CASES, __doc__, needs=("out",), platform=False))
