"""The command line of a suite: its script holds a table of cases and hands
it to main(), which lists them (--list, for CMake to register one test per
case) or runs the one named on the platform's guest and prints "ok CASE",
or "FAIL CASE: why" with status 1.

  SCRIPT --list
  SCRIPT CASE --tool BIN --out DIR [the platform's options, as in vm/run]"""

import argparse

from harness import Config, configure, outcome, platform_arguments


class Cases(dict):
    """A suite's cases by name, in the order they were added; add is the
    decorator that adds a function under its own name."""

    def add(self, fn):
        self[fn.__name__] = fn
        return fn


def main(cases, doc, needs=("tool", "out"), platform=True, timeout=None, errors=(),
         folders=()):
    """The exit status of listing the cases or running one. needs are the
    options without which no case runs; platform=False takes --out alone,
    for cases that read what a run elsewhere left there; timeout replaces
    the tool's run's in vm/run; errors are exceptions that fail the case as
    CaseFailed does; folders name further options --NAME DIR of the suite's
    own, which the cases find as Config.NAME."""
    ap = argparse.ArgumentParser(description=doc,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("case", nargs="?", choices=sorted(cases))
    ap.add_argument("--list", action="store_true")
    if platform:
        platform_arguments(ap)
    else:
        ap.add_argument("--out")
    for name in folders:
        ap.add_argument("--" + name, metavar="DIR")
    a = ap.parse_args()
    if a.list:
        print("\n".join(cases))
        return 0
    if not a.case or not all(getattr(a, n) for n in needs):
        wanted = ["CASE"] + ["--" + n for n in needs]
        ap.error("%s and %s are needed" % (", ".join(wanted[:-1]), wanted[-1]))
    if platform:
        configure(a)
    else:
        Config.out = a.out
    if timeout is not None:
        Config.timeout = timeout
    for name in folders:
        setattr(Config, name, getattr(a, name))
    return outcome(a.case, cases[a.case], *errors)
