// Scenario files: the plain-text script that tells the emulated device how
// to misbehave, event by event. The grammar is described in emu/README.md.
#pragma once

#include <cstdint>

enum RuleSubject : uint8_t {
    SUBJECT_CMD,  // a bulk OUT transfer on 0x03
    SUBJECT_READ, // a bulk IN request on 0x81
};

enum RuleAction : uint8_t {
    // answers to a command
    ACT_WITHHOLD,  // accept, never reply
    ACT_STALL_IN,  // accept, halt the reply endpoint 0x82 instead of replying
    ACT_STALL_OUT, // refuse: halt 0x03
    ACT_NAK_OUT,   // refuse: leave the OUT transfer unanswered until cancelled
    // answers to a frame read
    ACT_FRAME,   // a frame, with the given fields changed
    ACT_SHORT,   // the first N bytes of a frame
    ACT_FOREIGN, // N bytes of a status packet, no frame magic
    ACT_IOERROR,
    ACT_BABBLE,
    ACT_NAK,   // leave the read unanswered until cancelled
    ACT_STALL, // halt 0x81
    ACT_STOP,  // stop the stream; this read waits like any read without a stream
    // either
    ACT_UNPLUG, // disconnect instead of answering (or, in an "after" rule, once answered)
};

constexpr uint32_t ORDINAL_OPEN = 0xFFFFFFFFu; // last of "N-" and "*"

struct Rule {
    int line;
    RuleSubject subject;
    bool after;
    bool by_word; // ordinals count only commands with this word
    uint32_t word;
    uint32_t first; // ordinals, 1-based, inclusive
    uint32_t last;
    RuleAction action;
    uint32_t bytes; // ACT_SHORT, ACT_FOREIGN
    bool has_cnt;
    bool has_type;
    bool has_len;
    uint32_t cnt;
    uint8_t type;
    uint32_t len; // whole transfer, header included
};

constexpr int SCENARIO_MAX_RULES = 128;
constexpr int SCENARIO_SERIAL_MAX = 63;

struct Scenario {
    uint32_t interval_ms;
    uint32_t body_len;
    bool free_run; // frames flow from connection on, whatever the commands say
    uint16_t vendor;
    uint16_t product;
    bool has_serial;
    char serial[SCENARIO_SERIAL_MAX + 1];
    int rule_count;
    Rule rules[SCENARIO_MAX_RULES];
};

void scenario_defaults(Scenario *sc);

// Parses a whole scenario text over the defaults. Returns 0, or -1 with a
// message "line N: ..." in err.
int scenario_parse(const char *text, Scenario *sc, char *err, int errcap);

// Reads and parses a file; the message then starts with the path.
int scenario_load(const char *path, Scenario *sc, char *err, int errcap);

// The first rule, in file order, for this event; null when none applies.
// word_ordinal counts the commands with the same word, 1-based.
const Rule *scenario_find(const Scenario *sc, RuleSubject subject, bool after, uint32_t ordinal,
                          uint32_t word, uint32_t word_ordinal);

const char *action_name(RuleAction a);
