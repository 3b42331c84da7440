// Reading a usbmon capture (pcap or pcapng, link types 220 and 189, plain or
// gzip-compressed) of a real run: which device it holds, and the transfers of
// one endpoint of that device in the order the host submitted them, each with
// its completion. Every stream reads the file forward on its own, so memory
// does not grow with the capture's length. A file that cannot be read twice
// (a pipe, `-` for stdin) is read once, into a temporary file the streams then
// read.
#pragma once

#include <cstdint>

#include "answers.h"

struct RecDevice {
    uint16_t bus;
    uint8_t dev;
    // The port the device is plugged into, where the capture holds its
    // enumeration (the hub's port reset right before the device's first
    // request): hub is that hub's address, 0 when the capture does not say.
    uint8_t hub = 0;
    uint8_t port = 0;
};

// What the capture shows of the device found, beyond its address.
struct RecSeen {
    bool descriptor; // its device descriptor is in the capture
    uint16_t vendor, product;
    bool our_endpoints; // it has bulk transfers on 0x03, 0x82 or 0x81
};

// Where a reader of the capture stopped before its end, and why: a record cut
// off or damaged (with libpcap's reason), or a time the replay cannot use.
constexpr int REC_WHY_MAX = 384;
struct RecReader {
    void *pcap;
    int header_size;
    uint32_t records; // read so far
    int64_t last_us;  // the latest time read; an earlier one reads as this
    char why[REC_WHY_MAX];
};

constexpr uint32_t REC_DATA_MAX = 1u << 17; // bytes of a transfer kept; the rest reads as zero

// One recorded transfer: a submit and, if the capture holds it, its completion.
struct RecTransfer {
    uint64_t urb;
    int64_t submit_us;
    bool completed;
    int64_t complete_us;
    int32_t status;
    uint32_t want; // the submit's length
    uint32_t len;  // the completion's length (IN: bytes the device sent)
    bool has_setup;
    Setup setup;
    uint32_t captured; // bytes of data the capture holds, <= len
    uint8_t *data;     // min(len, REC_DATA_MAX) bytes: what was captured, then zeros
};

constexpr int REC_OPEN_MAX = 8; // submits of one endpoint in flight at once

struct RecOpen {
    uint64_t urb;
    int64_t submit_us;
    uint32_t want;
    bool has_setup;
    Setup setup;
    uint32_t out_len; // OUT data carried by the submit
};

struct RecStream {
    RecReader in;
    RecDevice dev;
    uint8_t ep;     // endpoint with its direction bit; 0 for both halves of ep0
    bool truncated; // the reader stopped early: in.why says where and why
    bool at_end;
    int64_t read_us; // time of the last record read, of any stream
    RecOpen open[REC_OPEN_MAX];
    int open_count;
    // Transfers resolved but not yet taken, oldest submit first.
    RecTransfer ready[REC_OPEN_MAX]; // a ring from ready_head
    int ready_head;
    int ready_count;
    uint8_t data[REC_OPEN_MAX][REC_DATA_MAX]; // ready's data
};

// Opens path and checks it is a USB capture; finds the device: the one at
// want (if non-null), else the first of vendor 0x833C. A device whose device
// descriptor is in the capture is that vendor's only if the descriptor says
// so; one whose descriptor the capture lacks (it began after enumeration) is
// if it sent a command word. want may not be address 0 or a hub. 0, or -1
// with the reason in err. first_us is the time of that device's first record;
// seen (if non-null) gets what the capture shows of it.
int recording_find_device(const char *path, const RecDevice *want, RecDevice *found,
                          int64_t *first_us, char *err, int errcap, RecSeen *seen = nullptr);

// A stream of ep's transfers of dev; 0 or -1 with the reason in err.
int stream_open(RecStream *s, const char *path, RecDevice dev, uint8_t ep, char *err, int errcap);
void stream_close(RecStream *s);
// The next transfer in submit order, or null at the end of the capture.
const RecTransfer *stream_peek(RecStream *s);
// The same, but reads no further than the first record after until_us: null
// also when nothing of the stream was found up to there.
const RecTransfer *stream_peek_until(RecStream *s, int64_t until_us);
void stream_pop(RecStream *s);

// The disconnect of dev as the capture shows it: the hub it hangs off (the
// root hub, device 1 of the bus, or a hub between) reports a port change and
// the host clears C_PORT_CONNECTION. Where dev's hub and port are known,
// only that port's change counts; else any hub of the bus counts, and the
// caller tells another device's disconnect by dev carrying on after it.
// Reads forward, never past until_us; returns the time the host cleared
// such a change in (after_us, until_us], or -1 when the capture holds none
// there. The hub's report of it, which can come a little before the
// device's last completion, is then in report_us.
struct RecHubWatch {
    RecReader in;
    RecDevice dev; // the device whose hubs are watched
    bool at_end;
    int64_t last_report_us; // a hub's latest status-change report read so far
    int64_t found_us;       // the latest change cleared, -1 before the first
    int64_t report_us;      // the report of that change
    bool have_next;         // a record read but beyond the last until_us
    bool next_is_clear;
    int64_t next_us;
};
int hub_watch_open(RecHubWatch *w, const char *path, RecDevice dev, char *err, int errcap);
void hub_watch_close(RecHubWatch *w);
int64_t hub_watch_next(RecHubWatch *w, int64_t after_us, int64_t until_us);

// Maps a recorded completion status to the transfer's outcome on the link.
uint8_t rec_xfer_status(int32_t status);
