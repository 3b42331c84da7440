#include "recording.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <pcap/pcap.h>

namespace {

// The usbmon header as both link types store it; the mmapped form (220) adds
// 16 bytes of interval, start frame, flags and descriptor count.
constexpr int HEADER_USB_LINUX = 48;
constexpr int HEADER_USB_LINUX_MMAPPED = 64;
constexpr uint8_t XFER_TYPE_INTERRUPT = 1;
constexpr uint8_t XFER_TYPE_CONTROL = 2;
constexpr uint8_t XFER_TYPE_BULK = 3;
constexpr uint16_t VENDOR = 0x833C;
// The command words of the device, as the first four bytes of a bulk OUT.
constexpr uint32_t WORD_FIRST = 0x6BB6B66B;
constexpr uint32_t WORD_LAST = 0x6BB6B674;

struct Record {
    uint64_t urb;
    char event; // 'S' submit, 'C' completion, 'E' submission error
    uint8_t xfer_type;
    uint8_t ep;
    uint8_t dev;
    uint16_t bus;
    bool has_setup;
    Setup setup;
    int64_t t_us;
    int32_t status;
    uint32_t urb_len;
    uint32_t captured;
    const uint8_t *data;
};

pcap_t *handle(void *p)
{
    return static_cast<pcap_t *>(p);
}

template <typename T> T field(const uint8_t *p, int off)
{
    T v;
    memcpy(&v, p + off, sizeof v);
    return v;
}

// Opens path for reading; the usbmon header size, or -1 with err.
int open_capture(const char *path, void **out, char *err, int errcap)
{
    FILE *f = fopen(path, "rb");
    if (!f) {
        snprintf(err, static_cast<size_t>(errcap), "%s: %s", path, strerror(errno));
        return -1;
    }
    char perr[PCAP_ERRBUF_SIZE] = "";
    pcap_t *p = pcap_fopen_offline(f, perr);
    if (!p) {
        fclose(f);
        snprintf(err, static_cast<size_t>(errcap), "%s: not a capture file (%s)", path, perr);
        return -1;
    }
    int link = pcap_datalink(p);
    int size = link == DLT_USB_LINUX_MMAPPED ? HEADER_USB_LINUX_MMAPPED
               : link == DLT_USB_LINUX       ? HEADER_USB_LINUX
                                             : -1;
    if (size < 0) {
        snprintf(err, static_cast<size_t>(errcap),
                 "%s: link type %d is not Linux USB (usbmon, 189 or 220)", path, link);
        pcap_close(p);
        return -1;
    }
    *out = p;
    return size;
}

// The next record: 1, 0 at the end, -1 at a cut-off record (the end too).
int next_record(void *p, int header_size, Record *r)
{
    for (;;) {
        pcap_pkthdr *h;
        const u_char *pkt;
        int rc = pcap_next_ex(handle(p), &h, &pkt);
        if (rc == PCAP_ERROR_BREAK)
            return 0;
        if (rc != 1)
            return -1;
        if (h->caplen < static_cast<bpf_u_int32>(header_size))
            continue; // not even a whole header: nothing to tell
        r->urb = field<uint64_t>(pkt, 0);
        r->event = static_cast<char>(pkt[8]);
        r->xfer_type = pkt[9];
        r->ep = pkt[10];
        r->dev = pkt[11];
        r->bus = field<uint16_t>(pkt, 12);
        r->has_setup = pkt[14] == 0;
        r->setup = Setup{pkt[40], pkt[41], field<uint16_t>(pkt, 42), field<uint16_t>(pkt, 44),
                         field<uint16_t>(pkt, 46)};
        r->t_us = static_cast<int64_t>(h->ts.tv_sec) * 1000000 + h->ts.tv_usec;
        r->status = field<int32_t>(pkt, 28);
        r->urb_len = field<uint32_t>(pkt, 32);
        // Some writers count the header in the captured length: the record's
        // own size bounds it.
        uint32_t in_record = h->caplen - static_cast<uint32_t>(header_size);
        uint32_t data_len = field<uint32_t>(pkt, 36);
        r->captured = data_len < in_record ? data_len : in_record;
        r->data = pkt + header_size;
        return 1;
    }
}

bool of_stream(const RecStream *s, const Record &r)
{
    if (r.bus != s->dev.bus || r.dev != s->dev.dev)
        return false;
    if (s->ep == 0)
        return r.xfer_type == XFER_TYPE_CONTROL && (r.ep & 0x7F) == 0;
    return r.xfer_type == XFER_TYPE_BULK && r.ep == s->ep;
}

RecTransfer *push_ready(RecStream *s)
{
    int slot = (s->ready_head + s->ready_count) % REC_OPEN_MAX;
    s->ready_count++;
    RecTransfer *t = &s->ready[slot];
    *t = RecTransfer{};
    t->data = s->data[slot];
    return t;
}

void ready_from_open(RecStream *s, const RecOpen &o)
{
    RecTransfer *t = push_ready(s);
    t->urb = o.urb;
    t->submit_us = o.submit_us;
    t->want = o.want;
    t->has_setup = o.has_setup;
    t->setup = o.setup;
}

void drop_open(RecStream *s, int i)
{
    for (int k = i + 1; k < s->open_count; k++)
        s->open[k - 1] = s->open[k];
    s->open_count--;
}

// A completion ends its submit; submits before it that are still open never
// completed in the capture (a writer that records no unlink).
void complete(RecStream *s, const Record &r)
{
    int j = 0;
    while (j < s->open_count && s->open[j].urb != r.urb)
        j++;
    RecOpen o{r.urb, r.t_us, r.urb_len, false, Setup{}, 0};
    if (j < s->open_count) {
        for (int k = 0; k < j; k++)
            ready_from_open(s, s->open[k]);
        o = s->open[j];
        for (int k = 0; k <= j; k++)
            drop_open(s, 0);
    }
    ready_from_open(s, o);
    RecTransfer *t = &s->ready[(s->ready_head + s->ready_count - 1) % REC_OPEN_MAX];
    t->completed = true;
    t->complete_us = r.t_us;
    t->status = r.status;
    bool in = (r.ep & 0x80) != 0;
    // An OUT completion may leave its length out (QEMU's capture does).
    t->len = !in && r.urb_len == 0 && r.status == 0 ? o.want : r.urb_len;
    if (in) {
        uint32_t keep = t->len < REC_DATA_MAX ? t->len : REC_DATA_MAX;
        uint32_t have = r.captured < keep ? r.captured : keep;
        memcpy(t->data, r.data, have);
        memset(t->data + have, 0, keep - have);
        t->captured = have;
    }
}

void submit(RecStream *s, const Record &r)
{
    if (s->open_count == REC_OPEN_MAX) {
        ready_from_open(s, s->open[0]);
        drop_open(s, 0);
    }
    s->open[s->open_count++] = RecOpen{r.urb, r.t_us, r.urb_len, r.has_setup, r.setup, r.captured};
}

// Reads on until something is ready, the capture ends or a record after
// until_us was read.
void read_on(RecStream *s, int64_t until_us)
{
    while (s->ready_count == 0 && !s->at_end && s->read_us <= until_us) {
        Record r;
        int rc = next_record(s->pcap, s->header_size, &r);
        if (rc <= 0) {
            s->at_end = true;
            s->truncated = rc < 0;
            for (int k = 0; k < s->open_count; k++)
                ready_from_open(s, s->open[k]);
            s->open_count = 0;
            return;
        }
        s->read_us = r.t_us;
        if (!of_stream(s, r))
            continue;
        if (r.event == 'S')
            submit(s, r);
        else
            complete(s, r);
    }
}

bool is_command(const Record &r)
{
    if (r.xfer_type != XFER_TYPE_BULK || (r.ep & 0x80) || r.event != 'S' || r.captured < 4)
        return false;
    uint32_t w = field<uint32_t>(r.data, 0);
    return w >= WORD_FIRST && w <= WORD_LAST;
}

struct SeenDevice {
    RecDevice d;
    int64_t first_us;
};

// A GET_DESCRIPTOR(DEVICE) in flight, whose answer names the vendor.
struct DescRequest {
    uint64_t urb;
    RecDevice d;
};

} // namespace

uint8_t rec_xfer_status(int32_t status)
{
    switch (status) {
    case 0:
        return XFER_SUCCESS;
    case REC_EPIPE:
        return XFER_STALL;
    case REC_EOVERFLOW:
        return XFER_BABBLE;
    case REC_ENOENT:
    case REC_ECONNRESET:
        return XFER_CANCELLED;
    default:
        return XFER_IOERROR; // -EPROTO, -EILSEQ, -ETIME and the like
    }
}

int recording_find_device(const char *path, const RecDevice *want, RecDevice *found,
                          int64_t *first_us, char *err, int errcap)
{
    void *p;
    int hs = open_capture(path, &p, err, errcap);
    if (hs < 0)
        return -1;
    constexpr int MAX_DEVICES = 64;
    SeenDevice seen[MAX_DEVICES];
    int seen_count = 0;
    DescRequest asked[REC_OPEN_MAX];
    int asked_count = 0;
    Record r;
    int rc;
    while ((rc = next_record(p, hs, &r)) == 1) {
        RecDevice d{r.bus, r.dev};
        int i = 0;
        while (i < seen_count && (seen[i].d.bus != d.bus || seen[i].d.dev != d.dev))
            i++;
        if (i == seen_count && seen_count < MAX_DEVICES)
            seen[seen_count++] = SeenDevice{d, r.t_us};
        int64_t first = i < seen_count ? seen[i].first_us : r.t_us;
        bool hit = false;
        if (want) {
            hit = d.bus == want->bus && d.dev == want->dev;
        } else if (is_command(r)) {
            hit = true;
        } else if (r.xfer_type == XFER_TYPE_CONTROL && r.event == 'S' && r.has_setup &&
                   r.setup.request_type == 0x80 && r.setup.request == 6 &&
                   r.setup.value >> 8 == 1) {
            if (asked_count == REC_OPEN_MAX)
                asked_count = 0; // long unanswered: forget them
            asked[asked_count++] = DescRequest{r.urb, d};
        } else if (r.xfer_type == XFER_TYPE_CONTROL && r.event == 'C' && r.captured >= 10) {
            for (int k = 0; k < asked_count; k++)
                if (asked[k].urb == r.urb && asked[k].d.bus == d.bus && asked[k].d.dev == d.dev)
                    hit = field<uint16_t>(r.data, 8) == VENDOR;
        }
        if (hit) {
            *found = d;
            *first_us = first;
            pcap_close(handle(p));
            return 0;
        }
    }
    pcap_close(handle(p));
    if (want)
        snprintf(err, static_cast<size_t>(errcap), "%s: no device %u.%u in the capture%s", path,
                 want->bus, want->dev, rc < 0 ? " (the file is cut off)" : "");
    else
        snprintf(err, static_cast<size_t>(errcap),
                 "%s: no device of vendor 0x833c in the capture (--address BUS.DEV picks one)%s",
                 path, rc < 0 ? " (the file is cut off)" : "");
    return -1;
}

int stream_open(RecStream *s, const char *path, RecDevice dev, uint8_t ep, char *err, int errcap)
{
    s->pcap = nullptr;
    int hs = open_capture(path, &s->pcap, err, errcap);
    if (hs < 0)
        return -1;
    s->header_size = hs;
    s->dev = dev;
    s->ep = ep;
    s->truncated = false;
    s->at_end = false;
    s->read_us = INT64_MIN;
    s->open_count = 0;
    s->ready_head = 0;
    s->ready_count = 0;
    return 0;
}

void stream_close(RecStream *s)
{
    if (s->pcap)
        pcap_close(handle(s->pcap));
    s->pcap = nullptr;
}

const RecTransfer *stream_peek(RecStream *s)
{
    return stream_peek_until(s, INT64_MAX);
}

const RecTransfer *stream_peek_until(RecStream *s, int64_t until_us)
{
    read_on(s, until_us);
    return s->ready_count ? &s->ready[s->ready_head] : nullptr;
}

void stream_pop(RecStream *s)
{
    if (s->ready_count == 0)
        return;
    s->ready_head = (s->ready_head + 1) % REC_OPEN_MAX;
    s->ready_count--;
}

int hub_watch_open(RecHubWatch *w, const char *path, RecDevice dev, char *err, int errcap)
{
    w->pcap = nullptr;
    int hs = open_capture(path, &w->pcap, err, errcap);
    if (hs < 0)
        return -1;
    w->header_size = hs;
    w->dev = dev;
    w->at_end = false;
    w->last_report_us = -1;
    w->found_us = -1;
    w->report_us = -1;
    w->have_next = false;
    return 0;
}

void hub_watch_close(RecHubWatch *w)
{
    if (w->pcap)
        pcap_close(handle(w->pcap));
    w->pcap = nullptr;
}

int64_t hub_watch_next(RecHubWatch *w, int64_t after_us, int64_t until_us)
{
    constexpr uint8_t CLEAR_FEATURE = 1;
    constexpr uint16_t C_PORT_CONNECTION = 16;
    for (;;) {
        if (w->found_us > after_us)
            return w->found_us <= until_us ? w->found_us : -1;
        if (!w->have_next) {
            Record r;
            if (w->at_end || next_record(w->pcap, w->header_size, &r) != 1) {
                w->at_end = true;
                return -1;
            }
            if (r.bus != w->dev.bus || r.dev == w->dev.dev)
                continue;
            bool report = r.xfer_type == XFER_TYPE_INTERRUPT && r.event == 'C' && r.status == 0;
            bool clear = r.xfer_type == XFER_TYPE_CONTROL && r.event == 'S' && r.has_setup &&
                         r.setup.request_type == 0x23 && r.setup.request == CLEAR_FEATURE &&
                         r.setup.value == C_PORT_CONNECTION;
            if (!report && !clear)
                continue;
            w->have_next = true;
            w->next_is_clear = clear;
            w->next_us = r.t_us;
        }
        if (w->next_us > until_us)
            return -1;
        w->have_next = false;
        if (!w->next_is_clear)
            w->last_report_us = w->next_us;
        else {
            w->found_us = w->next_us;
            w->report_us = w->last_report_us >= 0 ? w->last_report_us : w->next_us;
        }
    }
}
