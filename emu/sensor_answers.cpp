#include "sensor_answers.h"

#include <cstring>

#include "clock.h"
#include "protocol.h"
#include "sensor.h"
#include "wire.h"
#include "wirelog.h"

namespace {

constexpr int MAX_REPLIES = 64;
constexpr int MAX_WORDS = 32;

struct Reply {
    uint8_t bytes[REPLY_SIZE];
    uint32_t cmd; // ordinal of the command it answers
    const Rule *unplug_after;
};

// The rules found for a request: for an endpoint's latest, which its retries
// reuse, and for each held request.
struct RequestRules {
    const Rule *rule;
    const Rule *unplug_after;
};

struct WordCount {
    uint32_t word;
    uint32_t count;
};

struct SensorSide {
    const Scenario *sc;
    Reply replies[MAX_REPLIES];
    int reply_head;
    int reply_count;
    RequestRules cmd_rules;
    RequestRules read_rules;
    RequestRules held[HELD_MAX]; // by slot
    WordCount words[MAX_WORDS];
    int word_count;
};

SensorSide side;
uint8_t frame_buf[FRAME_MAX];

// The wire log names the scenario line a rule came from.
void note_rule(LogLine *note, const Rule *rule)
{
    log_fields(note);
    if (rule && rule->line)
        log_int(note, "line", rule->line);
}

void unplug_by(const Rule *rule)
{
    LogLine note;
    note_rule(&note, rule);
    usb_unplug(&note);
}

// An "after" rule unplugs once the transfer it names has ended.
void ended(const Rule *unplug_after)
{
    if (unplug_after)
        unplug_by(unplug_after);
}

bool hold(const Request &r, const Rule *rule, const Rule *unplug_after)
{
    Held *h = usb_hold(r, -1);
    if (h)
        side.held[h->slot] = RequestRules{rule, unplug_after};
    return h != nullptr;
}

// ---- Replies on 0x82 ----------------------------------------------------------

void deliver_replies()
{
    while (usb_connected() && side.reply_count > 0) {
        Held *wait = usb_oldest_held(EP_REPLY_IN, nullptr);
        if (!wait)
            return;
        Held done = *wait;
        usb_release(wait);
        Reply r = side.replies[side.reply_head];
        side.reply_head = (side.reply_head + 1) % MAX_REPLIES;
        side.reply_count--;
        Answer a{XFER_SUCCESS, r.bytes, REPLY_SIZE};
        if (a.len > done.req.want) {
            a.status = XFER_BABBLE;
            a.len = done.req.want;
        }
        LogLine note;
        log_fields(&note);
        log_str(&note, "kind", "reply");
        if (r.cmd)
            log_int(&note, "cmd", r.cmd);
        usb_answer(done.req, a, &note);
        ended(r.unplug_after);
    }
}

void queue_reply(const uint8_t *bytes, uint32_t cmd, const Rule *unplug_after)
{
    if (side.reply_count == MAX_REPLIES) {
        // The reply FIFO of the firmware overflows by dropping the oldest.
        side.reply_head = (side.reply_head + 1) % MAX_REPLIES;
        side.reply_count--;
    }
    Reply &r = side.replies[(side.reply_head + side.reply_count) % MAX_REPLIES];
    memcpy(r.bytes, bytes, REPLY_SIZE);
    r.cmd = cmd;
    r.unplug_after = unplug_after;
    side.reply_count++;
    deliver_replies();
}

void reply_read(const Request &r)
{
    if (usb_halted(EP_REPLY_IN)) {
        usb_answer_status(r, XFER_STALL, 0);
        return;
    }
    if (hold(r, nullptr, nullptr))
        deliver_replies();
}

// ---- Commands on 0x03 ---------------------------------------------------------

struct CommandEvent {
    const Request &req;
    const Rule *rule;
    const Rule *unplug_after;
};

uint32_t count_word(uint32_t word)
{
    for (int i = 0; i < side.word_count; i++)
        if (side.words[i].word == word)
            return ++side.words[i].count;
    if (side.word_count == MAX_WORDS)
        return 0; // past the table: no word rule can match it
    side.words[side.word_count] = WordCount{word, 1};
    return side.words[side.word_count++].count;
}

// Takes the packet and runs the command; false for a retry, whose command
// already ran on the first try.
bool accept(const CommandEvent &c, uint8_t *reply)
{
    usb_answer_status(c.req, XFER_SUCCESS, c.req.want);
    if (c.req.retry)
        return false;
    sensor_command(c.req.data, c.req.want, reply);
    return true;
}

void refuse(const CommandEvent &c)
{
    usb_answer_status(c.req, XFER_STALL, 0);
    ended(c.unplug_after);
}

void cmd_reply(const CommandEvent &c)
{
    uint8_t reply[REPLY_SIZE];
    if (!accept(c, reply))
        return;
    if (usb_halted(EP_REPLY_IN)) {
        ended(c.unplug_after); // the halted FIFO takes no reply
        return;
    }
    queue_reply(reply, c.req.n, c.unplug_after);
}

void cmd_withhold(const CommandEvent &c)
{
    uint8_t reply[REPLY_SIZE];
    accept(c, reply);
    ended(c.unplug_after);
}

void cmd_stall_in(const CommandEvent &c)
{
    uint8_t reply[REPLY_SIZE];
    if (accept(c, reply)) {
        usb_halt(EP_REPLY_IN);
        usb_fail_held(EP_REPLY_IN, XFER_STALL);
    }
    ended(c.unplug_after);
}

void cmd_stall_out(const CommandEvent &c)
{
    usb_halt(EP_CMD_OUT);
    refuse(c);
}

void cmd_nak_out(const CommandEvent &c)
{
    hold(c.req, c.rule, c.unplug_after);
}

void cmd_unplug(const CommandEvent &c)
{
    unplug_by(c.rule);
}

struct CommandAction {
    RuleAction action;
    void (*run)(const CommandEvent &c);
    const char *logged; // how the OUT transfer is answered
};

// Outside the table (their action field is not looked at): no rule, and a
// halted endpoint.
const CommandAction reply_as_usual = {ACT_WITHHOLD, cmd_reply, "success"};
const CommandAction refused_by_halt = {ACT_STALL_OUT, refuse, "stall"};

const CommandAction command_actions[] = {
    {ACT_WITHHOLD, cmd_withhold, "success"}, {ACT_STALL_IN, cmd_stall_in, "success"},
    {ACT_STALL_OUT, cmd_stall_out, "stall"}, {ACT_NAK_OUT, cmd_nak_out, "held"},
    {ACT_UNPLUG, cmd_unplug, "unplug"},
};

const CommandAction *command_action(const Rule *rule)
{
    for (const CommandAction &a : command_actions)
        if (rule && a.action == rule->action)
            return &a;
    return &reply_as_usual;
}

void command(const Request &r)
{
    if (!r.retry) {
        uint32_t word = r.want >= 4 ? get32(r.data) : 0;
        uint32_t word_n = r.want >= 4 ? count_word(word) : 0;
        side.cmd_rules.rule = scenario_find(side.sc, SUBJECT_CMD, false, r.n, word, word_n);
        side.cmd_rules.unplug_after = scenario_find(side.sc, SUBJECT_CMD, true, r.n, word, word_n);
    }
    CommandEvent c{r, side.cmd_rules.rule, side.cmd_rules.unplug_after};
    // A halted endpoint refuses whatever the scenario planned.
    const CommandAction *act = usb_halted(EP_CMD_OUT) ? &refused_by_halt : command_action(c.rule);
    LogLine note;
    note_rule(&note, c.rule);
    usb_log_command(r, act->logged, &note);
    act->run(c);
}

// ---- Frame reads on 0x81 ------------------------------------------------------

struct ReadEvent {
    const Request &req;
    const Rule *rule;
    const Rule *unplug_after;
};

void tick(int64_t now);

// Data answers wait for their frame slot (tick); so does a read that finds no
// stream, until there is one or the host cancels.
void read_wait(const ReadEvent &r)
{
    hold(r.req, r.rule, r.unplug_after);
    tick(now_us());
}

void read_answer_status(const ReadEvent &r, uint8_t status)
{
    usb_answer_status(r.req, status, 0);
    ended(r.unplug_after);
}

void read_halted(const ReadEvent &r)
{
    read_answer_status(r, XFER_STALL);
}

void read_stall(const ReadEvent &r)
{
    usb_halt(EP_FRAME_IN);
    read_answer_status(r, XFER_STALL);
}

void read_ioerror(const ReadEvent &r)
{
    read_answer_status(r, XFER_IOERROR);
}

void read_stop(const ReadEvent &r)
{
    sensor_stop();
    // From here on it waits like any read without a stream.
    read_wait(ReadEvent{r.req, nullptr, r.unplug_after});
}

void read_unplug(const ReadEvent &r)
{
    unplug_by(r.rule);
}

struct ReadAction {
    RuleAction action;
    void (*run)(const ReadEvent &r);
};

const ReadAction read_actions[] = {
    {ACT_FRAME, read_wait},  {ACT_SHORT, read_wait}, {ACT_FOREIGN, read_wait},
    {ACT_BABBLE, read_wait}, {ACT_NAK, read_wait},   {ACT_IOERROR, read_ioerror},
    {ACT_STALL, read_stall}, {ACT_STOP, read_stop},  {ACT_UNPLUG, read_unplug},
};

void frame_read(const Request &req)
{
    if (!req.retry) {
        side.read_rules.rule = scenario_find(side.sc, SUBJECT_READ, false, req.n, 0, 0);
        side.read_rules.unplug_after = scenario_find(side.sc, SUBJECT_READ, true, req.n, 0, 0);
    }
    ReadEvent r{req, side.read_rules.rule, side.read_rules.unplug_after};
    void (*run)(const ReadEvent &) = read_wait;
    for (const ReadAction &a : read_actions)
        if (r.rule && a.action == r.rule->action)
            run = a.run;
    if (usb_halted(EP_FRAME_IN))
        run = read_halted;
    run(r);
}

// ---- Data answers on 0x81, once their slot has come ----------------------------

bool carries_data(const Rule *r)
{
    if (!r)
        return sensor_streaming();
    return r->action == ACT_FRAME || r->action == ACT_SHORT || r->action == ACT_FOREIGN ||
           r->action == ACT_BABBLE;
}

// A data answer on the frame endpoint, and what the wire log says it held.
struct FrameAnswer {
    Answer a;
    const char *kind;
    bool has_frame;
    uint32_t cnt;
    uint8_t type;
};

// Each fills in f, which starts as the frame the sensor would send anyway.
void content_frame(const Rule *r, const Request &, FrameAnswer *f)
{
    Answer *a = &f->a;
    if (r && r->has_cnt)
        f->cnt = r->cnt;
    if (r && r->has_type)
        f->type = r->type;
    if (r && r->has_len)
        a->len = r->len;
    sensor_frame(frame_buf, a->len, f->cnt, f->type);
}

void content_short(const Rule *r, const Request &q, FrameAnswer *f)
{
    content_frame(nullptr, q, f);
    f->a.len = r->bytes;
    f->kind = "short";
    f->has_frame = false;
}

void content_foreign(const Rule *r, const Request &, FrameAnswer *f)
{
    sensor_status_packet(frame_buf, r->bytes);
    f->a.len = r->bytes;
    f->kind = "foreign";
    f->has_frame = false;
}

// The device keeps sending past the end of the host's buffer.
void content_babble(const Rule *, const Request &q, FrameAnswer *f)
{
    Answer *a = &f->a;
    uint32_t frame_len = a->len;
    sensor_frame(frame_buf, frame_len, f->cnt, f->type);
    a->status = XFER_BABBLE;
    f->kind = "babble";
    a->len = FRAME_MAX;
    if (q.want < a->len)
        a->len = q.want;
    if (a->len > frame_len)
        memset(frame_buf + frame_len, 0xA5, a->len - frame_len);
}

struct Content {
    RuleAction action;
    void (*fill)(const Rule *r, const Request &q, FrameAnswer *f);
};

const Content contents[] = {
    {ACT_FRAME, content_frame},
    {ACT_SHORT, content_short},
    {ACT_FOREIGN, content_foreign},
    {ACT_BABBLE, content_babble},
};

void answer_frame_read(const Held &h, const Rule *rule)
{
    FrameAnswer f{};
    f.a.status = XFER_SUCCESS;
    f.a.data = frame_buf;
    f.kind = "frame";
    f.has_frame = true;
    sensor_next_frame(&f.cnt, &f.type, &f.a.len);
    void (*fill)(const Rule *, const Request &, FrameAnswer *) = content_frame;
    for (const Content &c : contents)
        if (rule && c.action == rule->action)
            fill = c.fill;
    fill(rule, h.req, &f);
    if (f.a.len > h.req.want) {
        // More than the host asked for: it sees the overrun.
        f.a.status = XFER_BABBLE;
        f.a.len = h.req.want;
    }
    LogLine note;
    log_fields(&note);
    log_str(&note, "kind", f.kind);
    if (f.has_frame) {
        log_int(&note, "cnt", f.cnt);
        log_int(&note, "type", f.type);
    }
    usb_answer(h.req, f.a, &note);
    sensor_frame_sent(now_us());
}

bool paced(const Held &h)
{
    return carries_data(side.held[h.slot].rule);
}

// The frame read first in line for a data answer; only it has a slot.
Held *next_paced()
{
    return usb_oldest_held(EP_FRAME_IN, paced);
}

int64_t next_deadline_us()
{
    Held *h = next_paced();
    if (!h)
        return -1;
    int64_t slot = sensor_next_slot_us();
    return h->since_us > slot ? h->since_us : slot;
}

void tick(int64_t now)
{
    while (usb_connected()) {
        Held *h = next_paced();
        if (!h || sensor_next_slot_us() > now)
            return;
        Held done = *h;
        RequestRules rules = side.held[done.slot];
        usb_release(h);
        answer_frame_read(done, rules.rule);
        ended(rules.unplug_after);
    }
}

// ---- The rest of the device's life ----------------------------------------------

void connected()
{
    if (sensor_streaming())
        sensor_log_stream();
}

void bus_reset()
{
    side.reply_count = 0;
    sensor_bus_reset();
}

// The endpoints' FIFOs are emptied; the sensor core carries on.
void endpoints_reset()
{
    side.reply_count = 0;
}

void held_ended(const Held &h)
{
    ended(side.held[h.slot].unplug_after);
}

const AnswerSource source = {
    connected,  bus_reset,  endpoints_reset,  command, reply_read,
    frame_read, held_ended, next_deadline_us, tick,    nullptr,
};

} // namespace

const AnswerSource *sensor_answers(const Scenario *sc)
{
    side = SensorSide{};
    side.sc = sc;
    sensor_init(sc);
    return &source;
}
