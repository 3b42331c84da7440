// The capture reader against small captures written here with libpcap's
// own writer, each showing one thing a real capture holds.
#include "recording.h"

#include <cstdio>
#include <cstring>
#include <gtest/gtest.h>
#include <pcap/pcap.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

struct Rec {
    uint64_t urb;
    char event;
    uint8_t xfer; // 1 interrupt, 2 control, 3 bulk
    uint8_t ep;
    uint8_t dev;
    int64_t t_us;
    int32_t status;
    uint32_t urb_len;
    std::vector<uint8_t> data; // as captured
    bool has_setup = false;
    Setup setup{};
    uint32_t data_len_field = UINT32_MAX; // the header's captured length, if it differs
};

Rec submit(uint64_t urb, uint8_t ep, int64_t t, uint32_t len, std::vector<uint8_t> data = {})
{
    return Rec{urb, 'S', 3, ep, 2, t, -115, len, data};
}

Rec done(uint64_t urb, uint8_t ep, int64_t t, int32_t status, uint32_t len,
         std::vector<uint8_t> data = {})
{
    return Rec{urb, 'C', 3, ep, 2, t, status, len, data};
}

Rec control_submit(uint64_t urb, uint8_t dev, int64_t t, Setup s)
{
    Rec r{urb, 'S', 2, static_cast<uint8_t>(s.request_type & 0x80), dev, t, -115, s.length, {}};
    r.has_setup = true;
    r.setup = s;
    return r;
}

Rec control_done(uint64_t urb, uint8_t dev, int64_t t, std::vector<uint8_t> data)
{
    auto n = static_cast<uint32_t>(data.size());
    return Rec{urb, 'C', 2, 0x80, dev, t, 0, n, data};
}

std::vector<uint8_t> device_descriptor(uint16_t vendor)
{
    std::vector<uint8_t> d(18, 0);
    d[0] = 18;
    d[1] = 1;
    d[8] = static_cast<uint8_t>(vendor);
    d[9] = static_cast<uint8_t>(vendor >> 8);
    return d;
}

const std::vector<uint8_t> SETUP_1 = {0x6B, 0xB6, 0xB6, 0x6B};
const Setup GET_DEVICE = {0x80, 6, 0x0100, 0, 18};

template <typename T> void put(std::vector<uint8_t> &p, int off, T v)
{
    memcpy(p.data() + off, &v, sizeof v);
}

// Writes a capture; header is 64 (link type 220) or 48 (189) bytes.
std::string write_capture(const std::vector<Rec> &recs, int link = DLT_USB_LINUX_MMAPPED)
{
    static int serial;
    std::string path = testing::TempDir() + "rec" + std::to_string(getpid()) + "_" +
                       std::to_string(serial++) + ".pcap";
    pcap_t *dead = pcap_open_dead(link, 262144);
    pcap_dumper_t *d = pcap_dump_open(dead, path.c_str());
    int hs = link == DLT_USB_LINUX_MMAPPED ? 64 : 48;
    for (const Rec &r : recs) {
        std::vector<uint8_t> p(static_cast<size_t>(hs) + r.data.size(), 0);
        put(p, 0, r.urb);
        p[8] = static_cast<uint8_t>(r.event);
        p[9] = r.xfer;
        p[10] = r.ep;
        p[11] = r.dev;
        put<uint16_t>(p, 12, 1);
        p[14] = r.has_setup ? 0 : '-';
        p[15] = r.data.empty() ? '<' : 0;
        put<int32_t>(p, 28, r.status);
        put(p, 32, r.urb_len);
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
        memcpy(p.data() + hs, r.data.data(), r.data.size());
        pcap_pkthdr h{};
        h.ts.tv_sec = r.t_us / 1000000;
        h.ts.tv_usec = r.t_us % 1000000;
        h.caplen = h.len = static_cast<bpf_u_int32>(p.size());
        pcap_dump(reinterpret_cast<u_char *>(d), &h, p.data());
    }
    pcap_dump_close(d);
    pcap_close(dead);
    return path;
}

// The transfers of one endpoint of device 1.2, in order.
std::vector<RecTransfer> transfers(const std::string &path, uint8_t ep, bool *cut = nullptr)
{
    static RecStream s;
    char err[256];
    EXPECT_EQ(stream_open(&s, path.c_str(), RecDevice{1, 2}, ep, err, sizeof err), 0) << err;
    std::vector<RecTransfer> out;
    while (const RecTransfer *t = stream_peek(&s)) {
        out.push_back(*t);
        stream_pop(&s);
    }
    if (cut)
        *cut = s.truncated;
    stream_close(&s);
    return out;
}

std::string find(const std::string &path, const RecDevice *want, RecDevice *found)
{
    char err[512] = "";
    int64_t first;
    if (recording_find_device(path.c_str(), want, found, &first, err, sizeof err) != 0)
        return err;
    return "";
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
    auto t = transfers(path, 0x81);
    ASSERT_EQ(t.size(), 2u);
    EXPECT_TRUE(t[0].completed);
    EXPECT_EQ(t[0].complete_us - t[0].submit_us, 50000);
    EXPECT_EQ(t[0].want, 70000u);
    EXPECT_EQ(t[0].len, 3u);
    EXPECT_EQ(std::vector<uint8_t>(t[0].data, t[0].data + 3), (std::vector<uint8_t>{1, 2, 3}));
    EXPECT_EQ(t[1].status, REC_EPIPE);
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
    c.data_len_field = 256 + 64;
    auto t = transfers(write_capture({submit(0x20, 0x81, 1000, 0), c}), 0x81);
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(t[0].len, 38428u);
    EXPECT_EQ(t[0].captured, 256u);
    EXPECT_EQ(t[0].data[255], 0x5A);
    EXPECT_EQ(t[0].data[256], 0);
    EXPECT_EQ(t[0].data[38427], 0);
}

TEST(Recording, AnOutCompletionWithoutLengthTakesTheSubmittedOne)
{
    auto t = transfers(
        write_capture({submit(0x30, 0x03, 1000, 4, SETUP_1), done(0x30, 0x03, 1100, 0, 0)}), 0x03);
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(t[0].len, 4u);
}

TEST(Recording, ReadsTheShortHeaderOfLinkType189)
{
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
    EXPECT_EQ(stream_peek_until(&s, 2500), nullptr);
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
    bool cut = false;
    auto t = transfers(path, 0x81, &cut);
    EXPECT_TRUE(cut);
    ASSERT_EQ(t.size(), 2u);
    EXPECT_TRUE(t[0].completed);
    EXPECT_FALSE(t[1].completed);
}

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
    RecDevice want{1, 3}, found{};
    EXPECT_EQ(find(path, &want, &found), "");
    EXPECT_EQ(found.dev, 3);
    RecDevice absent{1, 9};
    EXPECT_NE(find(path, &absent, &found).find("no device 1.9"), std::string::npos);
    EXPECT_NE(find(path, nullptr, &found).find("no device of vendor 0x833c"), std::string::npos);
}

TEST(Recording, RefusesWhatIsNotAUsbCapture)
{
    std::string text = testing::TempDir() + "not-a-capture.txt";
    FILE *f = fopen(text.c_str(), "w");
    fputs("cmd * withhold\n", f);
    fclose(f);
    RecDevice found;
    EXPECT_NE(find(text, nullptr, &found).find("not a capture file"), std::string::npos);
    auto ether = write_capture({submit(1, 0x81, 10, 64)}, DLT_EN10MB);
    EXPECT_NE(find(ether, nullptr, &found).find("link type 1 is not Linux USB"), std::string::npos);
}

TEST(Recording, TheHubShowsTheDisconnectAfterTheDevicesLastTransfer)
{
    constexpr ::Setup port_status = {0xA3, 0, 0, 1, 4};
    constexpr ::Setup clear_connection = {0x23, 1, 16, 1, 0};
    // Device 1.2 on a root port (the root hub is 1.1), or behind a hub, 1.3.
    for (uint8_t hub : {uint8_t{1}, uint8_t{3}}) {
        SCOPED_TRACE(hub);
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
        EXPECT_EQ(hub_watch_next(&w, 2000, INT64_MAX), 5300);
        EXPECT_EQ(w.report_us, 5000);
        EXPECT_EQ(hub_watch_next(&w, 5300, INT64_MAX), -1);
        hub_watch_close(&w);
    }
}

TEST(Recording, StatusesBecomeTheLinksOutcomes)
{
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
