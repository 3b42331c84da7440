// The capture reader against small captures written here with libpcap's
// own writer, each showing one thing a real capture holds.
#include "recording.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <memory>
#include <pcap/pcap.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>
#include <zlib.h>

namespace {

// Builds small captures in memory from lists of Rec, writes them to temporary files and checks
// what the reader makes of them. A test makes its records with the submit, done and control
// helpers. packet() then lays each one out as a usbmon header with its data behind it, and
// write_capture() or write_pcapng() wraps the result in a file. The path goes to transfers(),
// find() or a hub watch, which run the reader over it. transfers() and several tests keep the
// reader's state in a static object, so each closes it before it is opened again.
struct Rec {
    uint64_t urb;
    // 'S' for a submit, 'C' for a completion; the reader pairs the two by urb.
    char event;
    uint8_t xfer; // 1 interrupt, 2 control, 3 bulk
    uint8_t ep;
    uint8_t dev;
    // In ticks of the file the record goes to: microseconds by default, other units where a test
    // picks another resolution.
    int64_t t_us;
    int32_t status;
    // The length the URB claims, independent of data.size(): a record may claim 38428 bytes and
    // hold 256.
    uint32_t urb_len;
    std::vector<uint8_t> data; // as captured
    // Unless this is set, packet() leaves the setup bytes zero and flags them as absent.
    bool has_setup = false;
    Setup setup{};
    uint32_t data_len_field = UINT32_MAX; // the header's captured length, if it differs
};

// A bulk submit of device 2, which packet() puts on bus 1. Status -115 is Linux's -EINPROGRESS,
// which a URB carries while it is in flight.
Rec submit(uint64_t urb, uint8_t ep, int64_t t, uint32_t len, std::vector<uint8_t> data = {})
{
    return Rec{urb, 'S', 3, ep, 2, t, -115, len, std::move(data)};
}

// The completion of a bulk submit with the same urb. len is what the header claims and data what
// the record holds; they are given apart so that a test can make them disagree.
Rec done(uint64_t urb, uint8_t ep, int64_t t, int32_t status, uint32_t len,
         std::vector<uint8_t> data = {})
{
    return Rec{urb, 'C', 3, ep, 2, t, status, len, std::move(data)};
}

// The endpoint is 0 with the direction bit of the request type: 0xA3 gives 0x80, 0x23 gives 0. The
// URB length is the setup's own length field.
Rec control_submit(uint64_t urb, uint8_t dev, int64_t t, Setup s)
{
    Rec r{urb, 'S', 2, static_cast<uint8_t>(s.request_type & 0x80), dev, t, -115, s.length, {}};
    r.has_setup = true;
    r.setup = s;
    return r;
}

// Completes an IN control transfer with success; the URB length is the size of the reply, so the
// two agree here.
Rec control_done(uint64_t urb, uint8_t dev, int64_t t, const std::vector<uint8_t> &data)
{
    auto n = static_cast<uint32_t>(data.size());
    return Rec{urb, 'C', 2, 0x80, dev, t, 0, n, data};
}

// Fills in only the length, the type and the vendor, low byte first: 0x833C becomes 3C 83 at bytes
// 8 and 9. The class stays 0, so the device does not look like a hub unless a test changes it.
std::vector<uint8_t> device_descriptor(uint16_t vendor)
{
    std::vector<uint8_t> d(18, 0);
    d[0] = 18;
    d[1] = 1;
    d[8] = static_cast<uint8_t>(vendor);
    d[9] = static_cast<uint8_t>(vendor >> 8);
    return d;
}

// Sent on bulk OUT 0x03, these bytes are enough for the search to pick a device whose descriptor
// the capture lacks.
const std::vector<uint8_t> SETUP_1 = {0x6B, 0xB6, 0xB6, 0x6B};
// The high byte of the value is the descriptor type, 1 for device, and the low byte its index; 18
// is the full length of a device descriptor.
const Setup GET_DEVICE = {RT_DEVICE_IN, REQ_GET_DESCRIPTOR, 0x0100, 0, 18};

// Copies v in host byte order, the order usbmon uses. The width written is that of T, so callers
// name the type where the argument alone would not settle it. p must already reach off + sizeof v:
// nothing grows here.
template <typename T> void put(std::vector<uint8_t> &p, int off, T v)
{
    memcpy(p.data() + off, &v, sizeof v);
}

// A record as usbmon writes it, with a header of hs bytes (64 or 48).
std::vector<uint8_t> packet(const Rec &r, int hs)
{
    // Zero-filled, so header fields not set below read as 0. Among them are usbmon's own
    // timestamps at bytes 16 to 27: the time of a record is only in the file's record header.
    std::vector<uint8_t> p(static_cast<size_t>(hs) + r.data.size(), 0);
    put(p, 0, r.urb);
    p[8] = static_cast<uint8_t>(r.event);
    p[9] = r.xfer;
    p[10] = r.ep;
    p[11] = r.dev;
    // The bus number; every record is on bus 1, which is why the tests ask for devices 1.x.
    put<uint16_t>(p, 12, 1);
    // In usbmon's two flag bytes 0 means present: byte 14 speaks for the setup packet, byte 15 for
    // the data.
    p[14] = r.has_setup ? 0 : '-';
    p[15] = r.data.empty() ? '<' : 0;
    put<int32_t>(p, 28, r.status);
    put(p, 32, r.urb_len);
    // Normally the size of data; a test sets data_len_field to write a captured length that the
    // record does not bear out.
    put<uint32_t>(p, 36,
                  r.data_len_field != UINT32_MAX ? r.data_len_field
                                                 : static_cast<uint32_t>(r.data.size()));
    if (r.has_setup) {
        p[40] = r.setup.request_type;
        p[41] = r.setup.request;
        put(p, 42, r.setup.value);
        put(p, 44, r.setup.index);
        put(p, 46, r.setup.length);
    }
    // data() of an empty vector may be null, which memcpy must not be given even for a size of 0.
    if (!r.data.empty())
        memcpy(p.data() + hs, r.data.data(), r.data.size());
    return p;
}

std::string temp_path(const char *ext)
{
    // The process id keeps test processes running side by side apart, and the counter the files
    // within one of them.
    static int serial;
    return testing::TempDir() + "rec" + std::to_string(getpid()) + "_" + std::to_string(serial++) +
           ext;
}

// Writes a capture; header is 64 (link type 220) or 48 (189) bytes. t_us is
// in nanoseconds with NANO.
std::string write_capture(const std::vector<Rec> &recs, int link = DLT_USB_LINUX_MMAPPED,
                          u_int precision = PCAP_TSTAMP_PRECISION_MICRO)
{
    std::string path = temp_path(".pcap");
    // A handle without a device behind it: it only supplies the link type, snapshot length and
    // time precision for the file header.
    pcap_t *dead = pcap_open_dead_with_tstamp_precision(link, 262144, precision);
    pcap_dumper_t *d = pcap_dump_open(dead, path.c_str());
    int hs = link == DLT_USB_LINUX_MMAPPED ? 64 : 48;
    int64_t per_sec = precision == PCAP_TSTAMP_PRECISION_NANO ? 1000000000 : 1000000;
    for (const Rec &r : recs) {
        std::vector<uint8_t> p = packet(r, hs);
        pcap_pkthdr h{};
        h.ts.tv_sec = r.t_us / per_sec;
        // With nanosecond precision this field holds nanoseconds, in spite of its name: 1.5 s
        // splits into 1 and 500000000.
        h.ts.tv_usec = r.t_us % per_sec;
        // Both lengths are the whole record, so the pcap layer reports nothing as cut short;
        // missing data shows only in the usbmon header.
        h.caplen = h.len = static_cast<bpf_u_int32>(p.size());
        pcap_dump(reinterpret_cast<u_char *>(d), &h, p.data());
    }
    // Closing flushes the file, which has to happen before a test reads or truncates it.
    pcap_dump_close(d);
    pcap_close(dead);
    return path;
}

void append(std::string &out, const void *p, size_t n)
{
    out.append(static_cast<const char *>(p), n);
}

// Writes a value in host byte order and at the width of T. The pcapng fields are packed by width,
// so callers name T for each of them.
template <typename T> void append(std::string &out, T v)
{
    append(out, &v, sizeof v);
}

struct NgInterface {
    uint16_t link;
    // The pcapng if_tsresol: with the top bit clear a negative power of ten, with it set a
    // negative power of two. 6 means microseconds, 0x94 means 2^-20 s.
    uint8_t tsresol;
};

// A pcapng with these interfaces; each record goes to the interface given
// with it, whose ticks its t_us is in. On an interface that is not usbmon's
// a record is 60 bytes of another protocol.
std::string write_pcapng(const std::vector<NgInterface> &ifaces,
                         const std::vector<std::pair<uint32_t, Rec>> &recs)
{
    std::string f;
    append<uint32_t>(f, 0x0A0D0D0A); // section header
    // The block's total length, written again at its end: 4 each for type, length and byte-order
    // magic, 4 for the version, 8 for the section length and 4 for the closing length make 28.
    append<uint32_t>(f, 28);
    // The byte-order magic: from it a reader learns the byte order of the fields that follow.
    append<uint32_t>(f, 0x1A2B3C4D);
    append<uint16_t>(f, 1);
    append<uint16_t>(f, 0);
    // A section length of -1 means that it is not given, so the reader goes on from block to
    // block.
    append<int64_t>(f, -1);
    append<uint32_t>(f, 28);
    for (const NgInterface &i : ifaces) {
        append<uint32_t>(f, 1); // interface description, with if_tsresol
        append<uint32_t>(f, 32);
        append<uint16_t>(f, i.link);
        append<uint16_t>(f, 0);
        append<uint32_t>(f, 262144);
        // Option code 9 is if_tsresol, with one byte of value; options are padded to four bytes.
        append<uint16_t>(f, 9);
        append<uint16_t>(f, 1);
        append<uint32_t>(f, i.tsresol); // the value and its padding
        append<uint32_t>(f, 0);         // end of options
        append<uint32_t>(f, 32);
    }
    for (const auto &[iface, r] : recs) {
        uint16_t link = ifaces[iface].link;
        std::vector<uint8_t> p = link == DLT_USB_LINUX_MMAPPED ? packet(r, 64)
                                 : link == DLT_USB_LINUX       ? packet(r, 48)
                                                               : std::vector<uint8_t>(60, 0xEE);
        // Blocks are multiples of four bytes, so a record of 66 bytes takes 68 and one of 60 stays
        // as it is.
        uint32_t padded = (static_cast<uint32_t>(p.size()) + 3) & ~3u;
        auto ticks = static_cast<uint64_t>(r.t_us);
        append<uint32_t>(f, 6); // enhanced packet
        // 32 is the block without its data: eight fields of four bytes, the closing length
        // included.
        append<uint32_t>(f, 32 + padded);
        append<uint32_t>(f, iface);
        // The 64-bit time is stored as two halves, the high one first whatever the byte order.
        append<uint32_t>(f, static_cast<uint32_t>(ticks >> 32));
        append<uint32_t>(f, static_cast<uint32_t>(ticks));
        // Captured and original length, both without padding, so they have to be written before p
        // is resized.
        append<uint32_t>(f, static_cast<uint32_t>(p.size()));
        append<uint32_t>(f, static_cast<uint32_t>(p.size()));
        p.resize(padded, 0);
        append(f, p.data(), p.size());
        append<uint32_t>(f, 32 + padded);
    }
    std::string path = temp_path(".pcapng");
    FILE *out = fopen(path.c_str(), "wb");
    fwrite(f.data(), 1, f.size(), out);
    fclose(out);
    return path;
}

// A pcapng of one usbmon interface whose if_tsresol is tsresol; each
// record's t_us is then in that interface's ticks.
std::string write_pcapng(const std::vector<Rec> &recs, uint8_t tsresol)
{
    std::vector<std::pair<uint32_t, Rec>> on_first;
    on_first.reserve(recs.size());
    for (const Rec &r : recs)
        on_first.emplace_back(0, r);
    return write_pcapng({{DLT_USB_LINUX_MMAPPED, tsresol}}, on_first);
}

// Reads the file as bytes, so that a test can damage it at a known offset or send it through a
// pipe.
std::string read_whole(const std::string &path)
{
    std::string s;
    FILE *f = fopen(path.c_str(), "rb");
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        s.append(buf, n);
    fclose(f);
    return s;
}

// The transfers of one endpoint of device 1.2, in order.
std::vector<RecTransfer> transfers(const std::string &path, uint8_t ep, bool *cut = nullptr,
                                   std::string *why = nullptr)
{
    // One stream object serves every call, so it must be closed before this returns.
    static RecStream s;
    char err[256];
    // An EXPECT because gtest's ASSERT macros return without a value, which a function with a
    // result cannot do.
    EXPECT_EQ(stream_open(&s, path.c_str(), RecDevice{1, 2}, ep, err, sizeof err), 0) << err;
    std::vector<RecTransfer> out;
    while (const RecTransfer *t = stream_peek(&s)) {
        // A copy, because the entry peeked at is about to be popped. The tests read its data after
        // the stream is closed.
        out.push_back(*t);
        stream_pop(&s);
    }
    // The stream's verdict on the file is taken once everything has been read and before the
    // close.
    if (cut)
        *cut = s.truncated;
    if (why)
        *why = s.in.why;
    stream_close(&s);
    return out;
}

// Returns the reader's message, or an empty string on success, so a test can compare against ""
// and have the reason printed on failure. A null want searches by vendor; otherwise the device at
// that address is looked up.
std::string find(const std::string &path, const RecDevice *want, RecDevice *found,
                 RecSeen *seen = nullptr)
{
    char err[512] = "";
    int64_t first;
    if (recording_find_device(path.c_str(), want, found, &first, err, sizeof err, seen) != 0)
        return err;
    return "";
}

bool has(const std::string &text, const std::string &part)
{
    return text.find(part) != std::string::npos;
}

TEST(Recording, PairsEachSubmitWithItsCompletionByUrbAcrossReusedIds)
{
    // usbmon shows the same URB address for every transfer of a synchronous
    // host; another endpoint's transfer in between does not disturb the pair.
    auto path = write_capture({
        submit(0xA, 0x81, 1000, 70000),
        submit(0xB, 0x03, 1100, 4, SETUP_1),
        done(0xB, 0x03, 1200, 0, 4),
        done(0xA, 0x81, 51000, 0, 3, {1, 2, 3}),
        submit(0xA, 0x81, 52000, 70000),
        done(0xA, 0x81, 52500, -32, 0),
    });
    // The pairs are 1000 with 51000 and 52000 with 52500. Had the first use of 0xA not been
    // forgotten on completion, the second would have been matched wrongly.
    auto t = transfers(path, 0x81);
    ASSERT_EQ(t.size(), 2u);
    EXPECT_TRUE(t[0].completed);
    EXPECT_EQ(t[0].complete_us - t[0].submit_us, 50000);
    EXPECT_EQ(t[0].want, 70000u);
    EXPECT_EQ(t[0].len, 3u);
    EXPECT_EQ(std::vector<uint8_t>(t[0].data, t[0].data + 3), (std::vector<uint8_t>{1, 2, 3}));
    EXPECT_EQ(t[1].status, USBMON_EPIPE);
    EXPECT_EQ(t[1].complete_us - t[1].submit_us, 500);
    auto out = transfers(path, 0x03);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].len, 4u);
}

TEST(Recording, ASubmitThatNeverCompletesIsUnansweredAndTheNextOneStillPairs)
{
    // QEMU's capture records no completion for a transfer the host gave up on.
    auto path = write_capture({
        submit(0x10, 0x82, 1000, 4096),
        submit(0x11, 0x82, 2001000, 4096),
        done(0x11, 0x82, 2001500, 0, 8, {1, 2, 3, 4, 5, 6, 7, 8}),
        submit(0x12, 0x82, 3000000, 4096),
    });
    // Three transfers come out in the order of their submits although only the middle one has a
    // completion: a missing answer must neither hide a transfer nor hold up those behind it.
    auto t = transfers(path, 0x82);
    ASSERT_EQ(t.size(), 3u);
    EXPECT_FALSE(t[0].completed);
    EXPECT_TRUE(t[1].completed);
    EXPECT_EQ(t[1].len, 8u);
    EXPECT_FALSE(t[2].completed); // the capture ended with it in flight
}

TEST(Recording, DataCapturedShortOfItsLengthReadsAsZeros)
{
    // QEMU keeps 256 bytes and counts its 64-byte header in the captured length.
    std::vector<uint8_t> head(256, 0x5A);
    Rec c = done(0x20, 0x81, 2000, 0, 38428, head);
    // 320 claimed where the record holds 256. Taken at its word it would read 64 bytes past the
    // data, so captured has to come out as 256.
    c.data_len_field = 256 + 64;
    auto t = transfers(write_capture({submit(0x20, 0x81, 1000, 0), c}), 0x81);
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(t[0].len, 38428u);
    EXPECT_EQ(t[0].captured, 256u);
    EXPECT_EQ(t[0].data[255], 0x5A);
    // Byte 256 is the first one not kept and 38427 the last of the transfer's length; both have to
    // be readable.
    EXPECT_EQ(t[0].data[256], 0);
    EXPECT_EQ(t[0].data[38427], 0);
}

TEST(Recording, AnOutCompletionWithoutLengthTakesTheSubmittedOne)
{
    // The completion claims 0 bytes, so the 4 must come from the submit.
    auto t = transfers(
        write_capture({submit(0x30, 0x03, 1000, 4, SETUP_1), done(0x30, 0x03, 1100, 0, 0)}), 0x03);
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(t[0].len, 4u);
}

TEST(Recording, ReadsTheShortHeaderOfLinkType189)
{
    // Each record here is 48 + 2 bytes, shorter than the other link type's header alone, so the
    // reader has to take the header size from the link type.
    auto path = write_capture({submit(0x40, 0x81, 1000, 64), done(0x40, 0x81, 1500, 0, 2, {7, 8})},
                              DLT_USB_LINUX);
    auto t = transfers(path, 0x81);
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(t[0].len, 2u);
    EXPECT_EQ(t[0].data[1], 8);
}

TEST(Recording, APeekWithALimitReadsNoFurtherThanIt)
{
    auto path = write_capture({
        submit(1, 0x81, 1000, 64),
        done(1, 0x81, 2000, 0, 0),
        submit(2, 0x81, 3000, 64),
        done(2, 0x81, 4000, 0, 0),
        submit(3, 0x03, 9000000, 4, SETUP_1),
    });
    static RecStream s;
    char err[256];
    ASSERT_EQ(stream_open(&s, path.c_str(), RecDevice{1, 2}, 0x03, err, sizeof err), 0);
    // Endpoint 0x03 has nothing before 9000000, so without the limit the reader would run through
    // the whole file. Stopping at 2500 it may see the record at 3000 but not the one at 4000.
    EXPECT_EQ(stream_peek_until(&s, 2500), nullptr);
    // A null from the limit is not the end of the capture; the plain peek below goes on from where
    // this one stopped.
    EXPECT_FALSE(s.at_end);
    EXPECT_LT(s.read_us, 4000);
    const RecTransfer *t = stream_peek(&s);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->submit_us, 9000000);
    stream_close(&s);
}

TEST(Recording, ACutOffFileYieldsItsWholeRecordsAndSaysSo)
{
    auto path = write_capture({
        submit(0x50, 0x81, 1000, 70000),
        done(0x50, 0x81, 2000, 0, 1000, std::vector<uint8_t>(1000, 1)),
        submit(0x51, 0x81, 3000, 70000),
        done(0x51, 0x81, 4000, 0, 1000, std::vector<uint8_t>(1000, 2)),
    });
    // tcpdump killed in mid-write: the last record loses its tail.
    ASSERT_EQ(truncate(path.c_str(), 24 + 3 * (16 + 64) + 1000 + 16 + 64 + 10), 0);
    // The cut leaves 1354 bytes: 24 of file header, 1240 for three whole records (3 times 80, plus
    // 1000 of data), and 90 of the fourth, which needed 1080.
    bool cut = false;
    std::string why;
    auto t = transfers(path, 0x81, &cut, &why);
    EXPECT_TRUE(cut);
    EXPECT_TRUE(has(why, "the file is cut off in record 4 (truncated dump file")) << why;
    // The fourth record was the second transfer's completion, so its submit is still reported, as
    // unanswered.
    ASSERT_EQ(t.size(), 2u);
    EXPECT_TRUE(t[0].completed);
    EXPECT_FALSE(t[1].completed);
}

TEST(Recording, ADamagedRecordIsNamedWithLibpcapsReasonAndEndsTheCaptureThere)
{
    std::vector<Rec> recs = {
        submit(0x50, 0x81, 1000, 70000),
        done(0x50, 0x81, 2000, 0, 4, {1, 2, 3, 4}),
        submit(0x51, 0x81, 3000, 70000),
        done(0x51, 0x81, 4000, 0, 4, {5, 6, 7, 8}),
    };
    auto path = write_capture(recs);
    // Record 3's captured length, in the middle of the file, overwritten.
    std::string bytes = read_whole(path);
    // The third record starts at 188: the file header of 24, two records of 80 bytes of headers
    // each, and the second one's 4 bytes of data. Its captured length is 8 bytes in, behind the
    // two time fields.
    size_t third = 24 + 2 * (16 + 64) + 4;
    memset(&bytes[third + 8], 0xFF, 4);
    FILE *f = fopen(path.c_str(), "wb");
    fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
    bool cut = false;
    std::string why;
    auto t = transfers(path, 0x81, &cut, &why);
    // The same flag as for a cut-off file: in both cases the records before the bad one count and
    // nothing after it does.
    EXPECT_TRUE(cut);
    EXPECT_TRUE(has(why, "record 3 is damaged (invalid packet capture length")) << why;
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(t[0].len, 4u);
    // Damaged before the device shows: the search says where it stopped.
    memset(&bytes[24 + 8], 0xFF, 4);
    f = fopen(path.c_str(), "wb");
    fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
    RecDevice found;
    EXPECT_TRUE(has(find(path, nullptr, &found), "picks one) (record 1 is damaged (invalid packet"))
        << find(path, nullptr, &found);
}

// In each case the wrong candidate comes first in the file, so a search that settled for the first
// device it met would fail.
TEST(Recording, FindsTheDeviceOfVendor833cAmongOthers)
{
    struct Case {
        const char *what;
        std::vector<Rec> recs;
        uint8_t dev;
    };
    std::vector<Case> cases = {
        {"by its device descriptor",
         {control_submit(1, 3, 10, GET_DEVICE), control_done(1, 3, 20, device_descriptor(0x1234)),
          control_submit(1, 2, 30, GET_DEVICE), control_done(1, 2, 40, device_descriptor(0x833C))},
         2},
        {"by its command words, with no descriptor in the capture",
         {submit(1, 0x03, 10, 4, {0, 0, 0, 0}), Rec{2, 'S', 3, 0x03, 5, 20, -115, 4, SETUP_1}},
         5},
        {"not one whose descriptor names another vendor, whatever its bulk OUT carries",
         {control_submit(1, 3, 10, GET_DEVICE), control_done(1, 3, 20, device_descriptor(0x1234)),
          Rec{2, 'S', 3, 0x03, 3, 30, -115, 4, SETUP_1}, control_submit(1, 4, 40, GET_DEVICE),
          control_done(1, 4, 50, device_descriptor(0x833C))},
         4},
        {"not address 0, where each device answers while it is enumerated",
         {control_submit(1, 0, 10, GET_DEVICE), control_done(1, 0, 20, device_descriptor(0x833C)),
          control_submit(1, 6, 30, GET_DEVICE), control_done(1, 6, 40, device_descriptor(0x833C))},
         6},
    };
    for (const Case &c : cases) {
        RecDevice found{};
        EXPECT_EQ(find(write_capture(c.recs), nullptr, &found), "") << c.what;
        EXPECT_EQ(found.bus, 1) << c.what;
        EXPECT_EQ(found.dev, c.dev) << c.what;
    }
}

TEST(Recording, AddressPicksAnotherDevice)
{
    auto path = write_capture(
        {control_submit(1, 3, 10, GET_DEVICE), control_done(1, 3, 20, device_descriptor(0x1234))});
    // An address given overrides the vendor: 1.3 is accepted here, while the search without an
    // address refuses the same capture.
    RecDevice want{1, 3}, found{};
    EXPECT_EQ(find(path, &want, &found), "");
    EXPECT_EQ(found.dev, 3);
    RecDevice absent{1, 9};
    EXPECT_NE(find(path, &absent, &found).find("no device 1.9"), std::string::npos);
    EXPECT_NE(find(path, nullptr, &found).find("no device of vendor 0x833c"), std::string::npos);
}

TEST(Recording, AddressRefusesAHubAndAddressZeroAndSaysWhatIsThere)
{
    std::vector<uint8_t> hub_descriptor = device_descriptor(0x1A40);
    // Device class 9 is the hub class. Bytes 10 and 11 are the product, which the message shows as
    // 0101.
    hub_descriptor[4] = 9;
    hub_descriptor[10] = 0x01;
    hub_descriptor[11] = 0x01;
    auto path = write_capture({
        control_submit(1, 1, 10, {0xA3, 0, 0, 1, 4}), // the root hub's port 1
        control_submit(2, 3, 20, GET_DEVICE), control_done(2, 3, 30, hub_descriptor),
        control_submit(3, 0, 40, GET_DEVICE),
        control_submit(4, 5, 50, {0xA3, 0, 0, 2, 4}), // a hub whose descriptor is not there
    });
    // Three ways to know a hub: the root hub of its bus, a hub by its descriptor, and one known
    // only from the port requests it is sent. Address 0 is refused although a descriptor request
    // went to it.
    struct Case {
        RecDevice want;
        const char *said;
    } cases[] = {
        {{1, 1}, "device 1.1 is a hub (the root hub of bus 1), not a device to replay"},
        {{1, 3}, "device 1.3 is a hub (1a40:0101, device class 9)"},
        {{1, 5}, "device 1.5 is a hub (it is sent hub port requests)"},
        {{1, 0}, "address 1.0 is where each device of bus 1 answers while it is enumerated"},
    };
    for (const Case &c : cases) {
        RecDevice found{};
        std::string err = find(path, &c.want, &found);
        EXPECT_TRUE(has(err, c.said)) << err;
    }
}

TEST(Recording, AddressTellsWhatTheCaptureShowsOfTheDevice)
{
    auto path = write_capture({
        control_submit(1, 3, 10, GET_DEVICE),
        control_done(1, 3, 20, device_descriptor(0x1234)),
        Rec{2, 'S', 1, 0x83, 3, 30, -115, 8, {}}, // interrupt only
        submit(3, 0x81, 40, 512),
    });
    struct Case {
        RecDevice want;
        // What seen should report. Device 3 has a descriptor but only control and interrupt
        // traffic; device 2 has no descriptor but a bulk transfer on 0x81.
        bool descriptor, ours;
    } cases[] = {{{1, 3}, true, false}, {{1, 2}, false, true}};
    for (const Case &c : cases) {
        RecDevice found{};
        RecSeen seen{};
        EXPECT_EQ(find(path, &c.want, &found, &seen), "");
        EXPECT_EQ(found.dev, c.want.dev);
        EXPECT_EQ(seen.descriptor, c.descriptor) << int{c.want.dev};
        EXPECT_EQ(seen.our_endpoints, c.ours) << int{c.want.dev};
        if (c.descriptor) {
            EXPECT_EQ(seen.vendor, 0x1234);
        }
    }
}

TEST(Recording, RefusesWhatIsNotAUsbCapture)
{
    std::string text = testing::TempDir() + "not-a-capture.txt";
    FILE *f = fopen(text.c_str(), "w");
    fputs("cmd * withhold\n", f);
    fclose(f);
    RecDevice found;
    EXPECT_NE(find(text, nullptr, &found).find("not a capture file"), std::string::npos);
    // A well-formed capture this time, so it opens and is refused for its link type; 1 is
    // Ethernet.
    auto ether = write_capture({submit(1, 0x81, 10, 64)}, DLT_EN10MB);
    EXPECT_NE(find(ether, nullptr, &found).find("link type 1 is not Linux USB"), std::string::npos);
}

TEST(Recording, TheHubShowsTheDisconnectAfterTheDevicesLastTransfer)
{
    // The leading :: is needed: inside a TEST body plain Setup finds a member that gtest's Test
    // class declares to catch misspellings of SetUp.
    constexpr ::Setup port_status = {0xA3, 0, 0, 1, 4};
    // Clear feature 16, the connection change, on port 1: the host's acknowledgement that the port
    // changed.
    constexpr ::Setup clear_connection = {0x23, 1, 16, 1, 0};
    // Device 1.2 on a root port (the root hub is 1.1), or behind a hub, 1.3.
    for (uint8_t hub : {uint8_t{1}, uint8_t{3}}) {
        SCOPED_TRACE(hub);
        // The hub's interrupt report has a bit for each port, with bit 0 for the hub itself: 2 is
        // port 1.
        Rec report{9, 'C', 1, 0x81, hub, 5000, 0, 2, {2, 0}};
        auto path = write_capture({
            submit(1, 0x81, 1000, 70000),
            done(1, 0x81, 2000, 0, 28, std::vector<uint8_t>(28, 0)),
            report,
            control_submit(10, hub, 5100, port_status),
            control_done(10, hub, 5200, {1, 1, 1, 0}),
            control_submit(11, hub, 5300, clear_connection),
        });
        static RecHubWatch w;
        char err[256];
        ASSERT_EQ(hub_watch_open(&w, path.c_str(), RecDevice{1, 2}, err, sizeof err), 0);
        EXPECT_EQ(hub_watch_next(&w, 2000, 4000), -1); // not read that far yet
        // The disconnect is timed at the request that clears the change, 5300; the hub's report at
        // 5000 is kept beside it. Asking again from 5300 finds no second one.
        EXPECT_EQ(hub_watch_next(&w, 2000, INT64_MAX), 5300);
        EXPECT_EQ(w.report_us, 5000);
        EXPECT_EQ(hub_watch_next(&w, 5300, INT64_MAX), -1);
        hub_watch_close(&w);
    }
}

TEST(Recording, OnlyTheDevicesOwnPortChangeIsItsDisconnect)
{
    // The device's enumeration shows its port: the hub resets the port, then
    // the kernel reads the new device's descriptor. Another device's port
    // changes on the same hub, and the same port number on another hub,
    // long before the device's own unplug, are not its disconnect.
    static constexpr ::Setup port_status = {0xA3, 0, 0, 1, 4};
    struct Case {
        uint8_t hub, port, other_hub;
    } cases[] = {{1, 1, 3}, {3, 2, 1}};
    for (const Case &c : cases) {
        SCOPED_TRACE(int{c.hub});
        // Builds one port change as seen on the hub: the report at t with the port's bit set, then
        // the clearing request at t + 300. port_status is static so that the lambda can use it
        // without a capture.
        auto change = [](uint8_t hub, uint8_t port, int64_t t) {
            Rec report{9, 'C', 1, 0x81, hub, t, 0, 1, {static_cast<uint8_t>(1u << port)}};
            return std::vector<Rec>{
                report, control_submit(10, hub, t + 100, port_status),
                control_submit(11, hub, t + 300, ::Setup{0x23, 1, 16, port, 0})};
        };
        // The port reset at 1000 comes before the descriptor read at 60000, which is how the
        // search ties the device to a hub and port.
        std::vector<Rec> recs = {
            control_submit(1, c.hub, 1000, ::Setup{0x23, 3, 4, c.port, 0}),
            control_submit(2, 2, 60000, GET_DEVICE),
            control_done(2, 2, 61000, device_descriptor(0x833C)),
            submit(3, 0x81, 100000, 70000),
            done(3, 0x81, 200000, 0, 0),
        };
        // The decoys: the next port on the same hub at 1 s, then the same port number on the other
        // hub at 2 s. The device still transfers at 30 s, so neither can be its unplug.
        for (const Rec &r : change(c.hub, static_cast<uint8_t>(c.port + 1), 1000000))
            recs.push_back(r);
        for (const Rec &r : change(c.other_hub, c.port, 2000000))
            recs.push_back(r);
        recs.push_back(submit(4, 0x81, 30000000, 70000));
        recs.push_back(done(4, 0x81, 30100000, 0, 0));
        for (const Rec &r : change(c.hub, c.port, 31000000))
            recs.push_back(r);
        auto path = write_capture(recs);
        RecDevice found{};
        ASSERT_EQ(find(path, nullptr, &found), "");
        EXPECT_EQ(found.hub, c.hub);
        EXPECT_EQ(found.port, c.port);
        static RecHubWatch w;
        char err[256];
        ASSERT_EQ(hub_watch_open(&w, path.c_str(), found, err, sizeof err), 0);
        // The search starts at 200000, before both decoys, so they have to be passed over:
        // 31000300 is the device's own change at 31000000 plus 300.
        EXPECT_EQ(hub_watch_next(&w, 200000, INT64_MAX), 31000300);
        EXPECT_EQ(w.report_us, 31000000);
        hub_watch_close(&w);
    }
}

TEST(Recording, ATimeIsReadInEveryResolutionAFileGives)
{
    // A submit and its completion 1.5 s later, at 1700000000 s after 1970.
    constexpr int64_t submit_us = 1700000000000000, done_us = 1700000001500000;
    struct Case {
        const char *what;
        uint8_t tsresol; // pcapng's if_tsresol; 0xFF: classic pcap in nanoseconds
        int64_t per_sec;
    } cases[] = {
        {"pcapng in microseconds", 6, 1000000},
        {"pcapng in nanoseconds", 9, 1000000000},
        {"pcapng in tenths", 1, 10},
        {"pcapng in 2^-1 s", 0x81, 2},
        {"pcapng in 2^-20 s", 0x94, 1 << 20},
        {"classic pcap in nanoseconds", 0xFF, 1000000000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Every per_sec is even, so half a second is a whole number of ticks: in tenths the
        // completion is at 17000000015, and the largest values, in nanoseconds, still fit in 64
        // bits.
        std::vector<Rec> recs = {submit(1, 0x81, 1700000000 * c.per_sec, 64),
                                 done(1, 0x81, 1700000001 * c.per_sec + c.per_sec / 2, 0, 0)};
        auto path = c.tsresol == 0xFF
                        ? write_capture(recs, DLT_USB_LINUX_MMAPPED, PCAP_TSTAMP_PRECISION_NANO)
                        : write_pcapng(recs, c.tsresol);
        auto t = transfers(path, 0x81);
        ASSERT_EQ(t.size(), 1u);
        EXPECT_EQ(t[0].submit_us, submit_us);
        EXPECT_EQ(t[0].complete_us, done_us);
    }
}

TEST(Recording, ATimeOutOfRangeEndsTheCaptureAndOneGoingBackIsNoDelay)
{
    // In seconds (if_tsresol 2^0), a 64-bit time is far beyond what
    // microseconds hold.
    auto path = write_pcapng(
        {
            submit(1, 0x81, 1700000010, 64),
            done(1, 0x81, 1700000005, 0, 0), // the clock stepped back
            submit(2, 0x81, 1700000020, 64),
            done(2, 0x81, int64_t{1} << 62, 0, 0),
        },
        0x80);
    bool cut = false;
    std::string why;
    auto t = transfers(path, 0x81, &cut, &why);
    ASSERT_EQ(t.size(), 2u);
    // The completion is stamped 5 s before its submit; the reader moves it up to the submit,
    // giving a delay of 0 and not a negative one.
    EXPECT_EQ(t[0].complete_us, t[0].submit_us);
    EXPECT_FALSE(t[1].completed);
    EXPECT_TRUE(cut);
    EXPECT_TRUE(has(why, "record 4 is damaged (its time, 4611686018427387904 s after 1970, is "
                         "out of range)"))
        << why;
}

TEST(Recording, APcapngKeepsItsUsbmonInterfacesAmongOthers)
{
    // dumpcap on eth0, usbmon1 and usbmon2 at once: libpcap alone stops at
    // the first interface whose link type differs from the first one's.
    std::vector<NgInterface> ifaces = {{DLT_EN10MB, 6},
                                       {DLT_USB_LINUX_MMAPPED, 6},
                                       {DLT_USB_LINUX, 6},
                                       {DLT_USB_LINUX_MMAPPED, 9}};
    // Another device, on an interface with the 48-byte header; its transfer must not turn up among
    // those of 1.2.
    Rec other = submit(9, 0x81, 1500, 64);
    other.dev = 7;
    auto path = write_pcapng(ifaces, {
                                         {0, Rec{}},
                                         {1, submit(1, 0x81, 1000, 64)},
                                         {2, other},
                                         {0, Rec{}},
                                         {3, done(1, 0x81, 2000000, 0, 2, {7, 8})},
                                     });
    auto t = transfers(path, 0x81);
    ASSERT_EQ(t.size(), 1u);
    // The submit and its completion are on interfaces with different clocks: 2000000 ns is 2000
    // us, less 1000 us gives 1000. They pair only if each time is converted by its own interface's
    // resolution.
    EXPECT_EQ(t[0].complete_us - t[0].submit_us, 1000);
    EXPECT_EQ(t[0].data[1], 8);
    RecDevice found;
    auto ether = write_pcapng({{DLT_EN10MB, 6}, {DLT_EN10MB, 6}}, {{1, Rec{}}});
    EXPECT_TRUE(has(find(ether, nullptr, &found), "link type 1 is not Linux USB"))
        << find(ether, nullptr, &found);
}

// Writes data into a FIFO from a thread, as a shell's <(...) or a pipe does.
struct Pipe {
    std::string path = temp_path(".fifo");
    // Set by the writer thread and polled by the destructor, hence atomic.
    std::atomic<bool> done{false};
    std::thread writer;
    explicit Pipe(std::string data)
    {
        EXPECT_EQ(mkfifo(path.c_str(), 0600), 0);
        // A thread, because opening a FIFO for writing blocks until someone opens it for reading.
        // It holds this, so the Pipe must stay where it is until the join.
        writer = std::thread([this, data = std::move(data)] {
            FILE *f = fopen(path.c_str(), "wb");
            fwrite(data.data(), 1, data.size(), f);
            fclose(f);
            done = true;
        });
    }
    ~Pipe()
    {
        // A failed case may not have read it: a reader lets the writer on.
        int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK);
        char buf[4096];
        // Drains the FIFO until the writer is through: it may be stuck in its open or on a full
        // pipe, and join would then wait forever. The non-blocking read returns at once when there
        // is nothing to take, so the loop sleeps a millisecond.
        while (!done) {
            if (read(fd, buf, sizeof buf) <= 0)
                usleep(1000);
        }
        close(fd);
        writer.join();
        unlink(path.c_str());
    }
};

std::string gzipped(const std::string &plain)
{
    std::string path = temp_path(".pcap.gz");
    gzFile gz = gzopen(path.c_str(), "wb");
    gzwrite(gz, plain.data(), static_cast<unsigned>(plain.size()));
    gzclose(gz);
    return path;
}

TEST(Recording, ReadsAGzipOrAPipeOnceForEveryStream)
{
    auto plain = read_whole(write_capture({
        control_submit(1, 2, 10, GET_DEVICE),
        control_done(1, 2, 20, device_descriptor(0x833C)),
        submit(2, 0x81, 1000, 64),
        done(2, 0x81, 2000, 0, 2, {7, 8}),
        submit(3, 0x03, 3000, 4, SETUP_1),
        done(3, 0x03, 3100, 0, 4),
    }));
    auto gz = gzipped(plain);
    struct Case {
        const char *what;
        std::string data; // written into a pipe; empty: read the file gz
    } cases[] = {{"a gzip file", ""}, {"a pipe", plain}, {"gzip through a pipe", read_whole(gz)}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::unique_ptr<Pipe> pipe;
        // Each pipe case gets a FIFO with a path of its own, so nothing kept from an earlier case
        // can answer for it.
        if (!c.data.empty())
            pipe = std::make_unique<Pipe>(c.data);
        std::string path = pipe ? pipe->path : gz;
        RecDevice found{};
        // The search uses up the pipe, which cannot be rewound, so both calls of transfers() below
        // have to be served from what the reader kept of this first pass.
        ASSERT_EQ(find(path, nullptr, &found), "");
        EXPECT_EQ(found.dev, 2);
        auto frames = transfers(path, 0x81);
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_EQ(frames[0].data[1], 8);
        EXPECT_EQ(transfers(path, 0x03).size(), 1u);
    }
}

TEST(Recording, StatusesBecomeTheLinksOutcomes)
{
    // Negated Linux errno values: -32 is EPIPE and -75 EOVERFLOW; -71, -84 and -62 (EPROTO,
    // EILSEQ, ETIME) are all bus errors; -2 and -104 (ENOENT, ECONNRESET) are what an unlinked URB
    // ends with.
    struct Case {
        int32_t linux_status;
        uint8_t outcome;
    } cases[] = {
        {0, XFER_SUCCESS},   {-32, XFER_STALL},   {-75, XFER_BABBLE},   {-71, XFER_IOERROR},
        {-84, XFER_IOERROR}, {-62, XFER_IOERROR}, {-2, XFER_CANCELLED}, {-104, XFER_CANCELLED},
    };
    for (const Case &c : cases)
        EXPECT_EQ(rec_xfer_status(c.linux_status), c.outcome) << c.linux_status;
}

} // namespace
