"""Reads a capture of the guest's USB bus (vm/run --capture) through tshark,
a reader independent of the writer, into one record per usbmon event."""

import subprocess

from harness import CaseFailed

FIELDS = ["usb.urb_type", "usb.transfer_type", "usb.endpoint_address", "usb.bus_id",
          "usb.device_address", "usb.urb_status", "usb.urb_len", "usb.data_len", "usb.capdata"]
# tshark's warning when it runs as root, which is all it may say.
ROOT_WARNING = 'Running as user "root" and group "root". This could be dangerous.'


class Record:
    def __init__(self, values):
        kind, transfer, ep, bus, dev, status, urb_len, data_len, data = values
        self.kind = kind.strip("'")  # S submit, C completion, E error
        self.transfer = int(transfer, 0)  # 0 iso, 1 interrupt, 2 control, 3 bulk
        self.ep = ep
        self.bus = int(bus)
        self.dev = int(dev)
        self.status = int(status)
        self.urb_len = int(urb_len)
        self.data_len = int(data_len)
        self.data = data.replace(":", "")

    def __repr__(self):
        return "%s %s %d.%d status %d urb %d data %d" % (
            self.kind, self.ep, self.bus, self.dev, self.status, self.urb_len, self.data_len)


def read(path):
    """The records of the capture; CaseFailed if tshark finds it cut short
    or not a USB capture."""
    r = subprocess.run(["tshark", "-r", path, "-T", "fields", "-E", "separator=/t"]
                       + [a for f in FIELDS for a in ("-e", f)],
                       capture_output=True, text=True)
    complaints = [ln for ln in r.stderr.splitlines() if ln.strip() and ln != ROOT_WARNING]
    if r.returncode != 0 or complaints:
        raise CaseFailed("tshark -r %s: status %d\n%s" % (path, r.returncode, r.stderr))
    # Link type 220, usbmon's records with their 64-byte header.
    link = subprocess.run(["capinfos", "-E", "-T", "-r", path], capture_output=True, text=True)
    if link.stdout.split("\t")[-1].strip() != "usb-linux-mmap":
        raise CaseFailed("%s: not a usbmon capture: %s" % (path, link.stdout.strip()))
    return [Record(line.split("\t")) for line in r.stdout.splitlines()]
