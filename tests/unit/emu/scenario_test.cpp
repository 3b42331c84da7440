#include "scenario.h"

#include <gtest/gtest.h>
#include <string>

#include "protocol.h"

namespace {

struct Parsed {
    int rc;
    std::string err;
    Scenario sc;
};

Parsed parse(const char *text)
{
    Parsed p{};
    scenario_defaults(&p.sc);
    char err[256] = "";
    p.rc = scenario_parse(text, &p.sc, err, sizeof err);
    p.err = err;
    return p;
}

// A bad line must be refused with its own number, whatever comes before it.
TEST(ScenarioParse, RejectsBadLinesWithTheirNumber)
{
    struct Case {
        const char *text;
        const char *message_start;
    } cases[] = {
        {"bogus 1\n", "line 1: "},
        {"# comment\n\nread 0 nak\n", "line 3: "},      // ordinals start at 1
        {"read 5-3 nak\n", "line 1: "},                 // falling range
        {"read 1 short 28\n", "line 1: "},              // 28 bytes is a header, not short
        {"read 1 frame len=70001\n", "line 1: "},       // larger than the device sends
        {"read 1 frame len=27\n", "line 1: "},          // too small for a header
        {"read 1 frame type=256\n", "line 1: "},        // u8
        {"read 1 frame cnt=0x100000000\n", "line 1: "}, // u32
        {"read 1 frame cnt=1 cnt=2\n", "line 1: "},     // repeated field
        {"cmd 1 stall\n", "line 1: "},                  // a read action on a command
        {"read 1 withhold\n", "line 1: "},              // a command action on a read
        {"after read 2 nak\n", "line 1: "},             // only unplug follows an event
        {"cmd SETUP_4 1 withhold\n", "line 1: "},       // no such command word
        {"cmd ffc withhold\n", "line 1: "},             // word without ordinal
        {"interval 50\ninterval 60\n", "line 2: "},     // setting given twice
        {"interval 0\n", "line 1: "},
        {"stream on\n", "line 1: "},
        {"body 69973\n", "line 1: "}, // header + body over 70000
        {"read 1 ioerror extra\n", "line 1: "},
        {"read 1 nak\nread 2 short\n", "line 2: "}, // short needs its count
        {"read -1 nak\n", "line 1: "},
        {"read 1x nak\n", "line 1: "},
    };
    for (const Case &c : cases) {
        Parsed p = parse(c.text);
        EXPECT_EQ(p.rc, -1) << c.text;
        EXPECT_EQ(p.err.rfind(c.message_start, 0), 0u) << c.text << " -> " << p.err;
    }
}

TEST(ScenarioParse, SettingsOverrideDefaults)
{
    Parsed p =
        parse("interval 20\nbody 0\nserial CAM-7\nvendor 0x1234\nproduct 0x0002\nstream free\n");
    ASSERT_EQ(p.rc, 0) << p.err;
    EXPECT_EQ(p.sc.interval_ms, 20u);
    EXPECT_EQ(p.sc.body_len, 0u);
    EXPECT_STREQ(p.sc.serial, "CAM-7");
    EXPECT_TRUE(p.sc.has_serial);
    EXPECT_EQ(p.sc.vendor, 0x1234);
    EXPECT_EQ(p.sc.product, 0x0002);
    EXPECT_TRUE(p.sc.free_run);
}

// Ordinals address the Nth event; ranges are inclusive; "N-" and "*" never end.
TEST(ScenarioFind, OrdinalsAndRanges)
{
    Parsed p = parse("read 3 short 10\n"
                     "read 5-7 foreign\n"
                     "read 20- nak\n");
    ASSERT_EQ(p.rc, 0) << p.err;
    struct Expect {
        uint32_t read;
        int line; // 0: no rule
    } expect[] = {{1, 0}, {2, 0}, {3, 1},  {4, 0},  {5, 2},
                  {7, 2}, {8, 0}, {19, 0}, {20, 3}, {0xFFFFFFF0u, 3}};
    for (const Expect &e : expect) {
        const Rule *r = scenario_find(&p.sc, SUBJECT_READ, false, e.read, 0, 0);
        EXPECT_EQ(r ? r->line : 0, e.line) << "read " << e.read;
    }
    EXPECT_EQ(scenario_find(&p.sc, SUBJECT_CMD, false, 3, 0, 0), nullptr);
    EXPECT_EQ(scenario_find(&p.sc, SUBJECT_READ, true, 3, 0, 0), nullptr);
}

// "cmd FFC 2" counts FFC commands only; a plain "cmd 2" counts all of them.
TEST(ScenarioFind, CommandWordOrdinalsCountThatWordOnly)
{
    Parsed p = parse("cmd FFC 2 withhold\n"
                     "cmd 0x6BB6B66B * stall-in\n"
                     "cmd 4 nak-out\n"
                     "after cmd pre_capture 1 unplug\n");
    ASSERT_EQ(p.rc, 0) << p.err;
    // 4th command overall, 1st FFC: only the overall rule applies.
    const Rule *r = scenario_find(&p.sc, SUBJECT_CMD, false, 4, CMD_FFC, 1);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->action, ACT_NAK_OUT);
    // 5th command overall, 2nd FFC.
    r = scenario_find(&p.sc, SUBJECT_CMD, false, 5, CMD_FFC, 2);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->action, ACT_WITHHOLD);
    // A hex word and a name in any case mean the same command.
    r = scenario_find(&p.sc, SUBJECT_CMD, false, 1, CMD_SETUP_1, 1);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->action, ACT_STALL_IN);
    EXPECT_EQ(scenario_find(&p.sc, SUBJECT_CMD, false, 6, CMD_PRE_CAPTURE, 1), nullptr);
    r = scenario_find(&p.sc, SUBJECT_CMD, true, 6, CMD_PRE_CAPTURE, 1);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->action, ACT_UNPLUG);
}

// Overlapping rules: the first in the file wins, so a specific line can
// stand before a general one.
TEST(ScenarioFind, FirstMatchingLineWins)
{
    Parsed p = parse("read 4 frame cnt=0xFFFFFFFF type=255 len=28\n"
                     "read * ioerror\n");
    ASSERT_EQ(p.rc, 0) << p.err;
    const Rule *r = scenario_find(&p.sc, SUBJECT_READ, false, 4, 0, 0);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->action, ACT_FRAME);
    EXPECT_TRUE(r->has_cnt && r->has_type && r->has_len);
    EXPECT_EQ(r->cnt, 0xFFFFFFFFu);
    EXPECT_EQ(r->type, 255);
    EXPECT_EQ(r->len, 28u);
    r = scenario_find(&p.sc, SUBJECT_READ, false, 5, 0, 0);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->action, ACT_IOERROR);
}

} // namespace
