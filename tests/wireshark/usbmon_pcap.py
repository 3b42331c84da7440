"""Writes pcap files of Linux usbmon records, in the little-endian layout of
an amd64 capture: link type 220 (LINKTYPE_USB_LINUX_MMAPPED, a 64-byte
usbmon header before the data) as tcpdump on usbmonN and QEMU's usb-redir
pcap= write them, or 189 (LINKTYPE_USB_LINUX, the older 48-byte header).

Only what the synthetic captures need: submit and completion records of
control and bulk transfers, with or without data."""

import struct

LINKTYPE_USB_LINUX = 189
LINKTYPE_USB_LINUX_MMAPPED = 220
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


class Writer:
    """One capture file. qemu=True writes as QEMU's usb-redir does: bulk data
    cut to 256 bytes and len_cap counting the 64-byte header as well."""

    def __init__(self, path, qemu=False, linktype=LINKTYPE_USB_LINUX_MMAPPED):
        self.f = open(path, "wb")
        self.qemu = qemu
        self.header_len = 64 if linktype == LINKTYPE_USB_LINUX_MMAPPED else 48
        self.next_id = 0xFFFF88810000A000
        # magic, version 2.4, zone, sigfigs, snaplen, link type
        self.f.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 262144,
                                 linktype))

    def close(self):
        self.f.close()

    def urb(self):
        """A fresh URB id, for a submit and its completion."""
        self.next_id += 0x40
        return self.next_id

    def record(self, urb, kind, xfer, ep, dev, bus, t_us, urb_len, data=b"",
               status=None, setup=None):
        """One usbmon event: kind "S" (submit) or "C" (completion). urb_len
        is the URB's length (the request on a submit, the actual length on a
        completion); data is what the event carries; status None: the
        writer's own for the kind."""
        if status is None:
            status = EINPROGRESS if kind == "S" and not self.qemu else 0
        sent = data
        if self.qemu and xfer == XFER_BULK:
            sent = data[:256]
        if setup is not None:
            flag_setup, setup_bytes = FLAG_PRESENT, setup
        else:
            flag_setup, setup_bytes = NO_SETUP, bytes(8)
        if data:
            flag_data = FLAG_PRESENT
        else:
            flag_data = NO_DATA_IN if ep & 0x80 else NO_DATA_OUT
        len_cap = len(sent) + (64 if self.qemu else 0)
        header = struct.pack("<QBBBBHbbqiiII8siiII", urb, ord(kind), xfer, ep, dev, bus,
                             flag_setup, flag_data, t_us // 1000000, t_us % 1000000,
                             status, urb_len, len_cap, setup_bytes, 0, 0, 0, 0)
        header = header[:self.header_len]
        self.f.write(struct.pack("<IIII", t_us // 1000000, t_us % 1000000,
                                 len(header) + len(sent), len(header) + len(data)))
        self.f.write(header + sent)
