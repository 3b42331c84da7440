"""Reads the Linux usbmon records of a pcap file (link types 189 and 220, as
tcpdump and QEMU write them) into transfers: each submit paired with its
completion by URB id. Only what the round-trip checks need: the device's own
bulk transfers with their times, status and data. pcapng is left to libpcap
readers (the emulated device's replay, tshark)."""

import struct

LINKTYPE_USB_LINUX = 189  # 48-byte header
LINKTYPE_USB_LINUX_MMAPPED = 220  # 64-byte header
HEADER = {LINKTYPE_USB_LINUX: 48, LINKTYPE_USB_LINUX_MMAPPED: 64}
TRANSFER_BULK = 3

# id, type ('S'/'C'/'E'), transfer type, endpoint (with the IN bit), device,
# bus, setup flag, data flag, seconds, microseconds, status, URB length,
# captured data length; the rest of the header is not needed here.
_USBMON = "QBBBBHbbqiiII"


class CaptureError(Exception):
    pass


class Transfer:
    def __init__(self, submit):
        self.urb = submit["urb"]
        self.ep = submit["ep"]
        self.device = submit["device"]
        self.bus = submit["bus"]
        self.t_submit = submit["t"]
        self.length = submit["urb_len"]  # asked for (IN) or sent (OUT)
        self.out_data = submit["data"]
        self.t_done = None
        self.status = None
        self.actual = None
        self.in_data = b""

    def complete(self, c):
        self.t_done = c["t"]
        self.status = c["status"]
        self.actual = c["urb_len"]
        self.in_data = c["data"]

    def delay_us(self):
        return None if self.t_done is None else self.t_done - self.t_submit


def records(path):
    with open(path, "rb") as f:
        head = f.read(24)
        if len(head) < 24:
            raise CaptureError("%s: not a pcap file" % path)
        magic = struct.unpack("<I", head[:4])[0]
        order = {0xa1b2c3d4: "<", 0xa1b23c4d: "<", 0xd4c3b2a1: ">", 0x4d3cb2a1: ">"}.get(magic)
        if order is None:
            raise CaptureError("%s: not a pcap file" % path)
        nano = magic in (0xa1b23c4d, 0x4d3cb2a1)
        link = struct.unpack(order + "I", head[20:24])[0] & 0x0FFFFFFF
        if link not in HEADER:
            raise CaptureError("%s: link type %d is not usbmon" % (path, link))
        hsize = HEADER[link]
        while True:
            rec = f.read(16)
            if len(rec) < 16:
                return
            ts_sec, ts_sub, incl, orig = struct.unpack(order + "IIII", rec)
            body = f.read(incl)
            if len(body) < incl or incl < hsize:
                return  # a record cut off by a writer that was killed
            # The usbmon header is in the capturing host's byte order, which
            # the file header's order is too.
            (urb, kind, ttype, ep, dev, bus, _, _, sec, sub, status, urb_len,
             data_len) = struct.unpack_from(order + _USBMON, body)
            yield {"urb": urb, "kind": chr(kind), "ttype": ttype, "ep": ep, "device": dev,
                   "bus": bus, "t": sec * 1000000 + (sub // 1000 if nano else sub),
                   "status": status, "urb_len": urb_len, "data": body[hsize:hsize + data_len],
                   # The record as the file holds it, for writers that copy it.
                   "link": link, "raw": body, "orig_len": orig,
                   "t_file_ns": ts_sec * 1000000000 + (ts_sub if nano else ts_sub * 1000)}


def bulk_transfers(path, bus, device):
    """The bulk transfers of one device in the order the host submitted them."""
    open_urbs, done = {}, []
    for r in records(path):
        if r["ttype"] != TRANSFER_BULK or r["bus"] != bus or r["device"] != device:
            continue
        if r["kind"] == "S":
            t = Transfer(r)
            open_urbs[r["urb"]] = t
            done.append(t)
        elif r["kind"] in ("C", "E") and r["urb"] in open_urbs:
            open_urbs.pop(r["urb"]).complete(r)
    return done


def command_device(path):
    """(bus, device) of the device that got bulk OUT transfers on 0x03: the
    one the tool drove."""
    for r in records(path):
        if r["ttype"] == TRANSFER_BULK and r["kind"] == "S" and r["ep"] == 0x03:
            return r["bus"], r["device"]
    raise CaptureError("%s: no bulk OUT transfer on 0x03" % path)
