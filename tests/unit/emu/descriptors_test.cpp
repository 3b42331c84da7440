#include "descriptors.h"

#include <cstddef>
#include <gtest/gtest.h>
#include <string>

#include "protocol.h"

namespace {

// A dual-speed device describes its bulk endpoints for the speed it runs at
// and, as the other-speed configuration, for the speed it does not: a host
// that finds 512-byte bulk endpoints at full speed has to correct them.
TEST(Descriptors, BulkPacketSizeFollowsTheSpeed)
{
    struct Case {
        BusSpeed speed;
        uint8_t type;
        uint16_t max_packet;
    } cases[] = {
        {SPEED_HIGH, DESC_CONFIG, 512},
        {SPEED_FULL, DESC_CONFIG, 64},
        // The other-speed configuration is the configuration at the other
        // speed under its own descriptor type.
        {SPEED_HIGH, DESC_OTHER_SPEED_CONFIG, 64},
        {SPEED_FULL, DESC_OTHER_SPEED_CONFIG, 512},
    };
    for (const Case &c : cases) {
        for (uint8_t index = 0; index < 2; index++) {
            uint8_t d[256];
            int n = desc_config(index, c.speed, c.type, d, sizeof d);
            SCOPED_TRACE(testing::Message() << "speed " << int{c.speed} << " type " << int{c.type}
                                            << " index " << int{index});
            ASSERT_EQ(n, 9 + 9 + 3 * 7);
            EXPECT_EQ(d[1], c.type);
            EXPECT_EQ(d[2] | d[3] << 8, n); // wTotalLength
            EXPECT_EQ(d[5], index + 1);     // bConfigurationValue
            for (int e = 0; e < 3; e++) {
                const uint8_t *ep = d + 18 + ptrdiff_t{7} * e;
                EXPECT_EQ(ep[1], DESC_ENDPOINT);
                EXPECT_EQ(ep[3], 2); // bulk
                EXPECT_EQ(ep[4] | ep[5] << 8, c.max_packet) << "endpoint " << int{ep[2]};
            }
        }
    }
}

// The qualifier tells a full-speed host what the device would be at high
// speed: the same class, ep0 size and number of configurations.
TEST(Descriptors, QualifierMatchesTheDevice)
{
    DeviceIdentity id{0x833C, 0x0C16, "EMU0"};
    uint8_t dev[18], q[10];
    ASSERT_EQ(desc_device(&id, dev, sizeof dev), 18);
    ASSERT_EQ(desc_qualifier(q, sizeof q), 10);
    EXPECT_EQ(q[0], 10);
    EXPECT_EQ(q[1], DESC_QUALIFIER);
    EXPECT_EQ(q[2] | q[3] << 8, 0x0200);
    EXPECT_EQ(q[4], dev[4]); // class, subclass, protocol
    EXPECT_EQ(q[5], dev[5]);
    EXPECT_EQ(q[6], dev[6]);
    EXPECT_EQ(q[7], dev[7]);  // ep0 max packet
    EXPECT_EQ(q[8], dev[17]); // configurations
    EXPECT_EQ(q[9], 0);
}

std::string string_descriptor(uint8_t index, const DeviceIdentity &id)
{
    uint8_t d[255];
    int n = desc_string(index, LANG_EN_US, &id, d, sizeof d);
    std::string s;
    for (int i = 2; i + 1 < n && i < d[0]; i += 2)
        s += static_cast<char>(d[i]); // every string of the device is ASCII
    return s;
}

// The names the device reports, as the host's lsusb shows them.
TEST(Descriptors, ManufacturerProductAndSerialStrings)
{
    DeviceIdentity id{0x833C, 0x0C16, "EMU7"};
    uint8_t dev[18];
    ASSERT_EQ(desc_device(&id, dev, sizeof dev), 18);
    EXPECT_EQ(string_descriptor(dev[14], id), "Example Devices");
    EXPECT_EQ(string_descriptor(dev[15], id), "FP-1 Sensor Module");
    EXPECT_EQ(string_descriptor(dev[16], id), "EMU7");
}

} // namespace
