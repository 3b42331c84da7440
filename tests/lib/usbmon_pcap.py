"""Writes capture files of Linux usbmon records, in the little-endian layout
of an amd64 capture: link type 220 (LINKTYPE_USB_LINUX_MMAPPED, a 64-byte
usbmon header before the data) as tcpdump on usbmonN and QEMU's usb-redir
pcap= write them, or 189 (LINKTYPE_USB_LINUX, the older 48-byte header).

The records (usbmon_record) go into classic pcap (Pcap, microsecond or
nanosecond timestamps) or pcapng (Pcapng, any number of interfaces, each
with its link type and timestamp resolution), plain or through gzip as
Wireshark saves them. Writer is one usbmon capture as tcpdump writes it."""

import gzip
import struct

LINKTYPE_ETHERNET = 1
LINKTYPE_USB_LINUX = 189
LINKTYPE_USB_LINUX_MMAPPED = 220
XFER_ISO = 0
XFER_INTERRUPT = 1
XFER_CONTROL = 2
XFER_BULK = 3
# usbmon's flags: 0 means "present"; otherwise a character saying why not.
FLAG_PRESENT = 0
NO_SETUP = ord("-")
NO_DATA_IN = ord("<")
NO_DATA_OUT = ord(">")
# What usbmon puts in a submit's status (QEMU's writer puts 0).
EINPROGRESS = -115
SNAPLEN = 262144
# if_tsresol: the high bit says a power of two, otherwise of ten.
TSRESOL_US = 6
TSRESOL_NS = 9


def usbmon_record(urb, kind, xfer, ep, dev, bus, t_us, urb_len, data=b"", status=0,
                  setup=None, header_len=64, qemu=False, interval=0, iso=None):
    """One usbmon event as the capture holds it: (record bytes, length on the
    wire). kind "S" (submit) or "C" (completion); urb_len is the URB's
    length (the request on a submit, the actual length on a completion);
    data is what the event carries; iso, on an isochronous event, its
    packets' (status, offset, length), which usbmon puts before the data.
    qemu=True writes as QEMU's usb-redir does: bulk data cut to 256 bytes
    and len_cap counting the 64-byte header as well."""
    sent = data
    if qemu and xfer == XFER_BULK:
        sent = data[:256]
    if iso is not None:
        flag_setup = NO_SETUP
        setup_bytes = struct.pack("<ii", 0, len(iso))
        sent = b"".join(struct.pack("<iIII", s, o, n, 0) for s, o, n in iso) + sent
        data = sent
    elif setup is not None:
        flag_setup, setup_bytes = FLAG_PRESENT, setup
    else:
        flag_setup, setup_bytes = NO_SETUP, bytes(8)
    if data:
        flag_data = FLAG_PRESENT
    else:
        flag_data = NO_DATA_IN if ep & 0x80 else NO_DATA_OUT
    len_cap = len(sent) + (64 if qemu else 0)
    header = struct.pack("<QBBBBHbbqiiII8siiII", urb, ord(kind), xfer, ep, dev, bus,
                         flag_setup, flag_data, t_us // 1000000, t_us % 1000000, status,
                         urb_len, len_cap, setup_bytes, interval, 0, 0,
                         len(iso) if iso else 0)
    header = header[:header_len]
    return header + sent, len(header) + len(data)


def _open(path, compress):
    return gzip.open(path, "wb") if compress else open(path, "wb")


class Pcap:
    """Classic pcap of one link type; nano=True: the nanosecond magic."""

    def __init__(self, path, linktype=LINKTYPE_USB_LINUX_MMAPPED, nano=False, compress=False):
        self.f = _open(path, compress)
        self.nano = nano
        # magic, version 2.4, zone, sigfigs, snaplen, link type
        self.f.write(struct.pack("<IHHiIII", 0xA1B23C4D if nano else 0xA1B2C3D4, 2, 4, 0, 0,
                                 SNAPLEN, linktype))

    def packet(self, t_ns, data, orig_len, interface=0):
        sub = t_ns % 1000000000 if self.nano else t_ns % 1000000000 // 1000
        self.f.write(struct.pack("<IIII", t_ns // 1000000000, sub, len(data), orig_len))
        self.f.write(data)

    def close(self):
        self.f.close()


def _block(kind, body):
    body += bytes(-len(body) % 4)
    return struct.pack("<II", kind, 12 + len(body)) + body + struct.pack("<I", 12 + len(body))


def _option(code, value):
    return struct.pack("<HH", code, len(value)) + value + bytes(-len(value) % 4)


class Pcapng:
    """pcapng with one section; interfaces: (link type, if_tsresol byte,
    name) each, packets given to one by its index."""

    def __init__(self, path, interfaces, compress=False):
        self.f = _open(path, compress)
        self.tsresol = []
        self.f.write(_block(0x0A0D0D0A, struct.pack("<IHHq", 0x1A2B3C4D, 1, 0, -1)
                            + _option(4, b"frameprobe tests") + _option(0, b"")))
        for linktype, tsresol, name in interfaces:
            options = _option(2, name.encode()) + _option(9, bytes([tsresol])) + _option(0, b"")
            self.f.write(_block(1, struct.pack("<HHI", linktype, 0, SNAPLEN) + options))
            self.tsresol.append(tsresol)

    def packet(self, t_ns, data, orig_len, interface=0):
        r = self.tsresol[interface]
        if r & 0x80:
            ts = (t_ns << (r & 0x7F)) // 1000000000
        else:
            ts = t_ns * 10 ** r // 1000000000
        self.f.write(_block(6, struct.pack("<IIIII", interface, ts >> 32, ts & 0xFFFFFFFF,
                                           len(data), orig_len) + data))

    def close(self):
        self.f.close()


class Writer:
    """One usbmon capture in classic pcap, as tcpdump (or, qemu=True,
    QEMU's usb-redir) writes it."""

    def __init__(self, path, qemu=False, linktype=LINKTYPE_USB_LINUX_MMAPPED):
        self.file = Pcap(path, linktype)
        self.qemu = qemu
        self.header_len = 64 if linktype == LINKTYPE_USB_LINUX_MMAPPED else 48
        self.next_id = 0xFFFF88810000A000

    def close(self):
        self.file.close()

    def urb(self):
        """A fresh URB id, for a submit and its completion."""
        self.next_id += 0x40
        return self.next_id

    def record(self, urb, kind, xfer, ep, dev, bus, t_us, urb_len, data=b"",
               status=None, setup=None):
        """One usbmon event (usbmon_record); status None: the writer's own
        for the kind."""
        if status is None:
            status = EINPROGRESS if kind == "S" and not self.qemu else 0
        rec, orig = usbmon_record(urb, kind, xfer, ep, dev, bus, t_us, urb_len, data, status,
                                  setup, self.header_len, self.qemu)
        self.file.packet(t_us * 1000, rec, orig)
