#include <gtest/gtest.h>

#include <vector>

#include "device/command.h"

namespace {

struct Case {
    const char *name;
    uint32_t word;
    uint32_t arg;
    int32_t length;
    std::vector<unsigned char> wire;
};

// Every command the tool sends, in the form it sends it. The 4-byte forms
// get a non-zero arg to show that it never reaches the wire.
const Case cases[] = {
    {"setup1", CMD_SETUP_1, 0xA5A5A5A5, 4, {0x6B, 0xB6, 0xB6, 0x6B}},
    {"setup2", CMD_SETUP_2, 0xA5A5A5A5, 4, {0x6C, 0xB6, 0xB6, 0x6B}},
    {"setup3", CMD_SETUP_3, 0xA5A5A5A5, 4, {0x6F, 0xB6, 0xB6, 0x6B}},
    {"ffc0", CMD_FFC, 0, 8, {0x72, 0xB6, 0xB6, 0x6B, 0x00, 0x00, 0x00, 0x00}},
    {"ffc1", CMD_FFC, 1, 8, {0x72, 0xB6, 0xB6, 0x6B, 0x01, 0x00, 0x00, 0x00}},
    {"ffc_wide_arg", CMD_FFC, 0x04030201, 8, {0x72, 0xB6, 0xB6, 0x6B, 0x01, 0x02, 0x03, 0x04}},
    {"pre_capture", CMD_PRE_CAPTURE, 0xA5A5A5A5, 4, {0x73, 0xB6, 0xB6, 0x6B}},
    {"post_capture", CMD_POST_CAPTURE, 0xA5A5A5A5, 4, {0x74, 0xB6, 0xB6, 0x6B}},
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const Case &c, std::ostream *os)
{
    *os << c.name;
}

class CommandWire : public testing::TestWithParam<Case> {};

TEST_P(CommandWire, BytesOnTheWire)
{
    const Case &c = GetParam();
    unsigned char packet[CMD_PACKET_SIZE];
    memset(packet, 0xEE, sizeof packet);

    int size = encodecommand(packet, c.word, c.arg, c.length);

    ASSERT_EQ(size, static_cast<int>(c.wire.size()));
    EXPECT_EQ(std::vector<unsigned char>(packet, packet + size), c.wire);
    // The packet is zero-filled past what is sent, so no stale byte can go
    // out if a longer form is ever used on the same buffer.
    for (int i = size; i < CMD_PACKET_SIZE; i++)
        EXPECT_EQ(packet[i], 0) << "byte " << i;
}

INSTANTIATE_TEST_SUITE_P(AllCommands, CommandWire, testing::ValuesIn(cases),
                         [](const auto &p) { return std::string(p.param.name); });

TEST(CommandWire, RejectsLengthsThePacketCannotHold)
{
    unsigned char packet[CMD_PACKET_SIZE];
    EXPECT_EQ(encodecommand(packet, CMD_FFC, 1, 9), -1);
    EXPECT_EQ(encodecommand(packet, CMD_FFC, 1, -1), -1);
}

} // namespace
