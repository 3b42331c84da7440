#include "recording.h"

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <pcap/pcap.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include "protocol.h"
#include "wire.h"

namespace {

// The usbmon header as both link types store it; the mmapped form (220) adds
// 16 bytes of interval, start frame, flags and descriptor count.
constexpr int HEADER_USB_LINUX = 48;
constexpr int HEADER_USB_LINUX_MMAPPED = 64;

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

// ---- Opening: plain files, gzip, and files that read only once ------------------

// gzip's magic; zlib reads anything else through unchanged.
constexpr uint8_t GZIP_MAGIC[2] = {0x1F, 0x8B};

ssize_t gz_read(void *c, char *buf, size_t n)
{
    int got =
        gzread(static_cast<gzFile>(c), buf, static_cast<unsigned>(n < (1u << 30) ? n : 1u << 30));
    if (got < 0) {
        errno = EIO;
        return -1;
    }
    return got;
}

int gz_close(void *c)
{
    return gzclose(static_cast<gzFile>(c)) == Z_OK ? 0 : EOF;
}

FILE *gz_stream(gzFile gz)
{
    cookie_io_functions_t io{gz_read, nullptr, nullptr, gz_close};
    FILE *f = fopencookie(gz, "rb", io);
    if (!f)
        gzclose(gz);
    return f;
}

// A file that cannot be opened again (a pipe, a terminal, stdin) is read
// once, decompressed if need be, into a temporary file as far as the
// furthest reader has got; every reader reads that copy at its own offset.
// A copy read to its end with no reader left makes room for another when the
// table is full; the file stays open until then, so what stat says of it
// names no other file.
struct Spool {
    dev_t dev;
    ino_t ino;
    gzFile source;
    FILE *copy;
    off_t size;
    int readers;
    bool used;
    bool ended;
};
constexpr int SPOOL_MAX = 4;
Spool spools[SPOOL_MAX];

struct SpoolReader {
    Spool *spool; // null: the slot is free
    off_t off;
};
constexpr int SPOOL_READERS_MAX = 32; // the replay opens five
SpoolReader spool_readers[SPOOL_READERS_MAX];

bool spool_more(Spool *sp)
{
    if (sp->ended)
        return false;
    static char chunk[1 << 16];
    int n = gzread(sp->source, chunk, sizeof chunk);
    if (n <= 0) {
        sp->ended = true; // a damaged gzip stream ends the capture there
        return false;
    }
    for (int done = 0; done < n;) {
        ssize_t w =
            pwrite(fileno(sp->copy), chunk + done, static_cast<size_t>(n - done), sp->size + done);
        if (w <= 0) {
            sp->ended = true;
            return false;
        }
        done += static_cast<int>(w);
    }
    sp->size += n;
    return true;
}

ssize_t spool_read(void *c, char *buf, size_t n)
{
    SpoolReader *r = static_cast<SpoolReader *>(c);
    while (r->off >= r->spool->size)
        if (!spool_more(r->spool))
            return 0;
    size_t have = static_cast<size_t>(r->spool->size - r->off);
    ssize_t got = pread(fileno(r->spool->copy), buf, n < have ? n : have, r->off);
    if (got > 0)
        r->off += got;
    return got;
}

int spool_close(void *c)
{
    SpoolReader *r = static_cast<SpoolReader *>(c);
    r->spool->readers--;
    r->spool = nullptr;
    return 0;
}

// The spool of the file st describes, made at an earlier opening.
Spool *spool_of(const struct stat &st)
{
    for (Spool &sp : spools)
        if (sp.used && sp.dev == st.st_dev && sp.ino == st.st_ino)
            return &sp;
    return nullptr;
}

// A new spool that reads the file from fd (taken over).
Spool *new_spool(int fd, const struct stat &st)
{
    Spool *sp = nullptr;
    for (Spool &free_one : spools)
        if (!sp && !free_one.used)
            sp = &free_one;
    for (Spool &done : spools)
        if (!sp && done.readers == 0 && done.ended) {
            gzclose(done.source);
            fclose(done.copy);
            sp = &done;
        }
    FILE *copy = sp ? tmpfile() : nullptr;
    gzFile source = copy ? gzdopen(fd, "rb") : nullptr;
    if (!source) {
        int e = sp ? errno : EMFILE;
        if (copy)
            fclose(copy);
        close(fd);
        if (sp)
            sp->used = false;
        errno = e;
        return nullptr;
    }
    *sp = Spool{st.st_dev, st.st_ino, source, copy, 0, 0, true, false};
    return sp;
}

FILE *spool_reader(Spool *sp)
{
    cookie_io_functions_t io{spool_read, nullptr, nullptr, spool_close};
    SpoolReader *r = spool_readers;
    while (r < spool_readers + SPOOL_READERS_MAX && r->spool)
        r++;
    if (r == spool_readers + SPOOL_READERS_MAX) {
        errno = EMFILE;
        return nullptr;
    }
    *r = SpoolReader{sp, 0};
    sp->readers++;
    FILE *f = fopencookie(r, "rb", io);
    if (!f)
        spool_close(r);
    return f;
}

// ---- pcapng with interfaces of several link types -----------------------------

// libpcap reads no pcapng whose interfaces differ in link type (dumpcap's
// capture of usbmon1 and eth0 together): it stops at the first other one.
// The bytes are passed through a filter that keeps the interfaces of the
// first usbmon link type, renumbered, and their blocks, and drops the others.
// Where no interface is usbmon's, the first stays, and the reader refuses
// its link type as ever. A block whose length cannot be right ends the
// filtering: the rest goes through as it is, for libpcap to name.
constexpr uint32_t NG_SECTION = 0x0A0D0D0A;
constexpr uint32_t NG_BYTE_ORDER = 0x1A2B3C4D;
constexpr uint32_t NG_IDB = 1, NG_PB = 2, NG_SPB = 3, NG_ISB = 5, NG_EPB = 6;
constexpr int NG_IFACES = 256;           // interfaces of a section followed
constexpr uint32_t NG_HELD_MAX = 4096;   // an interface description held back
constexpr uint32_t NG_DROP = UINT32_MAX; // a dropped interface's number
constexpr uint32_t NG_HELD = UINT32_MAX - 1;

struct NgFilter {
    FILE *under;
    uint64_t pass, skip; // the current block's further bytes to give, to drop
    int32_t chosen;      // the link type kept; -1 before the first interface
    uint32_t ifaces, kept;
    uint32_t map[NG_IFACES];
    uint32_t held_len;
    uint32_t out_len, out_pos;
    uint32_t pre; // bytes of out read before the first block
    bool used;
    bool swapped;                  // the section's byte order is not ours
    bool raw;                      // the rest goes through as it is
    bool holding;                  // a first interface of another link type, held back
    uint8_t out[NG_HELD_MAX + 16]; // bytes to give before the rest of a block
    uint8_t held[NG_HELD_MAX];
};
constexpr int NG_FILTERS_MAX = 32;
NgFilter ng_filters[NG_FILTERS_MAX];

uint32_t ng32(const NgFilter *f, const uint8_t *p)
{
    uint32_t v;
    memcpy(&v, p, 4);
    return f->swapped ? __builtin_bswap32(v) : v;
}

void ng_put32(const NgFilter *f, uint8_t *p, uint32_t v)
{
    v = f->swapped ? __builtin_bswap32(v) : v;
    memcpy(p, &v, 4);
}

bool is_usbmon_link(uint32_t link)
{
    return link == DLT_USB_LINUX || link == DLT_USB_LINUX_MMAPPED;
}

// Reads n bytes of the block into out; false (and raw) when the file ends.
bool ng_take(NgFilter *f, uint32_t n)
{
    size_t got = fread(f->out + f->out_len, 1, n, f->under);
    f->out_len += static_cast<uint32_t>(got);
    if (got == n)
        return true;
    f->raw = true;
    return false;
}

void ng_emit_held(NgFilter *f)
{
    memmove(f->out + f->held_len, f->out, f->out_len);
    memcpy(f->out, f->held, f->held_len);
    f->out_len += f->held_len;
    f->chosen = static_cast<int32_t>(ng32(f, f->held + 8) & 0xFFFF);
    for (uint32_t i = 0; i < f->ifaces; i++)
        if (f->map[i] == NG_HELD)
            f->map[i] = f->kept++;
    f->holding = false;
}

// An interface block: a usbmon one is kept and numbered anew, and the first
// of any other link type is held back in case no usbmon one follows.
void ng_interface(NgFilter *f, uint32_t len)
{
    uint32_t link = ng32(f, f->out + 8) & 0xFFFF;
    if (f->chosen < 0 && is_usbmon_link(link)) {
        f->chosen = static_cast<int32_t>(link);
        if (f->holding) {
            f->holding = false;
            for (uint32_t i = 0; i < f->ifaces; i++)
                if (f->map[i] == NG_HELD)
                    f->map[i] = NG_DROP;
        }
    }
    uint32_t id = NG_DROP;
    if (f->chosen < 0 && !f->holding && len <= NG_HELD_MAX) {
        f->holding = true;
        f->held_len = len;
        memcpy(f->held, f->out, f->out_len);
        if (fread(f->held + f->out_len, 1, len - f->out_len, f->under) != len - f->out_len) {
            f->holding = false;
            f->raw = true;
        }
        f->out_len = 0;
        f->pass = 0;
        id = NG_HELD;
    } else if (f->chosen == static_cast<int32_t>(link)) {
        id = f->kept++;
    } else {
        f->out_len = 0;
        f->skip = f->pass;
        f->pass = 0;
    }
    if (f->ifaces < NG_IFACES)
        f->map[f->ifaces++] = id;
}

// Any other block: one of a dropped interface is dropped, one of a kept
// interface gets its new number. A block before any usbmon interface: the
// first interface stays.
void ng_other_block(NgFilter *f, uint32_t type, bool has_iface)
{
    uint32_t before = 0;
    if (f->holding) {
        ng_emit_held(f);
        before = f->held_len;
    }
    uint8_t *block = f->out + before;
    if (type != NG_SPB && !has_iface)
        return;
    uint32_t id = type == NG_SPB ? 0 : ng32(f, block + 8);
    if (type == NG_PB) {
        uint16_t id16;
        memcpy(&id16, block + 8, 2);
        id = f->swapped ? __builtin_bswap16(id16) : id16;
    }
    uint32_t to = id < f->ifaces ? f->map[id] : id;
    if (to == NG_DROP) {
        f->out_len = before;
        f->skip = f->pass;
        f->pass = 0;
    } else if (has_iface && to != id) {
        if (type == NG_PB) {
            auto id16 = static_cast<uint16_t>(to);
            id16 = f->swapped ? __builtin_bswap16(id16) : id16;
            memcpy(block + 8, &id16, 2);
        } else {
            ng_put32(f, block + 8, to);
        }
    }
}

// Sets up the next block: its first bytes in out, the rest to pass or skip.
// False at the end of the file.
bool ng_next_block(NgFilter *f)
{
    f->out_pos = 0;
    f->out_len = f->pre; // the file's magic, read to tell pcapng
    f->pre = 0;
    if (f->raw) {
        f->pass = UINT64_MAX;
        return true;
    }
    if (!ng_take(f, 8 - f->out_len)) {
        if (f->holding)
            ng_emit_held(f); // the link type that libpcap then names
        return f->out_len > 0;
    }
    uint32_t type;
    memcpy(&type, f->out, 4);
    if (type == NG_SECTION) {
        if (!ng_take(f, 4))
            return true;
        uint32_t order;
        memcpy(&order, f->out + 8, 4);
        f->swapped = order != NG_BYTE_ORDER;
        f->ifaces = f->kept = 0;
    }
    type = ng32(f, f->out);
    uint32_t len = ng32(f, f->out + 4);
    if (len < 12 || len % 4 != 0 || (type == NG_SECTION && len < 28)) {
        f->raw = true;
        f->pass = UINT64_MAX;
        return true;
    }
    bool has_iface = type == NG_IDB || type == NG_PB || type == NG_ISB || type == NG_EPB;
    if (has_iface && !ng_take(f, 4))
        return true;
    f->pass = len - f->out_len;
    if (type == NG_IDB)
        ng_interface(f, len);
    else
        ng_other_block(f, type, has_iface);
    return true;
}

ssize_t ng_read(void *c, char *buf, size_t n)
{
    NgFilter *f = static_cast<NgFilter *>(c);
    size_t given = 0;
    while (given < n) {
        if (f->out_pos < f->out_len) {
            size_t k = f->out_len - f->out_pos;
            k = k < n - given ? k : n - given;
            memcpy(buf + given, f->out + f->out_pos, k);
            f->out_pos += static_cast<uint32_t>(k);
            given += k;
        } else if (f->pass) {
            size_t k = f->pass < n - given ? f->pass : n - given;
            size_t got = fread(buf + given, 1, k, f->under);
            given += got;
            f->pass -= got;
            if (got < k) {
                f->pass = 0;
                f->raw = true;
                if (got == 0)
                    break;
            }
        } else if (f->skip) {
            char scratch[4096];
            size_t k = sizeof scratch;
            if (f->skip < k)
                k = static_cast<size_t>(f->skip);
            size_t got = fread(scratch, 1, k, f->under);
            f->skip -= got;
            if (got < k) {
                f->skip = 0;
                f->raw = true;
            }
        } else if (!ng_next_block(f)) {
            break;
        }
    }
    if (given == 0 && ferror(f->under)) {
        errno = EIO;
        return -1;
    }
    return static_cast<ssize_t>(given);
}

int ng_close(void *c)
{
    NgFilter *f = static_cast<NgFilter *>(c);
    int rc = fclose(f->under);
    f->used = false;
    return rc;
}

// under, read through the filter when it is a pcapng (its first four bytes
// are read to tell).
FILE *ng_filtered(FILE *under)
{
    if (!under)
        return nullptr;
    NgFilter *f = ng_filters;
    while (f < ng_filters + NG_FILTERS_MAX && f->used)
        f++;
    if (f == ng_filters + NG_FILTERS_MAX) {
        fclose(under);
        errno = EMFILE;
        return nullptr;
    }
    f->used = true;
    f->under = under;
    f->swapped = false;
    f->chosen = -1;
    f->ifaces = f->kept = 0;
    f->holding = false;
    f->out_len = f->out_pos = 0;
    f->skip = 0;
    size_t got = fread(f->out, 1, 4, under);
    uint32_t magic = 0;
    memcpy(&magic, f->out, got);
    f->raw = got < 4 || magic != NG_SECTION;
    f->pre = static_cast<uint32_t>(got);
    f->pass = 0;
    cookie_io_functions_t io{ng_read, nullptr, nullptr, ng_close};
    FILE *out = fopencookie(f, "rb", io);
    if (!out) {
        fclose(under);
        f->used = false;
    }
    return out;
}

// path opened for reading, as a stream of the capture's plain bytes. `-` is
// stdin, read once whatever it is: its descriptor's offset is shared.
FILE *open_bytes(const char *path)
{
    bool std_in = strcmp(path, "-") == 0;
    struct stat st;
    if ((std_in ? fstat(STDIN_FILENO, &st) : stat(path, &st)) != 0)
        return nullptr;
    bool once = std_in || !S_ISREG(st.st_mode);
    if (once) {
        // A pipe opened again would wait for another writer: its spool is
        // found by what stat says, before any open.
        if (Spool *sp = spool_of(st))
            return ng_filtered(spool_reader(sp));
    }
    int fd = std_in ? dup(STDIN_FILENO) : open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    if (once) {
        Spool *sp = new_spool(fd, st);
        return sp ? ng_filtered(spool_reader(sp)) : nullptr;
    }
    uint8_t magic[4] = {};
    ssize_t got = pread(fd, magic, sizeof magic, 0);
    if (got >= 2 && memcmp(magic, GZIP_MAGIC, 2) == 0) {
        gzFile gz = gzdopen(fd, "rb");
        if (!gz) {
            close(fd);
            return nullptr;
        }
        return ng_filtered(gz_stream(gz));
    }
    FILE *f = fdopen(fd, "rb");
    if (!f) {
        close(fd);
        return nullptr;
    }
    uint32_t m;
    memcpy(&m, magic, 4);
    return got == 4 && m == NG_SECTION ? ng_filtered(f) : f;
}

// Opens path for reading; the usbmon header size, or -1 with err.
int open_capture(const char *path, RecReader *in, char *err, int errcap)
{
    in->pcap = nullptr;
    in->records = 0;
    in->last_us = 0;
    in->why[0] = '\0';
    FILE *f = open_bytes(path);
    if (!f) {
        snprintf(err, static_cast<size_t>(errcap), "%s: %s", path, strerror(errno));
        return -1;
    }
    char perr[PCAP_ERRBUF_SIZE] = "";
    // Nanoseconds: libpcap then scales every resolution a file may have into
    // them without losing any, and the reader rounds once.
    pcap_t *p = pcap_fopen_offline_with_tstamp_precision(f, PCAP_TSTAMP_PRECISION_NANO, perr);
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
    in->pcap = p;
    in->header_size = size;
    return size;
}

void close_capture(RecReader *in)
{
    if (in->pcap)
        pcap_close(handle(in->pcap));
    in->pcap = nullptr;
}

// ---- Records --------------------------------------------------------------------

// The latest time the replay takes (about the year 33700): its sums of times
// and delays then stay far inside 64 bits.
constexpr int64_t MAX_SEC = 1000000000000;

// The next record: 1, 0 at the end, -1 where the reader cannot go on (the
// end too), with in->why saying why.
int next_record(RecReader *in, Record *r)
{
    int header_size = in->header_size;
    for (;;) {
        pcap_pkthdr *h;
        const u_char *pkt;
        int rc = pcap_next_ex(handle(in->pcap), &h, &pkt);
        if (rc == PCAP_ERROR_BREAK)
            return 0;
        uint32_t n = in->records + 1;
        if (rc != 1) {
            const char *reason = pcap_geterr(handle(in->pcap));
            // libpcap says "truncated" when the file ends inside a record;
            // any other reason is a record it cannot make sense of.
            if (strncmp(reason, "truncated", 9) == 0)
                snprintf(in->why, sizeof in->why, "the file is cut off in record %u (%s)", n,
                         reason);
            else
                snprintf(in->why, sizeof in->why, "record %u is damaged (%s)", n, reason);
            return -1;
        }
        in->records = n;
        if (h->ts.tv_sec < 0 || h->ts.tv_sec > MAX_SEC) {
            snprintf(in->why, sizeof in->why,
                     "record %u is damaged (its time, %lld s after 1970, is out of range)", n,
                     static_cast<long long>(h->ts.tv_sec));
            return -1;
        }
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
        int64_t t = static_cast<int64_t>(h->ts.tv_sec) * 1000000 + h->ts.tv_usec / 1000;
        // A clock stepped back (NTP, another interface's clock) replays as no
        // time passing, never as a negative delay.
        r->t_us = t > in->last_us ? t : in->last_us;
        in->last_us = r->t_us;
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
        return r.xfer_type == USBMON_TYPE_CONTROL && (r.ep & 0x7F) == 0;
    return r.xfer_type == USBMON_TYPE_BULK && r.ep == s->ep;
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
        uint32_t keep = REC_DATA_MAX;
        if (t->len < keep)
            keep = t->len;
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
        int rc = next_record(&s->in, &r);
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
    if (r.xfer_type != USBMON_TYPE_BULK || (r.ep & 0x80) || r.event != 'S' || r.captured < 4)
        return false;
    uint32_t w = field<uint32_t>(r.data, 0);
    return w >= CMD_SETUP_1 && w <= CMD_POST_CAPTURE;
}

constexpr uint8_t HUB_CLASS = 9;
constexpr uint16_t PORT_RESET = 4;
constexpr uint16_t C_PORT_CONNECTION = 16;
constexpr uint16_t BH_PORT_RESET = 28;
// Linux numbers each bus's root hub 1.
constexpr uint8_t ROOT_HUB = 1;
// From a port's reset to the first request of the device behind it, as the
// kernel enumerates (tens of milliseconds; seconds with a slow device).
constexpr int64_t ENUMERATION_US = 5000000;

bool is_setup(const Record &r, uint8_t request_type, uint8_t request)
{
    return r.xfer_type == USBMON_TYPE_CONTROL && r.event == 'S' && r.has_setup &&
           r.setup.request_type == request_type && r.setup.request == request;
}

// A hub-class request to one of a hub's ports: only a hub is sent one.
bool is_port_request(const Record &r)
{
    return r.xfer_type == USBMON_TYPE_CONTROL && r.event == 'S' && r.has_setup &&
           (r.setup.request_type == 0x23 || r.setup.request_type == 0xA3);
}

bool is_port_reset(const Record &r)
{
    return is_setup(r, 0x23, REQ_SET_FEATURE) &&
           (r.setup.value == PORT_RESET || r.setup.value == BH_PORT_RESET);
}

bool is_device_descriptor_request(const Record &r)
{
    return is_setup(r, RT_DEVICE_IN, REQ_GET_DESCRIPTOR) && r.setup.value >> 8 == DESC_DEVICE;
}

bool on_our_endpoints(const Record &r)
{
    return r.xfer_type == USBMON_TYPE_BULK && (r.ep == 0x03 || r.ep == 0x82 || r.ep == 0x81);
}

struct SeenDevice {
    RecDevice d; // with its port, where the capture holds its enumeration
    int64_t first_us;
    RecSeen seen;
    uint8_t device_class;
    bool port_requests; // it was sent hub port requests
};

// The latest port reset of a bus: the port of the next device that appears.
struct PortReset {
    uint16_t bus;
    uint8_t hub;
    uint8_t port;
    int64_t t_us;
};

// A GET_DESCRIPTOR(DEVICE) in flight, whose answer names the vendor.
struct DescRequest {
    uint64_t urb;
    RecDevice d;
};

constexpr int MAX_DEVICES = 64;
constexpr int MAX_BUSES = 16;

// What the capture has shown so far of its devices, record by record.
struct Census {
    SeenDevice devices[MAX_DEVICES];
    int device_count;
    PortReset resets[MAX_BUSES];
    int reset_count;
    DescRequest asked[REC_OPEN_MAX];
    int asked_count;
};

PortReset *reset_of(Census *c, uint16_t bus)
{
    for (int i = 0; i < c->reset_count; i++)
        if (c->resets[i].bus == bus)
            return &c->resets[i];
    return c->reset_count < MAX_BUSES ? &c->resets[c->reset_count++] : nullptr;
}

// The device the record belongs to, null for address 0 (every device's while
// it is enumerated) or when the table is full.
SeenDevice *census_add(Census *c, const Record &r)
{
    if (r.dev == 0)
        return nullptr;
    for (int i = 0; i < c->device_count; i++)
        if (c->devices[i].d.bus == r.bus && c->devices[i].d.dev == r.dev)
            return &c->devices[i];
    if (c->device_count == MAX_DEVICES)
        return nullptr;
    SeenDevice *sd = &c->devices[c->device_count++];
    *sd = SeenDevice{RecDevice{r.bus, r.dev}, r.t_us, RecSeen{}, 0, false};
    // A device whose first request is the kernel's read of its descriptor,
    // right after a port reset, is the one that port's reset enumerated.
    for (int i = 0; i < c->reset_count; i++) {
        const PortReset &pr = c->resets[i];
        if (pr.bus == r.bus && is_device_descriptor_request(r) &&
            r.t_us - pr.t_us <= ENUMERATION_US) {
            sd->d.hub = pr.hub;
            sd->d.port = pr.port;
        }
    }
    return sd;
}

// Takes in one record; the device it belongs to, or null.
SeenDevice *census_take(Census *c, const Record &r)
{
    if (is_port_reset(r) && r.dev != 0) {
        if (PortReset *pr = reset_of(c, r.bus))
            *pr = PortReset{r.bus, r.dev, static_cast<uint8_t>(r.setup.index), r.t_us};
    }
    SeenDevice *sd = census_add(c, r);
    if (!sd)
        return nullptr;
    if (is_port_request(r))
        sd->port_requests = true;
    if (on_our_endpoints(r))
        sd->seen.our_endpoints = true;
    if (is_device_descriptor_request(r)) {
        if (c->asked_count == REC_OPEN_MAX)
            c->asked_count = 0; // long unanswered: forget them
        c->asked[c->asked_count++] = DescRequest{r.urb, sd->d};
    } else if (r.xfer_type == USBMON_TYPE_CONTROL && r.event == 'C' && r.status == 0 &&
               r.captured >= 12) {
        for (int k = 0; k < c->asked_count; k++)
            if (c->asked[k].urb == r.urb && c->asked[k].d.bus == r.bus &&
                c->asked[k].d.dev == r.dev && r.data[1] == 1) {
                sd->seen.descriptor = true;
                sd->seen.vendor = field<uint16_t>(r.data, 8);
                sd->seen.product = field<uint16_t>(r.data, 10);
                sd->device_class = r.data[4];
            }
    }
    return sd;
}

// A hub's status-change report: a bitmap, bit 0 the hub itself, bit N port N.
// A report whose bitmap was not captured may be of any port.
bool reports_port(const Record &r, uint8_t port)
{
    uint32_t byte = port / 8u;
    return byte >= r.captured || (r.data[byte] >> (port % 8) & 1) != 0;
}

// "path: " and the reason, into err.
// NOLINTNEXTLINE(cert-dcl50-cpp): printf-style, its arguments checked by the format attribute
__attribute__((format(printf, 4, 5))) void say(char *err, int errcap, const char *path,
                                               const char *fmt, ...)
{
    int n = snprintf(err, static_cast<size_t>(errcap), "%s: ", path);
    if (n < 0 || n >= errcap)
        return;
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(err + n, static_cast<size_t>(errcap - n), fmt, ap);
    va_end(ap);
}

bool is_hub(const SeenDevice &sd)
{
    if (sd.seen.descriptor)
        return sd.device_class == HUB_CLASS;
    return sd.d.dev == ROOT_HUB || sd.port_requests;
}

} // namespace

uint8_t rec_xfer_status(int32_t status)
{
    switch (status) {
    case 0:
        return XFER_SUCCESS;
    case USBMON_EPIPE:
        return XFER_STALL;
    case USBMON_EOVERFLOW:
        return XFER_BABBLE;
    case USBMON_ENOENT:
    case USBMON_ECONNRESET:
        return XFER_CANCELLED;
    default:
        return XFER_IOERROR; // -EPROTO, -EILSEQ, -ETIME and the like
    }
}

namespace {

// The device the replay plays, found in the capture's first records that
// settle it: want's, once its traffic on our endpoints shows it is no hub (a hub
// with its descriptor ends the search, to be refused), or without want, the
// first of our vendor that is no hub, or one sent our command words.
// -1 when the capture does not open; why: where it stopped early, if it did.
int scan_for(const char *path, const RecDevice *want, Census *c, const SeenDevice **found,
             char *why, char *err, int errcap)
{
    RecReader in;
    if (open_capture(path, &in, err, errcap) < 0)
        return -1;
    const SeenDevice *hit = nullptr;
    Record r;
    while (!hit && next_record(&in, &r) == 1) {
        SeenDevice *sd = census_take(c, r);
        if (!sd)
            continue;
        if (want) {
            if (sd->d.bus != want->bus || sd->d.dev != want->dev)
                continue;
            if (sd->seen.descriptor && sd->device_class == HUB_CLASS)
                break; // refused by the caller
            // A hub has no bulk endpoints: traffic on ours settles it.
            if (sd->seen.our_endpoints)
                hit = sd;
        } else if (sd->seen.descriptor ? sd->seen.vendor == DEVICE_VENDOR && !is_hub(*sd)
                                       : is_command(r)) {
            hit = sd;
        }
    }
    close_capture(&in);
    snprintf(why, REC_WHY_MAX, "%s", in.why);
    *found = hit;
    return 0;
}

const SeenDevice *census_device(const Census &c, const RecDevice &want)
{
    const SeenDevice *hit = nullptr;
    for (int i = 0; i < c.device_count; i++)
        if (c.devices[i].d.bus == want.bus && c.devices[i].d.dev == want.dev)
            hit = &c.devices[i];
    return hit;
}

void say_hub(const char *path, const SeenDevice &hub, char *err, int errcap)
{
    char what[64];
    if (hub.seen.descriptor)
        snprintf(what, sizeof what, "%04x:%04x, device class 9", hub.seen.vendor, hub.seen.product);
    else if (hub.d.dev == ROOT_HUB)
        snprintf(what, sizeof what, "the root hub of bus %u", hub.d.bus);
    else
        snprintf(what, sizeof what, "it is sent hub port requests");
    say(err, errcap, path, "device %u.%u is a hub (%s), not a device to replay", hub.d.bus,
        hub.d.dev, what);
}

void say_not_found(const char *path, const RecDevice *want, const char *why, char *err, int errcap)
{
    char stopped[REC_WHY_MAX + 4] = "";
    if (why[0])
        snprintf(stopped, sizeof stopped, " (%s)", why);
    if (want)
        say(err, errcap, path, "no device %u.%u in the capture%s", want->bus, want->dev, stopped);
    else
        say(err, errcap, path,
            "no device of vendor 0x833c in the capture (--address BUS.DEV picks one)%s", stopped);
}

} // namespace

int recording_find_device(const char *path, const RecDevice *want, RecDevice *found,
                          int64_t *first_us, char *err, int errcap, RecSeen *seen)
{
    if (want && want->dev == 0) {
        say(err, errcap, path,
            "address %u.0 is where each device of bus %u answers while it is enumerated, before "
            "it has its own: not a device to replay (--address takes one's BUS.DEV)",
            want->bus, want->bus);
        return -1;
    }
    static Census c;
    c.device_count = 0;
    c.reset_count = 0;
    c.asked_count = 0;
    char why[REC_WHY_MAX] = "";
    const SeenDevice *hit = nullptr;
    if (scan_for(path, want, &c, &hit, why, err, errcap) != 0)
        return -1;
    if (want && !hit) {
        hit = census_device(c, *want);
        if (hit && is_hub(*hit)) {
            say_hub(path, *hit, err, errcap);
            return -1;
        }
    }
    if (!hit) {
        say_not_found(path, want, why, err, errcap);
        return -1;
    }
    *found = hit->d;
    *first_us = hit->first_us;
    if (seen)
        *seen = hit->seen;
    return 0;
}

int stream_open(RecStream *s, const char *path, RecDevice dev, uint8_t ep, char *err, int errcap)
{
    if (open_capture(path, &s->in, err, errcap) < 0)
        return -1;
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
    close_capture(&s->in);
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
    if (open_capture(path, &w->in, err, errcap) < 0)
        return -1;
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
    close_capture(&w->in);
}

int64_t hub_watch_next(RecHubWatch *w, int64_t after_us, int64_t until_us)
{
    const RecDevice &d = w->dev;
    for (;;) {
        if (w->found_us > after_us)
            return w->found_us <= until_us ? w->found_us : -1;
        if (!w->have_next) {
            Record r;
            if (w->at_end || next_record(&w->in, &r) != 1) {
                w->at_end = true;
                return -1;
            }
            if (r.bus != d.bus || r.dev == d.dev || (d.hub && r.dev != d.hub))
                continue;
            bool report = r.xfer_type == USBMON_TYPE_INTERRUPT && r.event == 'C' && r.status == 0 &&
                          (!d.hub || reports_port(r, d.port));
            bool clear = is_setup(r, 0x23, REQ_CLEAR_FEATURE) &&
                         r.setup.value == C_PORT_CONNECTION &&
                         (!d.hub || static_cast<uint8_t>(r.setup.index) == d.port);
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
