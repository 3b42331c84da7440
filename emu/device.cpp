#include "device.h"

#include <cstring>
#include <usbredirparser.h>

#include "clock.h"
#include "protocol.h"
#include "sensor.h"
#include "wirelog.h"

namespace {

constexpr int MAX_PENDING = 32;
constexpr int MAX_REPLIES = 64;
constexpr int MAX_WORDS = 32;
constexpr int LOG_HEAD = 32; // bytes of an IN answer shown in the log

// A bulk transfer the device has taken but not answered: a NAKing endpoint,
// or a frame waiting for its slot.
struct Pending {
    bool used;
    uint64_t id;
    uint8_t ep;
    uint32_t want;
    uint32_t n;               // ordinal of the request on its endpoint
    const Rule *rule;         // the scenario's answer, null for the device's own
    const Rule *unplug_after; // an "after" rule waits for this transfer to end
    int64_t since_us;
};

struct Reply {
    uint8_t bytes[REPLY_SIZE];
    uint32_t cmd; // ordinal of the command it answers
    const Rule *unplug_after;
};

struct EndpointState {
    uint8_t ep;
    bool halted;
    bool have_last;
    uint64_t last_id; // a repeated id is the host controller retrying
    uint32_t n;       // distinct requests so far
    const Rule *last_rule;
    const Rule *last_unplug_after;
};

struct WordCount {
    uint32_t word;
    uint32_t count;
};

struct Device {
    usbredirparser *parser;
    const Scenario *sc;
    DeviceIdentity id;
    BusSpeed speed;
    bool connected;
    uint8_t config; // 0: addressed, not configured

    EndpointState eps[3];
    Pending pending[MAX_PENDING];
    Reply replies[MAX_REPLIES];
    int reply_head;
    int reply_count;

    WordCount words[MAX_WORDS];
    int word_count;
};

Device dev;
uint8_t frame_buf[FRAME_MAX];

const char *status_name(uint8_t s)
{
    static const char *const names[] = {"success", "cancelled", "inval", "ioerror",
                                        "stall",   "timeout",   "babble"};
    return s < sizeof names / sizeof names[0] ? names[s] : "unknown";
}

uint32_t get32(const uint8_t *p)
{
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

EndpointState *ep_state(uint8_t ep)
{
    for (EndpointState &e : dev.eps)
        if (e.ep == ep)
            return &e;
    return nullptr;
}

void flush()
{
    usbredirparser_do_write(dev.parser);
}

// ---- Link-level messages we send -----------------------------------------

// Interface and endpoint layout of the active configuration, which QEMU needs
// before the host may use an endpoint.
void send_layout()
{
    usb_redir_interface_info_header ii{};
    usb_redir_ep_info_header ei{};
    memset(ei.type, usb_redir_type_invalid, sizeof ei.type);
    ei.type[0] = usb_redir_type_control;
    ei.type[16] = usb_redir_type_control;
    ei.max_packet_size[0] = EP0_MAX_PACKET;
    ei.max_packet_size[16] = EP0_MAX_PACKET;
    const ConfigDesc *c = config_by_value(dev.config);
    for (int i = 0; c && i < c->interface_count; i++) {
        const InterfaceDesc &f = c->interfaces[i];
        ii.interface[ii.interface_count] = f.number;
        ii.interface_class[ii.interface_count] = f.cls;
        ii.interface_subclass[ii.interface_count] = f.subclass;
        ii.interface_protocol[ii.interface_count] = f.protocol;
        ii.interface_count++;
        for (int e = 0; e < f.endpoint_count; e++) {
            const EndpointDesc &d = f.endpoints[e];
            int idx = ((d.address & 0x80) >> 3) | (d.address & 0x0F);
            ei.type[idx] = static_cast<uint8_t>(d.attributes & 3);
            ei.interval[idx] = d.interval;
            ei.interface[idx] = f.number;
            ei.max_packet_size[idx] = d.max_packet[dev.speed];
        }
    }
    usbredirparser_send_interface_info(dev.parser, &ii);
    usbredirparser_send_ep_info(dev.parser, &ei);
}

void unplug(const Rule *why)
{
    if (!dev.connected)
        return;
    dev.connected = false;
    // QEMU treats every packet in flight as cancelled once the device is gone.
    for (Pending &p : dev.pending)
        p.used = false;
    dev.reply_count = 0;
    usbredirparser_send_device_disconnect(dev.parser);
    flush();
    LogLine l;
    log_begin(&l, "disconnect");
    if (why)
        log_int(&l, "line", why->line);
    log_end(&l);
}

// ---- Bulk answers -----------------------------------------------------------

struct Answer {
    uint8_t status;
    const uint8_t *data;
    uint32_t len;
    const char *kind; // what the device meant to send, for the log
    bool has_frame;
    uint32_t cnt;
    uint8_t type;
    uint32_t cmd; // 0x82: the command this reply belongs to
};

void send_bulk(uint64_t id, uint8_t ep, uint32_t n, const Answer &a)
{
    usb_redir_bulk_packet_header h{};
    h.endpoint = ep;
    h.status = a.status;
    h.length = static_cast<uint16_t>(a.len & 0xFFFF);
    h.length_high = static_cast<uint16_t>(a.len >> 16);
    bool in = (ep & 0x80) != 0;
    usbredirparser_send_bulk_packet(dev.parser, id, &h,
                                    in ? const_cast<uint8_t *>(a.data) : nullptr,
                                    in ? static_cast<int>(a.len) : 0);
    flush();
    if (!in)
        return; // the OUT line already said how it was answered
    LogLine l;
    log_begin(&l, "bulk_in_done");
    log_hexnum(&l, "ep", ep, 2);
    log_int(&l, "id", static_cast<int64_t>(id));
    log_int(&l, "n", n);
    log_str(&l, "status", status_name(a.status));
    log_int(&l, "len", a.len);
    log_bytes(&l, "head", a.data, a.len < LOG_HEAD ? static_cast<int>(a.len) : LOG_HEAD);
    if (a.kind)
        log_str(&l, "kind", a.kind);
    if (a.has_frame) {
        log_int(&l, "cnt", a.cnt);
        log_int(&l, "type", a.type);
    }
    if (a.cmd)
        log_int(&l, "cmd", a.cmd);
    log_end(&l);
}

Answer status_only(uint8_t status)
{
    Answer a{};
    a.status = status;
    return a;
}

void log_bulk_request(const char *ev, uint8_t ep, uint64_t id, uint32_t n, uint32_t len, bool retry)
{
    LogLine l;
    log_begin(&l, ev);
    log_hexnum(&l, "ep", ep, 2);
    log_int(&l, "id", static_cast<int64_t>(id));
    log_int(&l, "n", n);
    log_int(&l, "len", len);
    log_bool(&l, "retry", retry);
    log_end(&l);
}

void hold(uint64_t id, uint8_t ep, uint32_t want, uint32_t n, const Rule *rule,
          const Rule *unplug_after)
{
    for (Pending &p : dev.pending) {
        if (p.used)
            continue;
        p = Pending{true, id, ep, want, n, rule, unplug_after, now_us()};
        return;
    }
    // More transfers in flight than any host driver queues: fail this one
    // rather than leave it unanswered for good.
    send_bulk(id, ep, n, status_only(usb_redir_ioerror));
}

// ---- What ends a transfer ---------------------------------------------------

// An "after" rule unplugs once the transfer it names has ended.
void ended(const Rule *unplug_after)
{
    if (unplug_after)
        unplug(unplug_after);
}

void halt(uint8_t ep)
{
    EndpointState *e = ep_state(ep);
    if (e)
        e->halted = true;
    LogLine l;
    log_begin(&l, "halt");
    log_hexnum(&l, "ep", ep, 2);
    log_end(&l);
}

void fail_pending(uint8_t ep, uint8_t status)
{
    for (Pending &p : dev.pending) {
        if (!p.used || p.ep != ep)
            continue;
        Pending done = p;
        p.used = false;
        send_bulk(done.id, done.ep, done.n, status_only(status));
        ended(done.unplug_after);
    }
}

// Every request is counted once: a repeated id on the same endpoint is the
// host controller retrying the transfer it already sent, and gets the answer
// planned for the first try.
bool take_request(EndpointState *e, uint64_t id)
{
    bool retry = e->have_last && e->last_id == id;
    if (!retry) {
        e->n++;
        e->have_last = true;
        e->last_id = id;
    }
    return retry;
}

// ---- Replies on 0x82 ----------------------------------------------------------

void deliver_replies()
{
    while (dev.connected && dev.reply_count > 0) {
        Pending *wait = nullptr;
        for (Pending &p : dev.pending)
            if (p.used && p.ep == EP_REPLY_IN && (!wait || p.since_us < wait->since_us))
                wait = &p;
        if (!wait)
            return;
        Pending done = *wait;
        wait->used = false;
        Reply r = dev.replies[dev.reply_head];
        dev.reply_head = (dev.reply_head + 1) % MAX_REPLIES;
        dev.reply_count--;
        Answer a{};
        a.status = usb_redir_success;
        a.data = r.bytes;
        a.len = REPLY_SIZE;
        if (a.len > done.want) {
            a.status = usb_redir_babble;
            a.len = done.want;
        }
        a.kind = "reply";
        a.cmd = r.cmd;
        send_bulk(done.id, done.ep, done.n, a);
        ended(r.unplug_after);
    }
}

void queue_reply(const uint8_t *bytes, uint32_t cmd, const Rule *unplug_after)
{
    if (dev.reply_count == MAX_REPLIES) {
        // The reply FIFO of the firmware overflows by dropping the oldest.
        dev.reply_head = (dev.reply_head + 1) % MAX_REPLIES;
        dev.reply_count--;
    }
    Reply &r = dev.replies[(dev.reply_head + dev.reply_count) % MAX_REPLIES];
    memcpy(r.bytes, bytes, REPLY_SIZE);
    r.cmd = cmd;
    r.unplug_after = unplug_after;
    dev.reply_count++;
    deliver_replies();
}

void reply_in(uint64_t id, uint32_t want)
{
    EndpointState *e = ep_state(EP_REPLY_IN);
    bool retry = take_request(e, id);
    log_bulk_request("bulk_in", EP_REPLY_IN, id, e->n, want, retry);
    if (e->halted) {
        send_bulk(id, EP_REPLY_IN, e->n, status_only(usb_redir_stall));
        return;
    }
    hold(id, EP_REPLY_IN, want, e->n, nullptr, nullptr);
    deliver_replies();
}

// ---- Commands on 0x03 ---------------------------------------------------------

struct CommandEvent {
    uint64_t id;
    const uint8_t *data;
    uint32_t len;
    uint32_t n;
    bool retry;
    const Rule *rule;
    const Rule *unplug_after;
};

uint32_t count_word(uint32_t word)
{
    for (int i = 0; i < dev.word_count; i++)
        if (dev.words[i].word == word)
            return ++dev.words[i].count;
    if (dev.word_count == MAX_WORDS)
        return 0; // past the table: no word rule can match it
    dev.words[dev.word_count] = WordCount{word, 1};
    return dev.words[dev.word_count++].count;
}

// Takes the packet and runs the command; false for a retry, whose command
// already ran on the first try.
bool accept(const CommandEvent &c, uint8_t *reply)
{
    Answer a = status_only(usb_redir_success);
    a.len = c.len;
    send_bulk(c.id, EP_CMD_OUT, c.n, a);
    if (c.retry)
        return false;
    sensor_command(c.data, c.len, reply);
    return true;
}

void refuse(const CommandEvent &c)
{
    send_bulk(c.id, EP_CMD_OUT, c.n, status_only(usb_redir_stall));
    ended(c.unplug_after);
}

void cmd_reply(const CommandEvent &c)
{
    uint8_t reply[REPLY_SIZE];
    if (!accept(c, reply))
        return;
    if (ep_state(EP_REPLY_IN)->halted) {
        ended(c.unplug_after); // the halted FIFO takes no reply
        return;
    }
    queue_reply(reply, c.n, c.unplug_after);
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
        halt(EP_REPLY_IN);
        fail_pending(EP_REPLY_IN, usb_redir_stall);
    }
    ended(c.unplug_after);
}

void cmd_stall_out(const CommandEvent &c)
{
    halt(EP_CMD_OUT);
    refuse(c);
}

void cmd_nak_out(const CommandEvent &c)
{
    hold(c.id, EP_CMD_OUT, c.len, c.n, c.rule, c.unplug_after);
}

void cmd_unplug(const CommandEvent &c)
{
    unplug(c.rule);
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

void log_command(const CommandEvent &c, const char *status)
{
    uint32_t word = c.len >= 4 ? get32(c.data) : 0;
    const char *name = c.len >= 4 ? sensor_command_name(word) : nullptr;
    LogLine l;
    log_begin(&l, "bulk_out");
    log_hexnum(&l, "ep", EP_CMD_OUT, 2);
    log_int(&l, "id", static_cast<int64_t>(c.id));
    log_int(&l, "n", c.n);
    log_int(&l, "len", c.len);
    log_bytes(&l, "data", c.data, static_cast<int>(c.len));
    if (c.len >= 4)
        log_hexnum(&l, "word", word, 8);
    if (name)
        log_str(&l, "name", name);
    log_str(&l, "status", status);
    if (c.rule)
        log_int(&l, "line", c.rule->line);
    log_bool(&l, "retry", c.retry);
    log_end(&l);
}

void cmd_out(uint64_t id, const uint8_t *data, uint32_t len)
{
    EndpointState *e = ep_state(EP_CMD_OUT);
    bool retry = take_request(e, id);
    if (!retry) {
        uint32_t word = len >= 4 ? get32(data) : 0;
        uint32_t word_n = len >= 4 ? count_word(word) : 0;
        e->last_rule = scenario_find(dev.sc, SUBJECT_CMD, false, e->n, word, word_n);
        e->last_unplug_after = scenario_find(dev.sc, SUBJECT_CMD, true, e->n, word, word_n);
    }
    CommandEvent c{id, data, len, e->n, retry, e->last_rule, e->last_unplug_after};
    // A halted endpoint refuses whatever the scenario planned.
    const CommandAction *act = e->halted ? &refused_by_halt : command_action(c.rule);
    log_command(c, act->logged);
    act->run(c);
}

// ---- Frame reads on 0x81 ------------------------------------------------------

struct ReadEvent {
    uint64_t id;
    uint32_t want;
    uint32_t n;
    const Rule *rule;
    const Rule *unplug_after;
};

// Data answers wait for their frame slot (device_tick); so does a read that
// finds no stream, until there is one or the host cancels.
void read_wait(const ReadEvent &r)
{
    hold(r.id, EP_FRAME_IN, r.want, r.n, r.rule, r.unplug_after);
    device_tick(now_us());
}

void read_answer_status(const ReadEvent &r, uint8_t status)
{
    send_bulk(r.id, EP_FRAME_IN, r.n, status_only(status));
    ended(r.unplug_after);
}

void read_halted(const ReadEvent &r)
{
    read_answer_status(r, usb_redir_stall);
}

void read_stall(const ReadEvent &r)
{
    halt(EP_FRAME_IN);
    read_answer_status(r, usb_redir_stall);
}

void read_ioerror(const ReadEvent &r)
{
    read_answer_status(r, usb_redir_ioerror);
}

void read_stop(const ReadEvent &r)
{
    sensor_stop();
    // From here on it waits like any read without a stream.
    read_wait(ReadEvent{r.id, r.want, r.n, nullptr, r.unplug_after});
}

void read_unplug(const ReadEvent &r)
{
    unplug(r.rule);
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

void frame_in(uint64_t id, uint32_t want)
{
    EndpointState *e = ep_state(EP_FRAME_IN);
    bool retry = take_request(e, id);
    if (!retry) {
        e->last_rule = scenario_find(dev.sc, SUBJECT_READ, false, e->n, 0, 0);
        e->last_unplug_after = scenario_find(dev.sc, SUBJECT_READ, true, e->n, 0, 0);
    }
    log_bulk_request("bulk_in", EP_FRAME_IN, id, e->n, want, retry);
    ReadEvent r{id, want, e->n, e->last_rule, e->last_unplug_after};
    void (*run)(const ReadEvent &) = read_wait;
    for (const ReadAction &a : read_actions)
        if (r.rule && a.action == r.rule->action)
            run = a.run;
    if (e->halted)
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

// Each fills in a, which starts as the frame the sensor would send anyway.
void content_frame(const Rule *r, const Pending &, Answer *a)
{
    if (r && r->has_cnt)
        a->cnt = r->cnt;
    if (r && r->has_type)
        a->type = r->type;
    if (r && r->has_len)
        a->len = r->len;
    sensor_frame(frame_buf, a->len, a->cnt, a->type);
}

void content_short(const Rule *r, const Pending &p, Answer *a)
{
    content_frame(nullptr, p, a);
    a->len = r->bytes;
    a->kind = "short";
    a->has_frame = false;
}

void content_foreign(const Rule *r, const Pending &, Answer *a)
{
    sensor_status_packet(frame_buf, r->bytes);
    a->len = r->bytes;
    a->kind = "foreign";
    a->has_frame = false;
}

// The device keeps sending past the end of the host's buffer.
void content_babble(const Rule *, const Pending &p, Answer *a)
{
    uint32_t frame_len = a->len;
    sensor_frame(frame_buf, frame_len, a->cnt, a->type);
    a->status = usb_redir_babble;
    a->kind = "babble";
    a->len = p.want < FRAME_MAX ? p.want : FRAME_MAX;
    if (a->len > frame_len)
        memset(frame_buf + frame_len, 0xA5, a->len - frame_len);
}

struct Content {
    RuleAction action;
    void (*fill)(const Rule *r, const Pending &p, Answer *a);
};

const Content contents[] = {
    {ACT_FRAME, content_frame},
    {ACT_SHORT, content_short},
    {ACT_FOREIGN, content_foreign},
    {ACT_BABBLE, content_babble},
};

void answer_frame_read(const Pending &p)
{
    Answer a{};
    a.status = usb_redir_success;
    a.data = frame_buf;
    a.kind = "frame";
    a.has_frame = true;
    sensor_next_frame(&a.cnt, &a.type, &a.len);
    void (*fill)(const Rule *, const Pending &, Answer *) = content_frame;
    for (const Content &c : contents)
        if (p.rule && c.action == p.rule->action)
            fill = c.fill;
    fill(p.rule, p, &a);
    if (a.len > p.want) {
        // More than the host asked for: it sees the overrun.
        a.status = usb_redir_babble;
        a.len = p.want;
    }
    send_bulk(p.id, p.ep, p.n, a);
    sensor_frame_sent(now_us());
}

// ---- usbredir message handlers ---------------------------------------------------

void on_hello(void *, usb_redir_hello_header *h)
{
    LogLine l;
    log_begin(&l, "hello");
    char version[sizeof h->version + 1];
    memcpy(version, h->version, sizeof h->version);
    version[sizeof h->version] = '\0';
    log_str(&l, "version", version);
    log_end(&l);

    send_layout();
    usb_redir_device_connect_header c{};
    const DeviceDesc *d = device_desc();
    c.speed = dev.speed == SPEED_HIGH ? usb_redir_speed_high : usb_redir_speed_full;
    c.device_class = d->cls;
    c.device_subclass = d->subclass;
    c.device_protocol = d->protocol;
    c.vendor_id = dev.id.vendor;
    c.product_id = dev.id.product;
    c.device_version_bcd = d->bcd_device;
    usbredirparser_send_device_connect(dev.parser, &c);
    flush();
    dev.connected = true;
    log_begin(&l, "connect");
    log_hexnum(&l, "vendor", dev.id.vendor, 4);
    log_hexnum(&l, "product", dev.id.product, 4);
    log_str(&l, "serial", dev.id.serial);
    log_str(&l, "speed", dev.speed == SPEED_HIGH ? "high" : "full");
    log_end(&l);
    if (sensor_streaming())
        sensor_log_stream();
}

// A bus reset returns the function to its default state; the sensor core
// keeps its shutter where it was and stops streaming, unless it free-runs.
void on_reset(void *)
{
    dev.config = 0;
    for (EndpointState &e : dev.eps)
        e.halted = false;
    dev.reply_count = 0;
    sensor_bus_reset();
    LogLine l;
    log_begin(&l, "reset");
    log_end(&l);
}

void on_set_configuration(void *, uint64_t id, usb_redir_set_configuration_header *h)
{
    uint8_t value = h->configuration;
    bool ok = value == 0 || config_by_value(value) != nullptr;
    usb_redir_configuration_status_header st{};
    if (ok) {
        // A configuration change resets every endpoint of the function.
        dev.config = value;
        for (EndpointState &e : dev.eps)
            e.halted = false;
        dev.reply_count = 0;
        send_layout();
        st.status = usb_redir_success;
    } else {
        st.status = usb_redir_stall;
    }
    st.configuration = dev.config;
    usbredirparser_send_configuration_status(dev.parser, id, &st);
    flush();
    LogLine l;
    log_begin(&l, "set_configuration");
    log_int(&l, "value", value);
    log_str(&l, "status", status_name(st.status));
    log_end(&l);
}

void on_get_configuration(void *, uint64_t id)
{
    usb_redir_configuration_status_header st{};
    st.status = usb_redir_success;
    st.configuration = dev.config;
    usbredirparser_send_configuration_status(dev.parser, id, &st);
    flush();
    LogLine l;
    log_begin(&l, "get_configuration");
    log_int(&l, "value", dev.config);
    log_end(&l);
}

bool has_interface(uint8_t number, uint8_t alt)
{
    const ConfigDesc *c = config_by_value(dev.config);
    for (int i = 0; c && i < c->interface_count; i++)
        if (c->interfaces[i].number == number && c->interfaces[i].alt == alt)
            return true;
    return false;
}

void log_alt(const char *ev, uint8_t interface, uint8_t alt, uint8_t status)
{
    LogLine l;
    log_begin(&l, ev);
    log_int(&l, "interface", interface);
    log_int(&l, "alt", alt);
    log_str(&l, "status", status_name(status));
    log_end(&l);
}

void on_set_alt_setting(void *, uint64_t id, usb_redir_set_alt_setting_header *h)
{
    usb_redir_alt_setting_status_header st{};
    st.interface = h->interface;
    st.alt = 0;
    st.status = has_interface(h->interface, h->alt) ? usb_redir_success : usb_redir_stall;
    if (st.status == usb_redir_success)
        for (EndpointState &e : dev.eps)
            e.halted = false;
    usbredirparser_send_alt_setting_status(dev.parser, id, &st);
    flush();
    log_alt("set_alt_setting", h->interface, h->alt, st.status);
}

void on_get_alt_setting(void *, uint64_t id, usb_redir_get_alt_setting_header *h)
{
    usb_redir_alt_setting_status_header st{};
    st.interface = h->interface;
    st.alt = 0;
    st.status = has_interface(h->interface, 0) ? usb_redir_success : usb_redir_stall;
    usbredirparser_send_alt_setting_status(dev.parser, id, &st);
    flush();
    log_alt("get_alt_setting", h->interface, 0, st.status);
}

// ---- Control requests ------------------------------------------------------------

constexpr uint8_t REQ_GET_STATUS = 0;
constexpr uint8_t REQ_CLEAR_FEATURE = 1;
constexpr uint8_t REQ_SET_FEATURE = 3;
constexpr uint8_t REQ_GET_DESCRIPTOR = 6;
constexpr uint16_t FEATURE_ENDPOINT_HALT = 0;

// Returns the length answered, or -1 to stall.
using ControlFn = int (*)(const usb_redir_control_packet_header *h, uint8_t *out, int cap);

struct ControlHandler {
    uint8_t request_type;
    uint8_t request;
    ControlFn run;
};

int ctl_get_descriptor(const usb_redir_control_packet_header *h, uint8_t *out, int cap)
{
    uint8_t type = static_cast<uint8_t>(h->value >> 8), index = static_cast<uint8_t>(h->value);
    int n = -1;
    switch (type) {
    case DESC_DEVICE:
        n = desc_device(&dev.id, out, cap);
        break;
    case DESC_CONFIG:
        n = desc_config(index, dev.speed, DESC_CONFIG, out, cap);
        break;
    case DESC_OTHER_SPEED_CONFIG:
        n = desc_config(index, dev.speed, DESC_OTHER_SPEED_CONFIG, out, cap);
        break;
    case DESC_STRING:
        n = desc_string(index, h->index, &dev.id, out, cap);
        break;
    case DESC_QUALIFIER:
        n = desc_qualifier(out, cap);
        break;
    }
    return n < 0 ? -1 : (n < cap ? n : cap);
}

int ctl_get_device_status(const usb_redir_control_packet_header *, uint8_t *out, int cap)
{
    const ConfigDesc *c = config_by_value(dev.config);
    uint8_t st[2] = {static_cast<uint8_t>(c && (c->attributes & 0x40) ? 1 : 0), 0};
    int n = cap < 2 ? cap : 2;
    memcpy(out, st, static_cast<size_t>(n));
    return n;
}

int ctl_get_interface_status(const usb_redir_control_packet_header *h, uint8_t *out, int cap)
{
    if (!has_interface(static_cast<uint8_t>(h->index), 0))
        return -1;
    int n = cap < 2 ? cap : 2;
    memset(out, 0, static_cast<size_t>(n));
    return n;
}

// Endpoints the host may address: ep0 always, the others once configured.
EndpointState *addressable(uint16_t index, bool *is_ep0)
{
    uint8_t ep = static_cast<uint8_t>(index);
    *is_ep0 = (ep & 0x7F) == 0;
    if (*is_ep0 || dev.config == 0)
        return nullptr;
    return ep_state(ep);
}

int ctl_get_endpoint_status(const usb_redir_control_packet_header *h, uint8_t *out, int cap)
{
    bool ep0;
    EndpointState *e = addressable(h->index, &ep0);
    if (!e && !ep0)
        return -1;
    uint8_t st[2] = {static_cast<uint8_t>(e && e->halted ? 1 : 0), 0};
    int n = cap < 2 ? cap : 2;
    memcpy(out, st, static_cast<size_t>(n));
    return n;
}

int ctl_endpoint_feature(const usb_redir_control_packet_header *h, uint8_t *, int)
{
    bool ep0;
    EndpointState *e = addressable(h->index, &ep0);
    if (h->value != FEATURE_ENDPOINT_HALT || (!e && !ep0))
        return -1;
    if (!e)
        return 0;
    bool set = h->request == REQ_SET_FEATURE;
    e->halted = set;
    LogLine l;
    log_begin(&l, set ? "set_halt" : "clear_halt");
    log_hexnum(&l, "ep", e->ep, 2);
    log_end(&l);
    return 0;
}

const ControlHandler control_handlers[] = {
    {0x80, REQ_GET_DESCRIPTOR, ctl_get_descriptor},
    {0x80, REQ_GET_STATUS, ctl_get_device_status},
    {0x81, REQ_GET_STATUS, ctl_get_interface_status},
    {0x82, REQ_GET_STATUS, ctl_get_endpoint_status},
    {0x02, REQ_CLEAR_FEATURE, ctl_endpoint_feature},
    {0x02, REQ_SET_FEATURE, ctl_endpoint_feature},
};

void on_control_packet(void *, uint64_t id, usb_redir_control_packet_header *h, uint8_t *data,
                       int data_len)
{
    static uint8_t out[4096];
    bool in = (h->requesttype & 0x80) != 0;
    int cap = h->length < sizeof out ? h->length : static_cast<int>(sizeof out);
    int n = -1;
    for (const ControlHandler &c : control_handlers)
        if (c.request_type == h->requesttype && c.request == h->request) {
            n = c.run(h, out, cap);
            break;
        }
    usb_redir_control_packet_header a = *h;
    a.status = n < 0 ? usb_redir_stall : usb_redir_success;
    a.length = static_cast<uint16_t>(n < 0 ? 0 : (in ? n : h->length));
    usbredirparser_send_control_packet(dev.parser, id, &a, in && n > 0 ? out : nullptr,
                                       in && n > 0 ? n : 0);
    flush();
    LogLine l;
    log_begin(&l, "control");
    log_int(&l, "bmRequestType", h->requesttype);
    log_int(&l, "bRequest", h->request);
    log_int(&l, "wValue", h->value);
    log_int(&l, "wIndex", h->index);
    log_int(&l, "wLength", h->length);
    log_str(&l, "result", n < 0 ? "stalled" : "answered");
    log_int(&l, "len", n < 0 ? 0 : a.length);
    log_end(&l);
    if (data)
        usbredirparser_free_packet_data(dev.parser, data);
    (void)data_len;
}

using BulkFn = void (*)(uint64_t id, const uint8_t *data, uint32_t len);

void bulk_cmd(uint64_t id, const uint8_t *data, uint32_t len)
{
    cmd_out(id, data, len);
}
void bulk_reply(uint64_t id, const uint8_t *, uint32_t len)
{
    reply_in(id, len);
}
void bulk_frame(uint64_t id, const uint8_t *, uint32_t len)
{
    frame_in(id, len);
}

struct BulkHandler {
    uint8_t ep;
    BulkFn run;
};

const BulkHandler bulk_handlers[] = {
    {EP_CMD_OUT, bulk_cmd},
    {EP_REPLY_IN, bulk_reply},
    {EP_FRAME_IN, bulk_frame},
};

void on_bulk_packet(void *, uint64_t id, usb_redir_bulk_packet_header *h, uint8_t *data,
                    int data_len)
{
    uint32_t len = uint32_t{h->length} | uint32_t{h->length_high} << 16;
    bool in = (h->endpoint & 0x80) != 0;
    const BulkHandler *handler = nullptr;
    for (const BulkHandler &b : bulk_handlers)
        if (b.ep == h->endpoint)
            handler = &b;
    if (!handler || dev.config == 0 || !dev.connected) {
        // Not an endpoint of the active configuration.
        log_bulk_request(in ? "bulk_in" : "bulk_out", h->endpoint, id, 0, len, false);
        send_bulk(id, h->endpoint, 0, status_only(usb_redir_inval));
    } else {
        handler->run(id, data, in ? len : static_cast<uint32_t>(data_len));
    }
    if (data)
        usbredirparser_free_packet_data(dev.parser, data);
}

void on_cancel(void *, uint64_t id)
{
    LogLine l;
    log_begin(&l, "cancel");
    log_int(&l, "id", static_cast<int64_t>(id));
    for (Pending &p : dev.pending) {
        if (!p.used || p.id != id)
            continue;
        Pending done = p;
        p.used = false;
        log_hexnum(&l, "ep", done.ep, 2);
        log_int(&l, "n", done.n);
        log_end(&l);
        send_bulk(done.id, done.ep, done.n, status_only(usb_redir_cancelled));
        ended(done.unplug_after);
        return;
    }
    // Already answered: QEMU drops that answer when it arrives.
    log_null(&l, "ep");
    log_end(&l);
}

void on_disconnect_ack(void *)
{
    LogLine l;
    log_begin(&l, "disconnect_ack");
    log_end(&l);
}

} // namespace

void device_attach(usbredirparser *parser, const Scenario *sc, const DeviceIdentity *id,
                   BusSpeed speed)
{
    dev = Device{};
    dev.parser = parser;
    dev.sc = sc;
    dev.id = *id;
    dev.speed = speed;
    dev.eps[0].ep = EP_CMD_OUT;
    dev.eps[1].ep = EP_REPLY_IN;
    dev.eps[2].ep = EP_FRAME_IN;
    sensor_init(sc);
    parser->hello_func = on_hello;
    parser->reset_func = on_reset;
    parser->set_configuration_func = on_set_configuration;
    parser->get_configuration_func = on_get_configuration;
    parser->set_alt_setting_func = on_set_alt_setting;
    parser->get_alt_setting_func = on_get_alt_setting;
    parser->control_packet_func = on_control_packet;
    parser->bulk_packet_func = on_bulk_packet;
    parser->cancel_data_packet_func = on_cancel;
    parser->device_disconnect_ack_func = on_disconnect_ack;
}

namespace {

// The frame read first in line for a data answer; only it has a slot.
Pending *next_paced()
{
    Pending *first = nullptr;
    for (Pending &p : dev.pending)
        if (p.used && p.ep == EP_FRAME_IN && carries_data(p.rule) &&
            (!first || p.since_us < first->since_us))
            first = &p;
    return first;
}

} // namespace

int64_t device_next_deadline_us()
{
    Pending *p = dev.connected ? next_paced() : nullptr;
    if (!p)
        return -1;
    int64_t slot = sensor_next_slot_us();
    return p->since_us > slot ? p->since_us : slot;
}

void device_tick(int64_t now)
{
    while (dev.connected) {
        Pending *p = next_paced();
        if (!p || sensor_next_slot_us() > now)
            return;
        Pending done = *p;
        p->used = false;
        answer_frame_read(done);
        ended(done.unplug_after);
    }
}
