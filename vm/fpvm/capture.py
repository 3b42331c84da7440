"""What vm/run --capture puts into the guest: Debian's tcpdump for the
guest's architecture with the libraries it loads, overlaid onto the
guest's root."""

from .guest_binary import PackagedBinary

TCPDUMP = PackagedBinary("tcpdump", "/usr/bin/tcpdump", ("usr/bin/tcpdump", "usr/sbin/tcpdump"))
PACKAGE = TCPDUMP.package
# The name of the guest's port that brings the capture out.
PORT = "fp.capture"
# The modules init loads for a capture (platforms.ON_DEMAND_MODULES).
MODULES = "capture"

prepare = TCPDUMP.prepare
guest_root = TCPDUMP.guest_root
