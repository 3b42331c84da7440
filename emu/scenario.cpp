/*
 * Parses a scenario, a small line-based text, into a Scenario of settings and ordered rules, then
 * looks rules up by event. scenario_load() reads the file whole and hands it to scenario_parse(),
 * which cuts it into lines and words and offers each line first to the settings table, then to the
 * rule parser. scenario_defaults() has to run first, because parsing only overwrites settings and
 * appends rules. The first error ends the parse with a message naming its line, leaving in the
 * Scenario what came before. After that scenario_find() answers from the rules in file order, so
 * an earlier rule wins over a later one.
 */
#include "scenario.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <strings.h>

#include "protocol.h"

namespace {

// The longest valid line is a read rule with all three frame fields, "read 3 frame cnt=1 type=2
// len=100", which is six words.
constexpr int MAX_TOKENS = 8;
constexpr int MAX_LINE = 512;
constexpr int MAX_FILE = 64 * 1024;

// One action word with the subjects it may follow. parse_action() refuses an action whose flag for
// the rule's subject is false, and action_name() uses the same rows backwards, so a new action
// needs a row here for both.
struct NamedAction {
    const char *name;
    RuleAction action;
    bool for_cmd;
    bool for_read;
};

const NamedAction actions[] = {
    {"withhold", ACT_WITHHOLD, true, false},   {"stall-in", ACT_STALL_IN, true, false},
    {"stall-out", ACT_STALL_OUT, true, false}, {"nak-out", ACT_NAK_OUT, true, false},
    {"frame", ACT_FRAME, false, true},         {"short", ACT_SHORT, false, true},
    {"foreign", ACT_FOREIGN, false, true},     {"ioerror", ACT_IOERROR, false, true},
    {"babble", ACT_BABBLE, false, true},       {"nak", ACT_NAK, false, true},
    {"stall", ACT_STALL, false, true},         {"stop", ACT_STOP, false, true},
    {"unplug", ACT_UNPLUG, true, true},
};

constexpr uint32_t FOREIGN_DEFAULT = 64;

// One line cut into words. The tok pointers lead into the caller's line buffer, so a Line is good
// only until that buffer is reused for the next line.
struct Line {
    int number;
    int count;
    const char *tok[MAX_TOKENS];
};

// NOLINTNEXTLINE(cert-dcl50-cpp): printf-style, its arguments checked by the format attribute
__attribute__((format(printf, 4, 5))) int fail(char *err, int errcap, int line, const char *fmt,
                                               ...)
{
    // Always returns -1, so a caller can report and give up in one statement. If the "line N: "
    // prefix alone fills err, snprintf has already cut and terminated it, and the message is
    // dropped.
    int n = snprintf(err, static_cast<size_t>(errcap), "line %d: ", line);
    if (n < 0 || n >= errcap)
        return -1;
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(err + n, static_cast<size_t>(errcap - n), fmt, ap);
    va_end(ap);
    return -1;
}

// Decimal or 0x-hex, no sign, no trailing garbage, at most max.
bool parse_u32(const char *s, uint32_t max, uint32_t *out)
{
    if (!s || !*s || *s == '-' || *s == '+')
        return false;
    int base = 10;
    if (s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        base = 16;
        s += 2;
        if (!*s)
            return false;
    }
    // 64 bits wide so that the range test comes after the arithmetic: v is at most max, below
    // 2^32, before each step, and v * 16 + 15 cannot wrap. With max 255, "256" goes 2, 25, 256 and
    // is refused at the last digit.
    uint64_t v = 0;
    for (; *s; s++) {
        int d;
        if (*s >= '0' && *s <= '9')
            d = *s - '0';
        else if (base == 16 && *s >= 'a' && *s <= 'f')
            d = *s - 'a' + 10;
        else if (base == 16 && *s >= 'A' && *s <= 'F')
            d = *s - 'A' + 10;
        else
            return false;
        v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
        if (v > max)
            return false;
    }
    *out = static_cast<uint32_t>(v);
    return true;
}

// "N", "N-M", "N-" or "*"; ordinals start at 1.
bool parse_ordinals(const char *s, uint32_t *first, uint32_t *last)
{
    if (strcmp(s, "*") == 0) {
        *first = 1;
        *last = ORDINAL_OPEN;
        return true;
    }
    // The token is const, so the split at the dash is made in a copy.
    char buf[32];
    size_t len = strlen(s);
    if (len >= sizeof buf)
        return false;
    memcpy(buf, s, len + 1);
    char *dash = strchr(buf, '-');
    if (!dash) {
        // The limit is one below ORDINAL_OPEN, so a number written out can never be taken for the
        // open end.
        if (!parse_u32(buf, ORDINAL_OPEN - 1, first) || *first < 1)
            return false;
        *last = *first;
        return true;
    }
    *dash = '\0';
    if (!parse_u32(buf, ORDINAL_OPEN - 1, first) || *first < 1)
        return false;
    // "3-" runs from 3 with no end, while "3-5" goes on to the check below, which refuses a
    // reversed range such as "5-3".
    if (dash[1] == '\0') {
        *last = ORDINAL_OPEN;
        return true;
    }
    return parse_u32(dash + 1, ORDINAL_OPEN - 1, last) && *last >= *first;
}

// Tells an ordinal from a command word after cmd, where the word is optional. A 0x prefix means a
// word: in "cmd 0x10 2 stall-in" the 0x10 is the word and 2 the ordinal. After read there is no
// such choice, and parse_ordinals() takes hex there too.
bool looks_like_ordinals(const char *s)
{
    return (s[0] >= '0' && s[0] <= '9' && !(s[0] == '0' && (s[1] == 'x' || s[1] == 'X'))) ||
           strcmp(s, "*") == 0;
}

bool parse_word(const char *s, uint32_t *word)
{
    // Names match in any letter case, unlike actions and settings. A word given by number needs
    // its 0x, since bare digits are read as an ordinal before this is called.
    for (const CommandName &w : COMMAND_NAMES)
        if (strcasecmp(s, w.name) == 0) {
            *word = w.word;
            return true;
        }
    return (s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) && parse_u32(s, 0xFFFFFFFFu, word);
}

const NamedAction *find_action(const char *s)
{
    for (const NamedAction &a : actions)
        if (strcmp(s, a.name) == 0)
            return &a;
    return nullptr;
}

// Reads the key=value words of a frame action, in any order and each at most once. The has_ flags
// catch a repeat and also tell a field given as 0 from one left out.
int parse_frame_fields(const Line &ln, int at, Rule *r, char *err, int errcap)
{
    for (int i = at; i < ln.count; i++) {
        const char *t = ln.tok[i];
        const char *eq = strchr(t, '=');
        if (!eq)
            return fail(err, errcap, ln.number, "expected cnt=, type= or len=, got '%s'", t);
        size_t klen = static_cast<size_t>(eq - t);
        const char *val = eq + 1;
        uint32_t v;
        // The length is compared as well as the letters, so that a mere prefix such as "cn=" is
        // not taken for cnt.
        if (klen == 3 && strncmp(t, "cnt", 3) == 0) {
            if (r->has_cnt || !parse_u32(val, 0xFFFFFFFFu, &v))
                return fail(err, errcap, ln.number, "bad or repeated cnt '%s'", val);
            r->has_cnt = true;
            r->cnt = v;
        } else if (klen == 4 && strncmp(t, "type", 4) == 0) {
            if (r->has_type || !parse_u32(val, 255, &v))
                return fail(err, errcap, ln.number, "bad or repeated type '%s' (0..255)", val);
            r->has_type = true;
            r->type = static_cast<uint8_t>(v);
        } else if (klen == 3 && strncmp(t, "len", 3) == 0) {
            if (r->has_len || !parse_u32(val, FRAME_MAX, &v) || v < FRAME_HEADER_SIZE)
                return fail(err, errcap, ln.number, "bad or repeated len '%s' (%d..%d)", val,
                            FRAME_HEADER_SIZE, FRAME_MAX);
            r->has_len = true;
            r->len = v;
        } else {
            return fail(err, errcap, ln.number, "unknown frame field '%.*s'",
                        static_cast<int>(klen), t);
        }
    }
    return 0;
}

// The action and its arguments, from token at onwards.
int parse_action(const Line &ln, int at, Rule *r, char *err, int errcap)
{
    if (at >= ln.count)
        return fail(err, errcap, ln.number, "missing action");
    const NamedAction *a = find_action(ln.tok[at]);
    if (!a)
        return fail(err, errcap, ln.number, "unknown action '%s'", ln.tok[at]);
    // Needs r->after and r->subject already set. An "after" rule takes only unplug, whichever the
    // subject; otherwise the table's flag for the subject decides.
    bool fits =
        r->after ? a->action == ACT_UNPLUG : (r->subject == SUBJECT_CMD ? a->for_cmd : a->for_read);
    if (!fits)
        return fail(err, errcap, ln.number, "action '%s' does not apply to %s%s", a->name,
                    r->after ? "after " : "", r->subject == SUBJECT_CMD ? "cmd" : "read");
    r->action = a->action;
    // Words following the action: "read 3 short 10" has count 4 and at 2, which leaves one.
    int args = ln.count - at - 1;
    const char *arg = args > 0 ? ln.tok[at + 1] : nullptr;
    switch (a->action) {
    case ACT_FRAME:
        return parse_frame_fields(ln, at + 1, r, err, errcap);
    case ACT_SHORT:
        if (args != 1 || !parse_u32(arg, FRAME_HEADER_SIZE - 1, &r->bytes))
            return fail(err, errcap, ln.number, "short needs one byte count 0..%d",
                        FRAME_HEADER_SIZE - 1);
        return 0;
    case ACT_FOREIGN:
        // Set first, so that a bare "foreign" keeps it; a count given replaces it.
        r->bytes = FOREIGN_DEFAULT;
        if (args > 1 ||
            (args == 1 && (!parse_u32(arg, FRAME_MAX, &r->bytes) || r->bytes < FRAME_HEADER_SIZE)))
            return fail(err, errcap, ln.number, "foreign takes at most one byte count %d..%d",
                        FRAME_HEADER_SIZE, FRAME_MAX);
        return 0;
    default:
        if (args != 0)
            return fail(err, errcap, ln.number, "'%s' takes no arguments", a->name);
        return 0;
    }
}

// [after] cmd [WORD] ORDINALS ACTION... | [after] read ORDINALS ACTION...
int parse_rule(const Line &ln, Scenario *sc, char *err, int errcap)
{
    if (sc->rule_count >= SCENARIO_MAX_RULES)
        return fail(err, errcap, ln.number, "more than %d rules", SCENARIO_MAX_RULES);
    // Built in a local and copied into sc only once the whole line has parsed, so a bad line never
    // leaves half a rule behind.
    Rule r{};
    r.line = ln.number;
    int at = 0;
    if (strcmp(ln.tok[0], "after") == 0) {
        r.after = true;
        at = 1;
    }
    if (at >= ln.count)
        return fail(err, errcap, ln.number, "'after' needs cmd or read");
    // Without "after", scenario_parse() has already made sure this word is cmd or read, so the
    // error below can only follow an "after".
    if (strcmp(ln.tok[at], "cmd") == 0)
        r.subject = SUBJECT_CMD;
    else if (strcmp(ln.tok[at], "read") == 0)
        r.subject = SUBJECT_READ;
    else
        return fail(err, errcap, ln.number, "expected cmd or read after 'after', got '%s'",
                    ln.tok[at]);
    at++;
    if (at >= ln.count)
        return fail(err, errcap, ln.number, "missing ordinal");
    if (r.subject == SUBJECT_CMD && !looks_like_ordinals(ln.tok[at])) {
        if (!parse_word(ln.tok[at], &r.word))
            return fail(err, errcap, ln.number, "unknown command word '%s'", ln.tok[at]);
        r.by_word = true;
        at++;
        if (at >= ln.count)
            return fail(err, errcap, ln.number, "missing ordinal");
    }
    if (!parse_ordinals(ln.tok[at], &r.first, &r.last))
        return fail(err, errcap, ln.number, "bad ordinal '%s' (N, N-M, N- or *, from 1)",
                    ln.tok[at]);
    if (parse_action(ln, at + 1, &r, err, errcap) != 0)
        return -1;
    sc->rules[sc->rule_count++] = r;
    return 0;
}

bool printable_word(const char *s)
{
    // Also refuses bytes above 0x7F: where char is signed they are negative and fall below 0x21,
    // where it is unsigned they exceed 0x7E.
    for (; *s; s++)
        if (*s < 0x21 || *s > 0x7E)
            return false;
    return true;
}

// Each setting's handler returns an error message, or null when the value
// was taken.
using SettingFn = const char *(*)(const char *val, Scenario *sc);

const char *set_interval(const char *val, Scenario *sc)
{
    if (!parse_u32(val, 60000, &sc->interval_ms) || sc->interval_ms < 1)
        return "interval must be 1..60000 ms";
    return nullptr;
}

const char *set_body(const char *val, Scenario *sc)
{
    // Leaves room for the header within FRAME_MAX. The message spells the limit out as a number,
    // so it has to be kept in step with the two constants.
    if (!parse_u32(val, FRAME_MAX - FRAME_HEADER_SIZE, &sc->body_len))
        return "body must be 0..69972 bytes";
    return nullptr;
}

const char *set_stream(const char *val, Scenario *sc)
{
    if (strcmp(val, "free") == 0)
        sc->free_run = true;
    else if (strcmp(val, "commanded") == 0)
        sc->free_run = false;
    else
        return "stream must be 'commanded' or 'free'";
    return nullptr;
}

const char *set_serial(const char *val, Scenario *sc)
{
    size_t len = strlen(val);
    // No test for an empty value is needed, as tokenize() never yields an empty word. The copy
    // takes the terminator along.
    if (len > SCENARIO_SERIAL_MAX || !printable_word(val))
        return "serial must be 1..63 printable characters";
    memcpy(sc->serial, val, len + 1);
    sc->has_serial = true;
    return nullptr;
}

const char *set_id(const char *val, uint16_t *out)
{
    uint32_t v;
    if (!parse_u32(val, 0xFFFF, &v))
        return "an ID must be 0..0xFFFF";
    *out = static_cast<uint16_t>(v);
    return nullptr;
}

const char *set_vendor(const char *val, Scenario *sc)
{
    return set_id(val, &sc->vendor);
}
const char *set_product(const char *val, Scenario *sc)
{
    return set_id(val, &sc->product);
}

struct Setting {
    const char *name;
    SettingFn set;
};

// A row's position is also its index in the seen array of scenario_parse(), which is sized by
// SETTING_COUNT.
const Setting settings[] = {
    {"interval", set_interval}, {"body", set_body},     {"stream", set_stream},
    {"serial", set_serial},     {"vendor", set_vendor}, {"product", set_product},
};
constexpr int SETTING_COUNT = sizeof settings / sizeof settings[0];

// A setting line "NAME VALUE"; *handled tells whether the line was one.
int parse_setting(const Line &ln, Scenario *sc, bool *seen, bool *handled, char *err, int errcap)
{
    int i = 0;
    while (i < SETTING_COUNT && strcmp(ln.tok[0], settings[i].name) != 0)
        i++;
    *handled = i < SETTING_COUNT;
    // Returning 0 with handled false is no error: the caller goes on to try the line as a rule.
    if (!*handled)
        return 0;
    if (seen[i])
        return fail(err, errcap, ln.number, "'%s' given twice", settings[i].name);
    seen[i] = true;
    if (ln.count != 2)
        return fail(err, errcap, ln.number, "'%s' takes one value", settings[i].name);
    const char *msg = settings[i].set(ln.tok[1], sc);
    return msg ? fail(err, errcap, ln.number, "%s", msg) : 0;
}

// Splits buf in place; a '#' at the start of a token ends the line.
int tokenize(char *buf, Line *ln, char *err, int errcap)
{
    ln->count = 0;
    char *p = buf;
    for (;;) {
        // Carriage returns count as blanks, so files with CRLF line ends parse the same.
        while (*p == ' ' || *p == '\t' || *p == '\r')
            p++;
        // Tested only where a word would begin: "serial a#b" keeps its '#'. Coming before the word
        // limit, it also allows a comment after a full eight words.
        if (!*p || *p == '#')
            return 0;
        if (ln->count == MAX_TOKENS)
            return fail(err, errcap, ln->number, "too many words");
        ln->tok[ln->count++] = p;
        while (*p && *p != ' ' && *p != '\t' && *p != '\r')
            p++;
        // Ends the word in place and steps past the blank. At the end of the buffer p stays on the
        // terminator, and the next pass returns.
        if (*p)
            *p++ = '\0';
    }
}

} // namespace

void scenario_defaults(Scenario *sc)
{
    // Zeroing also empties the rule list, clears has_serial and leaves the stream commanded rather
    // than free.
    memset(sc, 0, sizeof *sc);
    sc->interval_ms = DEFAULT_INTERVAL_MS;
    sc->body_len = DEFAULT_BODY_LEN;
    sc->vendor = 0x833C;
    sc->product = 0x0C16;
}

int scenario_parse(const char *text, Scenario *sc, char *err, int errcap)
{
    bool seen[SETTING_COUNT] = {};
    int number = 0;
    const char *p = text;
    while (*p) {
        number++;
        const char *end = strchr(p, '\n');
        size_t len = end ? static_cast<size_t>(end - p) : strlen(p);
        // Leaves a byte of buf for the terminator, so 511 characters fit.
        if (len >= MAX_LINE)
            return fail(err, errcap, number, "line longer than %d characters", MAX_LINE - 1);
        char buf[MAX_LINE];
        memcpy(buf, p, len);
        buf[len] = '\0';
        // The newline is skipped only if there was one; a last line without it leaves p on the
        // final terminator, which ends the loop.
        p += len + (end ? 1 : 0);

        Line ln{};
        ln.number = number;
        if (tokenize(buf, &ln, err, errcap) != 0)
            return -1;
        if (ln.count == 0)
            continue;
        bool handled = false;
        if (parse_setting(ln, sc, seen, &handled, err, errcap) != 0)
            return -1;
        if (handled)
            continue;
        if (strcmp(ln.tok[0], "cmd") != 0 && strcmp(ln.tok[0], "read") != 0 &&
            strcmp(ln.tok[0], "after") != 0)
            return fail(err, errcap, number, "unknown keyword '%s'", ln.tok[0]);
        if (parse_rule(ln, sc, err, errcap) != 0)
            return -1;
    }
    return 0;
}

int scenario_load(const char *path, Scenario *sc, char *err, int errcap)
{
    // Static to keep 64 KiB off the stack, so two loads must not overlap. Nothing in sc points
    // into it afterwards, since each line is copied and the serial is too.
    static char text[MAX_FILE + 1];
    FILE *f = fopen(path, "rb");
    if (!f) {
        snprintf(err, static_cast<size_t>(errcap), "%s: %s", path, strerror(errno));
        return -1;
    }
    // Asks for one byte more than is allowed, which is how a file too large shows: 65536 bytes
    // pass, 65537 do not. It also keeps text[n] below within the array.
    size_t n = fread(text, 1, MAX_FILE + 1, f);
    bool bad = ferror(f) != 0;
    fclose(f);
    if (bad || n > MAX_FILE) {
        snprintf(err, static_cast<size_t>(errcap), "%s: %s", path,
                 bad ? "read error" : "larger than 64 KiB");
        return -1;
    }
    text[n] = '\0';
    // The parser stops at the first zero byte, so one inside the file would silently drop all the
    // lines after it.
    if (memchr(text, '\0', n)) {
        snprintf(err, static_cast<size_t>(errcap), "%s: not a text file", path);
        return -1;
    }
    char msg[256];
    if (scenario_parse(text, sc, msg, sizeof msg) != 0) {
        snprintf(err, static_cast<size_t>(errcap), "%s: %s", path, msg);
        return -1;
    }
    return 0;
}

// Returns the first rule in file order that fits, or null. With "read 3 stall" above "read *
// frame", the third read stalls and the others get a frame; in the opposite order the stall would
// never be reached. The pointer leads into sc.
const Rule *scenario_find(const Scenario *sc, RuleSubject subject, bool after, uint32_t ordinal,
                          uint32_t word, uint32_t word_ordinal)
{
    for (int i = 0; i < sc->rule_count; i++) {
        const Rule &r = sc->rules[i];
        if (r.subject != subject || r.after != after)
            continue;
        if (r.by_word && r.word != word)
            continue;
        // A rule with a command word counts only that word's commands. If the fifth command is the
        // second 0x10, ordinal is 5 and word_ordinal 2, so "cmd 0x10 2 stall-in" matches, and so
        // would "cmd 5 stall-in".
        uint32_t n = r.by_word ? word_ordinal : ordinal;
        if (n >= r.first && n <= r.last)
            return &r;
    }
    return nullptr;
}

const char *action_name(RuleAction a)
{
    for (const NamedAction &n : actions)
        if (n.action == a)
            return n.name;
    return "?";
}
