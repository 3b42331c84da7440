#include "replay_answers.h"

#include <cstdio>
#include <cstring>

#include "clock.h"
#include "protocol.h"
#include "wire.h"
#include "wirelog.h"

namespace {

constexpr int CACHE_MAX = 32;
constexpr int DESC_MAX = 1024;
// How far past the replay's progress ep0's record is searched for a
// descriptor: the tool reads its descriptors within a few seconds of its
// previous transfer.
constexpr int64_t EP0_HORIZON_US = 5000000;
// How far past a port change the device is looked for, to tell its own
// disconnect from another device's.
constexpr int64_t DISCONNECT_WINDOW_US = 10000000;

enum PlanKind : uint8_t {
    PLAN_ANSWER, // the recorded outcome, once its recorded delay has passed
    PLAN_HOLD,   // the recorded host gave up on it: held until cancelled
    PLAN_UNPLUG, // the device was gone before it completed
    PLAN_BEYOND, // the recording holds no more requests here: held
};

struct Plan {
    PlanKind kind;
    uint8_t status;
    uint32_t len;
    int64_t delay_us;
    int64_t spacing_us; // after the previous recorded answer on the frame endpoint; -1: none
    uint8_t data[REC_DATA_MAX];
};

struct EpReplay {
    uint8_t ep;
    RecStream stream;
    bool have_last;
    PlanKind last_kind; // a retry gets the same outcome as the first try
    uint8_t last_status;
    bool beyond_noted;
    int64_t last_done_rec_us; // the endpoint's latest recorded completion planned, -1: none
    int64_t last_given_us;    // when the replay gave its latest answer here
};

struct CachedDesc {
    Setup setup;
    uint8_t status;
    uint32_t len;
    uint8_t data[DESC_MAX];
};

struct Replay {
    const char *path;
    RecDevice dev;
    int64_t first_us;
    EpReplay eps[3];
    RecStream ep0;
    RecHubWatch hub;
    CachedDesc cache[CACHE_MAX];
    int cache_count;
    bool own_desc_noted;
    bool cut_noted;
    int64_t last_rec_us;    // the latest recorded completion answered so far
    int64_t last_answer_us; // when the replay gave it
    int64_t unplug_due_us;  // -1 until the capture's disconnect is next
    Plan plans[HELD_MAX];   // by the held request's slot
};

Replay rp;

EpReplay *ep_replay(uint8_t ep)
{
    for (EpReplay &e : rp.eps)
        if (e.ep == ep)
            return &e;
    return nullptr;
}

Plan *plan_of(const Held &h)
{
    return &rp.plans[h.slot];
}

void note_cut(const RecStream &s)
{
    if (s.truncated && !rp.cut_noted) {
        rp.cut_noted = true;
        fprintf(stderr, "emu-device: %s: %s; replaying the records before it\n", rp.path, s.in.why);
    }
}

// ---- The disconnect ---------------------------------------------------------------

// The capture's disconnect is next once the host cleared the hub's port
// change, no stream has a transfer submitted before the hub reported it, and
// the device did not carry on after it. A transfer the host submitted after
// the report met a device already gone (it failed, or usbfs never let it
// out): the replay unplugs before it can arrive, as the device did.
// Where the capture shows the device's port, only that port's change is
// looked for, and nothing here reads further into the capture than
// DISCONNECT_WINDOW_US past what was replayed, so a long capture costs no
// pause in the middle of a run. Where it does not (it began after
// enumeration), any port's change may be the device's, and only the
// device's silence for the rest of the capture tells that it was.
void check_disconnect()
{
    if (rp.unplug_due_us >= 0)
        return;
    for (int i = 0; i < HELD_MAX; i++) {
        const Held *h = usb_held_slot(i);
        if (h->used && plan_of(*h)->kind == PLAN_ANSWER)
            return; // recorded answers still to give
    }
    // A change before the device's first record is another device's.
    int64_t progress = rp.last_rec_us > rp.first_us ? rp.last_rec_us : rp.first_us;
    int64_t after = progress;
    bool port_known = rp.dev.hub != 0;
    for (;;) {
        int64_t gone = hub_watch_next(&rp.hub, after, progress + DISCONNECT_WINDOW_US);
        if (gone < 0)
            return;
        int64_t look_to = port_known ? gone + DISCONNECT_WINDOW_US : INT64_MAX;
        bool later = false, lived_on = false;
        for (EpReplay &e : rp.eps) {
            const RecTransfer *t = stream_peek_until(&e.stream, look_to);
            note_cut(e.stream);
            later |= t && t->submit_us < rp.hub.report_us;
            lived_on |= t && t->completed && t->status == 0;
        }
        if (later)
            return; // the host asked more of the device first
        if (!lived_on) {
            // The hub's report is when the host noticed; the device went
            // right after its last answer, before the host could ask more.
            rp.unplug_due_us = rp.last_answer_us;
            return;
        }
        after = gone; // another device's port
    }
}

// ---- Bulk requests ------------------------------------------------------------------

void log_beyond(const Request &r)
{
    LogLine l;
    log_begin(&l, "beyond_recording");
    log_hexnum(&l, "ep", r.ep, 2);
    log_int(&l, "n", r.n);
    log_end(&l);
}

// The outcome of the request from the next recorded transfer on its endpoint.
void plan_from_record(EpReplay *e, const Request &r, Plan *p)
{
    const RecTransfer *t = stream_peek(&e->stream);
    note_cut(e->stream);
    p->kind = PLAN_BEYOND;
    p->status = XFER_SUCCESS;
    p->len = 0;
    p->delay_us = 0;
    p->spacing_us = -1;
    if (!t) {
        check_disconnect();
        p->kind = rp.unplug_due_us >= 0 ? PLAN_HOLD : PLAN_BEYOND;
        return;
    }
    bool in = (r.ep & 0x80) != 0;
    if (!t->completed || t->status == USBMON_ENOENT || t->status == USBMON_ECONNRESET) {
        p->kind = PLAN_HOLD;
    } else {
        p->delay_us = t->complete_us > t->submit_us ? t->complete_us - t->submit_us : 0;
        // The frame stream is the device's own pacing: a host that asks
        // late does not bring the next frame closer to the one before.
        if (r.ep == EP_FRAME_IN && e->last_done_rec_us >= 0 && t->complete_us > e->last_done_rec_us)
            p->spacing_us = t->complete_us - e->last_done_rec_us;
        e->last_done_rec_us = t->complete_us;
        if (t->status == USBMON_ENODEV || t->status == USBMON_ESHUTDOWN) {
            p->kind = PLAN_UNPLUG;
        } else {
            p->kind = PLAN_ANSWER;
            p->status = rec_xfer_status(t->status);
            uint32_t len = in && t->len > r.want ? r.want : t->len;
            if (in && len > REC_DATA_MAX)
                len = REC_DATA_MAX;
            p->len = len;
            if (in)
                memcpy(p->data, t->data, len);
        }
        if (t->complete_us > rp.last_rec_us)
            rp.last_rec_us = t->complete_us;
    }
    stream_pop(&e->stream);
}

const char *logged_status(const Plan &p)
{
    switch (p.kind) {
    case PLAN_ANSWER:
        return xfer_status_name(p.status);
    case PLAN_UNPLUG:
        return "unplug";
    default:
        return "held";
    }
}

void tick(int64_t now);

// A retry gets the outcome of its first try; a new request, its record's.
void plan_request(EpReplay *e, const Request &r, Plan *p)
{
    if (r.retry && e->have_last) {
        p->kind = e->last_kind;
        p->status = e->last_status;
        p->len = 0; // retried outcomes are statuses
        p->delay_us = 0;
        p->spacing_us = -1;
    } else {
        plan_from_record(e, r, p);
        e->have_last = true;
        e->last_kind = p->kind;
        e->last_status = p->status;
    }
    if (p->kind == PLAN_ANSWER && usb_halted(r.ep)) {
        p->status = XFER_STALL; // a halted endpoint answers nothing else
        p->len = 0;
    }
}

// The wire log gets every one; stderr, the first on each endpoint.
void report_beyond(EpReplay *e, const Request &r)
{
    log_beyond(r);
    if (!e->beyond_noted) {
        e->beyond_noted = true;
        fprintf(stderr, "emu-device: %s: request %u on 0x%02x is beyond the recording: held\n",
                rp.path, r.n, r.ep);
    }
}

// When a planned outcome is given, -1 for one that waits to be cancelled.
int64_t due_of(const EpReplay &e, const Plan &p)
{
    if (p.kind != PLAN_ANSWER && p.kind != PLAN_UNPLUG)
        return -1;
    int64_t due = now_us() + p.delay_us;
    if (p.spacing_us >= 0 && e.last_given_us + p.spacing_us > due)
        due = e.last_given_us + p.spacing_us;
    return due;
}

void request(const Request &r)
{
    EpReplay *e = ep_replay(r.ep);
    Held *h = usb_hold(r, -1);
    if (!h)
        return; // more in flight than any host queues: answered ioerror
    Plan *p = plan_of(*h);
    plan_request(e, r, p);
    if ((r.ep & 0x80) == 0)
        usb_log_command(r, logged_status(*p), nullptr);
    if (p->kind == PLAN_BEYOND)
        report_beyond(e, r);
    h->due_us = due_of(*e, *p);
    tick(now_us());
}

// What the wire log says a recorded answer held.
void note_answer(const Request &r, const Plan &p, LogLine *note)
{
    log_fields(note);
    if (r.ep == EP_REPLY_IN) {
        log_str(note, "kind", "reply");
        return;
    }
    bool header = p.len >= FRAME_HEADER_SIZE;
    if (p.status != XFER_BABBLE && !header) {
        log_str(note, "kind", "short");
        return;
    }
    if (p.status != XFER_BABBLE && get32(p.data) != FRAME_MAGIC) {
        log_str(note, "kind", "foreign");
        return;
    }
    log_str(note, "kind", p.status == XFER_BABBLE ? "babble" : "frame");
    if (header) {
        log_int(note, "cnt", get32(p.data + 4));
        log_int(note, "type", p.data[12]);
    }
}

void give(const Held &h)
{
    const Plan *p = plan_of(h);
    if (p->kind == PLAN_UNPLUG) {
        usb_unplug(nullptr);
        return;
    }
    if (p->status == XFER_STALL && !usb_halted(h.req.ep))
        usb_halt(h.req.ep);
    if (h.req.ep & 0x80) {
        Answer a{p->status, p->data,
                 p->status == XFER_SUCCESS || p->status == XFER_BABBLE ? p->len : 0};
        LogLine note;
        if (a.len)
            note_answer(h.req, *p, &note);
        usb_answer(h.req, a, a.len ? &note : nullptr);
    } else {
        usb_answer_status(h.req, p->status, p->status == XFER_SUCCESS ? p->len : 0);
    }
    rp.last_answer_us = now_us();
    if (EpReplay *e = ep_replay(h.req.ep))
        e->last_given_us = rp.last_answer_us;
}

Held *next_due()
{
    Held *first = nullptr;
    for (int i = 0; i < HELD_MAX; i++) {
        Held *h = usb_held_slot(i);
        if (h->used && h->due_us >= 0 && (!first || h->due_us < first->due_us))
            first = h;
    }
    return first;
}

int64_t next_deadline_us()
{
    Held *h = next_due();
    int64_t due = h ? h->due_us : -1;
    if (rp.unplug_due_us >= 0 && (due < 0 || rp.unplug_due_us < due))
        due = rp.unplug_due_us;
    return due;
}

void tick(int64_t now)
{
    while (usb_connected()) {
        Held *h = next_due();
        if (!h || h->due_us > now)
            break;
        Held done = *h;
        usb_release(h);
        give(done);
    }
    if (!usb_connected())
        return;
    check_disconnect();
    if (rp.unplug_due_us >= 0 && rp.unplug_due_us <= now)
        usb_unplug(nullptr);
}

// A plan lives as long as its slot: nothing to free.
void held_ended(const Held &) {}

// ---- ep0 --------------------------------------------------------------------------

// The recorded answer holds the whole descriptor: it came shorter than asked,
// or it holds the length the descriptor gives itself.
bool whole(const CachedDesc &c)
{
    if (c.len < c.setup.length)
        return true;
    uint8_t type = static_cast<uint8_t>(c.setup.value >> 8);
    if (type == DESC_CONFIG || type == DESC_OTHER_SPEED_CONFIG)
        return c.len >= 4 && get16(c.data + 2) <= c.len;
    return c.len >= 1 && c.data[0] <= c.len;
}

bool serves(const CachedDesc &c, const Setup &s)
{
    return c.setup.value == s.value && c.setup.index == s.index &&
           (c.setup.length >= s.length || whole(c));
}

const CachedDesc *cached(const Setup &s)
{
    for (int i = 0; i < rp.cache_count; i++)
        if (serves(rp.cache[i], s))
            return &rp.cache[i];
    return nullptr;
}

void remember(const RecTransfer &t)
{
    if (!t.completed || !t.has_setup || t.setup.request_type != RT_DEVICE_IN ||
        t.setup.request != REQ_GET_DESCRIPTOR)
        return;
    if (t.status != 0 && t.status != USBMON_EPIPE)
        return;
    CachedDesc *c = nullptr;
    for (int i = 0; i < rp.cache_count && !c; i++)
        if (rp.cache[i].setup.value == t.setup.value && rp.cache[i].setup.index == t.setup.index)
            c = &rp.cache[i];
    if (!c && rp.cache_count < CACHE_MAX)
        c = &rp.cache[rp.cache_count++];
    if (!c || (c->len > t.len && t.status == 0))
        return; // keep the longer answer
    c->setup = t.setup;
    c->status = rec_xfer_status(t.status);
    c->len = t.len < DESC_MAX ? t.len : DESC_MAX;
    memcpy(c->data, t.data, c->len);
}

int control(const Setup &s, uint8_t *out, int cap)
{
    if (s.request_type != RT_DEVICE_IN || s.request != REQ_GET_DESCRIPTOR)
        return CONTROL_UNANSWERED; // status and halts are the device's own business
    int64_t base = rp.last_rec_us > rp.first_us ? rp.last_rec_us : rp.first_us;
    const CachedDesc *c = cached(s);
    while (!c) {
        const RecTransfer *t = stream_peek(&rp.ep0);
        if (!t || t->submit_us > base + EP0_HORIZON_US)
            break;
        remember(*t);
        stream_pop(&rp.ep0);
        c = cached(s);
    }
    if (!c) {
        if (!rp.own_desc_noted) {
            rp.own_desc_noted = true;
            fprintf(stderr,
                    "emu-device: %s: no recorded answer to GET_DESCRIPTOR 0x%04x (the capture "
                    "began after enumeration): the emulator's own descriptors are used\n",
                    rp.path, s.value);
        }
        return CONTROL_UNANSWERED;
    }
    if (c->status != XFER_SUCCESS)
        return CONTROL_STALL;
    int n = static_cast<int>(c->len) < cap ? static_cast<int>(c->len) : cap;
    if (n > s.length)
        n = s.length;
    memcpy(out, c->data, static_cast<size_t>(n));
    return n;
}

// ---- The rest of the device's life ----------------------------------------------

void nothing() {}

const AnswerSource source = {
    nothing, nothing,    nothing,          request, request,
    request, held_ended, next_deadline_us, tick,    control,
};

} // namespace

int replay_open(const char *path, const RecDevice *want, char *err, int errcap)
{
    rp.path = path;
    rp.cache_count = 0;
    rp.own_desc_noted = false;
    rp.cut_noted = false;
    rp.last_rec_us = -1;
    rp.last_answer_us = 0;
    rp.unplug_due_us = -1;
    RecSeen seen{};
    if (recording_find_device(path, want, &rp.dev, &rp.first_us, err, errcap, &seen) != 0)
        return -1;
    if (want && !seen.our_endpoints)
        fprintf(stderr,
                "emu-device: %s: device %u.%u has no transfers on 0x03, 0x82 or 0x81 in the "
                "capture: every request there is beyond the recording\n",
                path, rp.dev.bus, rp.dev.dev);
    // One without a descriptor in the capture is noted by control(), at the
    // first descriptor read (replay_identity's).
    const uint8_t eps[3] = {EP_CMD_OUT, EP_REPLY_IN, EP_FRAME_IN};
    for (int i = 0; i < 3; i++) {
        rp.eps[i] = EpReplay{};
        rp.eps[i].ep = eps[i];
        rp.eps[i].last_done_rec_us = -1;
    }
    for (EpReplay &e : rp.eps)
        if (stream_open(&e.stream, path, rp.dev, e.ep, err, errcap) != 0)
            return -1;
    if (stream_open(&rp.ep0, path, rp.dev, 0, err, errcap) != 0 ||
        hub_watch_open(&rp.hub, path, rp.dev, err, errcap) != 0)
        return -1;
    return 0;
}

void replay_close()
{
    for (EpReplay &e : rp.eps)
        stream_close(&e.stream);
    stream_close(&rp.ep0);
    hub_watch_close(&rp.hub);
}

void replay_identity(DeviceIdentity *id)
{
    uint8_t d[18];
    int n = control(Setup{RT_DEVICE_IN, REQ_GET_DESCRIPTOR, DESC_DEVICE << 8, 0, 18}, d, sizeof d);
    if (n >= 12) {
        id->vendor = get16(d + 8);
        id->product = get16(d + 10);
    }
}

const AnswerSource *replay_answers()
{
    return &source;
}
