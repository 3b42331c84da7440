/*
 * Feeds hand-built device transfers to classifyframe and checks both the struct it returns and the
 * text reportread prints for it. A table row pairs a read status, a buffer and a received length
 * with the expected outcome and line. The returned struct goes straight into reportread, so a row
 * covers the two steps together. The received length is set apart from the bytes, which lets a row
 * present a complete header as a short or failed read.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "device/frame.h"
#include "device/protocol.h"
#include "run/capture.h"

namespace {

// A transfer buffer as the device would fill it: magic, cnt, type, body.
struct Transfer {
    // Zeroed, so a bare Transfer{} carries no magic and unset bytes have a known value.
    unsigned char bytes[FRAME_CAPACITY] = {};

    Transfer &head(std::initializer_list<unsigned char> b)
    {
        int i = 0;
        for (unsigned char v : b)
            bytes[i++] = v;
        return *this;
    }
    // Overwrites only the listed bytes and returns the same object for chaining. The offset plus
    // the list length must stay within FRAME_CAPACITY.
    Transfer &at(int offset, std::initializer_list<unsigned char> b)
    {
        for (unsigned char v : b)
            bytes[offset++] = v;
        return *this;
    }
};

// The cnt bytes go in wire order, lowest first: {1, 2, 3, 4} lands at offsets 4 to 7 and is
// expected back as 0x04030201, or 67305985.
Transfer frame(std::initializer_list<unsigned char> cnt, unsigned char type)
{
    Transfer t;
    t.head({0x1B, 0xB1, 0xB1, 0x1B}).at(4, cnt).at(12, {type});
    return t;
}

struct Case {
    const char *name;
    int status;
    Transfer transfer;
    int received;
    FrameOutcome outcome;
    // Compared only when the outcome is FRAME_ACCEPTED, as is type; in other rows the zeros are
    // fillers.
    uint32_t cnt;
    unsigned type;
    const char *line; // what the capture loop prints for it
};

const Case cases[] = {
    // A failed status wins, whatever the library says arrived.
    {"timeout_with_frame_bytes", LIBUSB_ERROR_TIMEOUT, frame({1, 0, 0, 0}, 2), 28, FRAME_FAILED, 0,
     0, "read rc=LIBUSB_ERROR_TIMEOUT\n"},
    {"overflow", LIBUSB_ERROR_OVERFLOW, Transfer{}, 0, FRAME_FAILED, 0, 0,
     "read rc=LIBUSB_ERROR_OVERFLOW\n"},
    {"pipe", LIBUSB_ERROR_PIPE, Transfer{}, 0, FRAME_FAILED, 0, 0, "read rc=LIBUSB_ERROR_PIPE\n"},
    {"empty", 0, Transfer{}, 0, FRAME_SHORT, 0, 0, "short 0\n"},
    {"header_less_one_byte", 0, frame({1, 0, 0, 0}, 2), 27, FRAME_SHORT, 0, 0, "short 27\n"},
    {"exactly_a_header", 0, frame({1, 0, 0, 0}, 2), 28, FRAME_ACCEPTED, 1, 2,
     "frame cnt=1 type=2\n"},
    {"full_capacity", 0, frame({7, 0, 0, 0}, 3), FRAME_CAPACITY, FRAME_ACCEPTED, 7, 3,
     "frame cnt=7 type=3\n"},
    {"cnt_is_little_endian", 0, frame({0x01, 0x02, 0x03, 0x04}, 0), 28, FRAME_ACCEPTED, 0x04030201,
     0, "frame cnt=67305985 type=0\n"},
    {"cnt_is_unsigned", 0, frame({0xFF, 0xFF, 0xFF, 0xFF}, 0), 28, FRAME_ACCEPTED, 4294967295u, 0,
     "frame cnt=4294967295 type=0\n"},
    // Each byte distinct and with its top bit set: a byte widened as a
    // signed char would fill the bytes above it with ones.
    {"cnt_bytes_with_top_bit", 0, frame({0xF0, 0xDE, 0xBC, 0x9A}, 0), 28, FRAME_ACCEPTED,
     0x9ABCDEF0, 0, "frame cnt=2596069104 type=0\n"},
    {"type_is_unsigned", 0, frame({0, 0, 0, 0}, 0xFF), 28, FRAME_ACCEPTED, 0, 255,
     "frame cnt=0 type=255\n"},
    {"no_magic", 0, Transfer{}, 28, FRAME_FOREIGN, 0, 0, ""},
    {"magic_one_byte_off", 0, Transfer{}.head({0x1B, 0xB1, 0xB1, 0x1C}), 28, FRAME_FOREIGN, 0, 0,
     ""},
    {"magic_not_at_offset_0", 0, Transfer{}.at(1, {0x1B, 0xB1, 0xB1, 0x1B}), 100, FRAME_FOREIGN, 0,
     0, ""},
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const Case &c, std::ostream *os)
{
    *os << c.name;
}

class FrameClassification : public testing::TestWithParam<Case> {};

TEST_P(FrameClassification, OutcomeAndLine)
{
    const Case &c = GetParam();

    FrameRead r = classifyframe(c.status, c.transfer.bytes, c.received);

    EXPECT_EQ(r.outcome, c.outcome);
    if (c.outcome == FRAME_FAILED) {
        EXPECT_EQ(r.status, c.status);
    }
    if (c.outcome == FRAME_SHORT) {
        EXPECT_EQ(r.received, c.received);
    }
    if (c.outcome == FRAME_ACCEPTED) {
        EXPECT_EQ(r.cnt, c.cnt);
        EXPECT_EQ(r.type, c.type);
    }

    char *text = nullptr;
    size_t size = 0;
    FILE *out = open_memstream(&text, &size);
    ASSERT_NE(out, nullptr);
    reportread(out, r);
    // Closing flushes the stream and makes text and size final, so it must come before the
    // comparison. The buffer outlives the stream and is freed separately.
    fclose(out);
    EXPECT_EQ(std::string(text, size), c.line);
    free(text);
}

// GoogleTest needs these names to be unique and made of letters, digits and underscores, which
// binds the name of a new row.
INSTANTIATE_TEST_SUITE_P(Reads, FrameClassification, testing::ValuesIn(cases),
                         [](const auto &p) { return std::string(p.param.name); });

} // namespace
