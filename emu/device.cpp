/*
 * Plays the USB device end of a usbredir link: callbacks installed on the parser turn link
 * messages into requests, and an AnswerSource decides what goes back for bulk traffic and, if it
 * wishes, control traffic. Bulk packets are counted per endpoint, logged and passed to the source,
 * which answers at once through the usb_* calls or parks the request in a held table until later.
 * Descriptors, configuration, halts and plug state are handled here, in the single global dev that
 * all the functions share. device_attach must run first; bulk traffic is refused until hello has
 * connected the device and a configuration has been selected.
 */
#include "device.h"

#include <cstring>
#include <usbredirparser.h>

#include "clock.h"
#include "protocol.h"
#include "wire.h"
#include "wirelog.h"

// The sources speak the link's status numbers without knowing the link.
static_assert(int{XFER_SUCCESS} == usb_redir_success &&
              int{XFER_CANCELLED} == usb_redir_cancelled && int{XFER_INVAL} == usb_redir_inval &&
              int{XFER_IOERROR} == usb_redir_ioerror && int{XFER_STALL} == usb_redir_stall &&
              int{XFER_TIMEOUT} == usb_redir_timeout && int{XFER_BABBLE} == usb_redir_babble);

namespace {

constexpr int LOG_HEAD = 32; // bytes of an IN answer shown in the log

// Only the latest id is remembered, so a retry is recognised only while no other request has
// arrived on the endpoint in between. The counters survive resets and configuration changes; only
// device_attach clears them.
struct EndpointState {
    uint8_t ep;
    bool halted;
    bool have_last;
    uint64_t last_id; // a repeated id is the host controller retrying
    uint32_t n;       // distinct requests so far
};

struct Device {
    usbredirparser *parser;
    const AnswerSource *src;
    DeviceIdentity id;
    BusSpeed speed;
    bool connected;
    uint8_t config; // 0: addressed, not configured

    // Found by address through ep_state, never by position.
    EndpointState eps[3];
    // Bulk transfers taken but not answered: a NAKing endpoint, or an answer
    // waiting for its time.
    Held pending[HELD_MAX];
};

// One device per process. The link callbacks ignore their private pointer and work on this object
// instead.
Device dev;

// Null for ep0 as well as for unknown addresses, because ep0 has no entry in the table.
EndpointState *ep_state(uint8_t ep)
{
    for (EndpointState &e : dev.eps)
        if (e.ep == ep)
            return &e;
    return nullptr;
}

// The parser's send calls only queue a message; this writes the queue out. Each sender calls it
// once its messages are complete.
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
    // Unused entries must say invalid explicitly: a type of zero means control in usbredir.
    // Filling bytewise works because each entry is one byte.
    memset(ei.type, usb_redir_type_invalid, sizeof ei.type);
    // The tables have 32 entries, OUT endpoints at 0..15 and IN endpoints at 16..31, so ep0 fills
    // both 0 and 16.
    ei.type[0] = usb_redir_type_control;
    ei.type[16] = usb_redir_type_control;
    ei.max_packet_size[0] = EP0_MAX_PACKET;
    ei.max_packet_size[16] = EP0_MAX_PACKET;
    // Null while unconfigured, which leaves the loop unentered and announces ep0 alone.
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
            // Moves the direction bit from 0x80 down to 0x10: 0x81 becomes 17, 0x82 becomes 18 and
            // 0x03 stays 3.
            int idx = ((d.address & 0x80) >> 3) | (d.address & 0x0F);
            // The descriptor's transfer type bits and usbredir's type numbers agree (bulk is 2 in
            // both), so no translation is needed.
            ei.type[idx] = static_cast<uint8_t>(d.attributes & 3);
            ei.interval[idx] = d.interval;
            ei.interface[idx] = f.number;
            ei.max_packet_size[idx] = d.max_packet[dev.speed];
        }
    }
    usbredirparser_send_interface_info(dev.parser, &ii);
    usbredirparser_send_ep_info(dev.parser, &ei);
}

// Sends the answer to either direction. For IN, a.data must hold a.len bytes; for OUT, a.len only
// reports how much was taken and no bytes follow.
void send_bulk(uint64_t id, uint8_t ep, uint32_t n, const Answer &a, const LogLine *note)
{
    usb_redir_bulk_packet_header h{};
    h.endpoint = ep;
    h.status = a.status;
    // The length travels in two 16-bit halves: 70000 is 0x11170, sent as length 0x1170 and
    // length_high 1.
    h.length = static_cast<uint16_t>(a.len & 0xFFFF);
    h.length_high = static_cast<uint16_t>(a.len >> 16);
    bool in = (ep & 0x80) != 0;
    // An answer is stamped before it leaves: a host's wait measured from it
    // is then never longer than the host's own, even when this process is
    // preempted between the send and the log line on a loaded machine.
    LogLine l;
    if (in)
        log_begin(&l, "bulk_in_done");
    // The parser's signature takes a non-const pointer, hence the cast.
    usbredirparser_send_bulk_packet(dev.parser, id, &h,
                                    in ? const_cast<uint8_t *>(a.data) : nullptr,
                                    in ? static_cast<int>(a.len) : 0);
    flush();
    if (!in)
        return; // the OUT line already said how it was answered
    log_hexnum(&l, "ep", ep, 2);
    log_int(&l, "id", static_cast<int64_t>(id));
    log_int(&l, "n", n);
    log_str(&l, "status", xfer_status_name(a.status));
    log_int(&l, "len", a.len);
    log_bytes(&l, "head", a.data, a.len < LOG_HEAD ? static_cast<int>(a.len) : LOG_HEAD);
    log_append(&l, note);
    log_end(&l);
}

// An answer with a status and no bytes, for requests that end here rather than by the source's own
// answer.
void send_status(uint64_t id, uint8_t ep, uint32_t n, uint8_t status)
{
    send_bulk(id, ep, n, Answer{status, nullptr, 0}, nullptr);
}

// Callers pass n as 0 for a request that was refused before being counted.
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

// Every request is counted once: a repeated id on the same endpoint is the
// host controller retrying the transfer it already sent, and gets the answer
// planned for the first try.
bool take_request(EndpointState *e, uint64_t id)
{
    // Ids 7, 7, 8 give ordinals 1, 1, 2. have_last is needed because a first request with id 0
    // would otherwise match the zeroed last_id and pass for a retry.
    bool retry = e->have_last && e->last_id == id;
    if (!retry) {
        e->n++;
        e->have_last = true;
        e->last_id = id;
    }
    return retry;
}

// ep must be one of the three in dev.eps, as the lookup is not checked. Call it once per packet: a
// second call for the same packet would report it as a retry.
Request request_on(uint8_t ep, uint64_t id, const uint8_t *data, uint32_t len)
{
    EndpointState *e = ep_state(ep);
    bool retry = take_request(e, id);
    return Request{id, ep, e->n, len, data, retry};
}

void reply_in(uint64_t id, const uint8_t *, uint32_t want)
{
    Request r = request_on(EP_REPLY_IN, id, nullptr, want);
    // Logged before the source runs, since the source may answer at once and bulk_in has to
    // precede its bulk_in_done.
    log_bulk_request("bulk_in", EP_REPLY_IN, id, r.n, want, r.retry);
    dev.src->reply_read(r);
}

// Nothing is logged here: the bulk_out line includes how the command was answered, so the source
// writes it through usb_log_command.
void cmd_out(uint64_t id, const uint8_t *data, uint32_t len)
{
    dev.src->command(request_on(EP_CMD_OUT, id, data, len));
}

void frame_in(uint64_t id, const uint8_t *, uint32_t want)
{
    Request r = request_on(EP_FRAME_IN, id, nullptr, want);
    log_bulk_request("bulk_in", EP_FRAME_IN, id, r.n, want, r.retry);
    dev.src->frame_read(r);
}

// ---- usbredir message handlers ---------------------------------------------------

void on_hello(void *, usb_redir_hello_header *h)
{
    LogLine l;
    log_begin(&l, "hello");
    // The version field has a fixed size and need not end in a null, so it is copied into a buffer
    // one byte longer and terminated there.
    char version[sizeof h->version + 1];
    memcpy(version, h->version, sizeof h->version);
    version[sizeof h->version] = '\0';
    log_str(&l, "version", version);
    log_end(&l);

    // The layout goes out ahead of the connect message, so the host side already knows the
    // endpoints when the device appears.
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
    // Set before the source is told, so usb_connected already holds true inside its connected
    // callback.
    dev.connected = true;
    log_begin(&l, "connect");
    log_hexnum(&l, "vendor", dev.id.vendor, 4);
    log_hexnum(&l, "product", dev.id.product, 4);
    log_str(&l, "serial", dev.id.serial);
    log_str(&l, "speed", dev.speed == SPEED_HIGH ? "high" : "full");
    log_end(&l);
    dev.src->connected();
}

// A bus reset returns the function to its default state.
void on_reset(void *)
{
    // Bulk requests are refused from here until the host selects a configuration again. The device
    // stays connected, and held requests are not ended here; the source hears of the reset through
    // bus_reset.
    dev.config = 0;
    for (EndpointState &e : dev.eps)
        e.halted = false;
    dev.src->bus_reset();
    LogLine l;
    log_begin(&l, "reset");
    log_end(&l);
}

// Value 0 is valid and deconfigures the device. An unknown value is stalled and changes nothing:
// configuration, halts and the source's state stay as they were.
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
        dev.src->endpoints_reset();
        // The endpoints on offer depend on the configuration, so the layout is sent again before
        // the status that completes the request.
        send_layout();
        st.status = usb_redir_success;
    } else {
        st.status = usb_redir_stall;
    }
    // Reports the configuration now in force, which after a refused request is still the previous
    // one.
    st.configuration = dev.config;
    usbredirparser_send_configuration_status(dev.parser, id, &st);
    flush();
    LogLine l;
    log_begin(&l, "set_configuration");
    log_int(&l, "value", value);
    log_str(&l, "status", xfer_status_name(st.status));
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

// False for every interface while unconfigured, because configuration 0 has no descriptor.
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
    log_str(&l, "status", xfer_status_name(status));
    log_end(&l);
}

void on_set_alt_setting(void *, uint64_t id, usb_redir_set_alt_setting_header *h)
{
    usb_redir_alt_setting_status_header st{};
    st.interface = h->interface;
    // Alternate setting 0 is the only one in the descriptor tables, so it remains the active one
    // even when a request for another is stalled.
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
    // Stalls for an interface that the active configuration lacks, and therefore for any interface
    // while unconfigured.
    st.status = has_interface(h->interface, 0) ? usb_redir_success : usb_redir_stall;
    usbredirparser_send_alt_setting_status(dev.parser, id, &st);
    flush();
    log_alt("get_alt_setting", h->interface, 0, st.status);
}

// ---- Control requests ------------------------------------------------------------

// Returns the length answered, or CONTROL_STALL.
using ControlFn = int (*)(const usb_redir_control_packet_header *h, uint8_t *out, int cap);

// A handler is chosen by an exact match on both request_type and request.
struct ControlHandler {
    uint8_t request_type;
    uint8_t request;
    ControlFn run;
};

// wValue carries the descriptor type in its high byte and the index in its low byte. The desc_*
// functions return the full length even when they copied less, so the result is cut to cap: a
// 39-byte configuration (9 + 9 + 3 × 7) asked for with wLength 9 answers 9.
int ctl_get_descriptor(const usb_redir_control_packet_header *h, uint8_t *out, int cap)
{
    uint8_t type = static_cast<uint8_t>(h->value >> 8), index = static_cast<uint8_t>(h->value);
    // Stays -1 for a descriptor type not listed below, which ends as a stall.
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
        // For string descriptors wIndex holds the language id.
        n = desc_string(index, h->index, &dev.id, out, cap);
        break;
    case DESC_QUALIFIER:
        n = desc_qualifier(out, cap);
        break;
    }
    return n < 0 ? CONTROL_STALL : (n < cap ? n : cap);
}

int ctl_get_device_status(const usb_redir_control_packet_header *, uint8_t *out, int cap)
{
    const ConfigDesc *c = config_by_value(dev.config);
    // Bit 0 reports self-powered, taken from the active configuration: 0 for configuration 1
    // (attributes 0x80), 1 for configuration 2 (0xC0), and 0 while unconfigured.
    uint8_t st[2] = {static_cast<uint8_t>(c && (c->attributes & 0x40) ? 1 : 0), 0};
    // A host may ask for fewer than the two status bytes; only what it asked for is written.
    int n = cap < 2 ? cap : 2;
    memcpy(out, st, static_cast<size_t>(n));
    return n;
}

int ctl_get_interface_status(const usb_redir_control_packet_header *h, uint8_t *out, int cap)
{
    if (!has_interface(static_cast<uint8_t>(h->index), 0))
        return CONTROL_STALL;
    int n = cap < 2 ? cap : 2;
    memset(out, 0, static_cast<size_t>(n));
    return n;
}

// Endpoints the host may address: ep0 always, the others once configured.
EndpointState *addressable(uint16_t index, bool *is_ep0)
{
    // Only the low byte of wIndex is the endpoint address. Both 0x00 and 0x80 count as ep0, which
    // returns null with is_ep0 set; null with is_ep0 clear means the endpoint cannot be addressed.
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
        return CONTROL_STALL;
    // ep0 has no state entry, so it reads as not halted.
    uint8_t st[2] = {static_cast<uint8_t>(e && e->halted ? 1 : 0), 0};
    int n = cap < 2 ? cap : 2;
    memcpy(out, st, static_cast<size_t>(n));
    return n;
}

// Serves both SET_FEATURE and CLEAR_FEATURE, told apart by the request code. Endpoint halt is the
// only feature accepted.
int ctl_endpoint_feature(const usb_redir_control_packet_header *h, uint8_t *, int)
{
    bool ep0;
    EndpointState *e = addressable(h->index, &ep0);
    if (h->value != FEATURE_ENDPOINT_HALT || (!e && !ep0))
        return CONTROL_STALL;
    // Only ep0 gets here without an entry: the request succeeds but there is no halt to change.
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

// Each pair appears once, so the order is free. Setting or reading the configuration and alternate
// setting is not listed because usbredir delivers those as messages of their own.
const ControlHandler control_handlers[] = {
    {RT_DEVICE_IN, REQ_GET_DESCRIPTOR, ctl_get_descriptor},
    {RT_DEVICE_IN, REQ_GET_STATUS, ctl_get_device_status},
    {RT_INTERFACE_IN, REQ_GET_STATUS, ctl_get_interface_status},
    {RT_ENDPOINT_IN, REQ_GET_STATUS, ctl_get_endpoint_status},
    {RT_ENDPOINT_OUT, REQ_CLEAR_FEATURE, ctl_endpoint_feature},
    {RT_ENDPOINT_OUT, REQ_SET_FEATURE, ctl_endpoint_feature},
};

// The source is asked first, then the handler table, and whatever neither answers is stalled. A
// CONTROL_STALL from the source is final and keeps the table from being consulted.
void on_control_packet(void *, uint64_t id, usb_redir_control_packet_header *h, uint8_t *data,
                       int data_len)
{
    static uint8_t out[4096];
    bool in = (h->requesttype & 0x80) != 0;
    // wLength can reach 65535, so it is limited to the buffer; no handler may write more than cap.
    int cap = h->length < sizeof out ? h->length : static_cast<int>(sizeof out);
    // This starting value sends the request to the table when the source has no control callback.
    int n = CONTROL_UNANSWERED;
    if (dev.src->control)
        n = dev.src->control(Setup{h->requesttype, h->request, h->value, h->index, h->length}, out,
                             cap);
    for (const ControlHandler &c : control_handlers)
        if (n == CONTROL_UNANSWERED && c.request_type == h->requesttype &&
            c.request == h->request) {
            n = c.run(h, out, cap);
            break;
        }
    if (n == CONTROL_UNANSWERED)
        n = CONTROL_STALL;
    // Copying the request header echoes the setup fields back; only status and length differ in
    // the answer.
    usb_redir_control_packet_header a = *h;
    a.status = n < 0 ? usb_redir_stall : usb_redir_success;
    // An IN answer reports the bytes returned, while a successful OUT request reports its whole
    // wLength as taken and returns no data.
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
    // The callback owns the packet's data and has to hand it back to the parser.
    if (data)
        usbredirparser_free_packet_data(dev.parser, data);
    (void)data_len;
}

using BulkFn = void (*)(uint64_t id, const uint8_t *data, uint32_t len);

// Ties an endpoint address to the function that takes its requests; an address without an entry is
// refused as invalid.
struct BulkHandler {
    uint8_t ep;
    BulkFn run;
};

const BulkHandler bulk_handlers[] = {
    {EP_CMD_OUT, cmd_out},
    {EP_REPLY_IN, reply_in},
    {EP_FRAME_IN, frame_in},
};

// Rejects what cannot belong to a live, configured endpoint and passes on the rest. Halts are not
// checked here: a source can ask usb_halted and decide its own answer.
void on_bulk_packet(void *, uint64_t id, usb_redir_bulk_packet_header *h, uint8_t *data,
                    int data_len)
{
    // Joins the two halves of the length: 0x1170 with a high half of 1 is 70000.
    uint32_t len = uint32_t{h->length} | uint32_t{h->length_high} << 16;
    bool in = (h->endpoint & 0x80) != 0;
    const BulkHandler *handler = nullptr;
    for (const BulkHandler &b : bulk_handlers)
        if (b.ep == h->endpoint)
            handler = &b;
    if (!handler || dev.config == 0 || !dev.connected) {
        // Not an endpoint of the active configuration.
        log_bulk_request(in ? "bulk_in" : "bulk_out", h->endpoint, id, 0, len, false);
        // Refused without touching the endpoint's counter, so it is reported with n 0 and the
        // source never sees it.
        send_status(id, h->endpoint, 0, usb_redir_inval);
    } else {
        // For IN the length is what the host asks for; for OUT it is the number of bytes that
        // actually came with the packet.
        handler->run(id, data, in ? len : static_cast<uint32_t>(data_len));
    }
    // Freed only after the handler has run, because a command's Request points straight into this
    // buffer.
    if (data)
        usbredirparser_free_packet_data(dev.parser, data);
}

void on_cancel(void *, uint64_t id)
{
    LogLine l;
    log_begin(&l, "cancel");
    log_int(&l, "id", static_cast<int64_t>(id));
    for (Held &p : dev.pending) {
        if (!p.used || p.req.id != id)
            continue;
        // The entry is copied and freed before anyone is told, so the slot can already be reused
        // from within held_ended. The copy keeps the slot number, by which the source finds its
        // own plan for the request.
        Held done = p;
        p.used = false;
        log_hexnum(&l, "ep", done.req.ep, 2);
        log_int(&l, "n", done.req.n);
        log_end(&l);
        send_status(done.req.id, done.req.ep, done.req.n, usb_redir_cancelled);
        dev.src->held_ended(done);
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

// ---- What a source may do on the bus ---------------------------------------------

void usb_answer(const Request &r, const Answer &a, const LogLine *note)
{
    send_bulk(r.id, r.ep, r.n, a, note);
}

// len is sent without any bytes behind it, as when an OUT request reports how much was taken. For
// an IN request it must be 0, since send_bulk would read that many bytes from a null pointer.
void usb_answer_status(const Request &r, uint8_t status, uint32_t len)
{
    send_bulk(r.id, r.ep, r.n, Answer{status, nullptr, len}, nullptr);
}

// Call it while the command callback is still running, because r.data points into the packet
// buffer that is freed afterwards.
void usb_log_command(const Request &r, const char *status, const LogLine *note)
{
    // A command shorter than four bytes has no complete word, so none is read and the word and
    // name fields are left out of the line.
    uint32_t word = r.want >= 4 ? get32(r.data) : 0;
    const char *name = r.want >= 4 ? command_name(word) : nullptr;
    LogLine l;
    log_begin(&l, "bulk_out");
    log_hexnum(&l, "ep", r.ep, 2);
    log_int(&l, "id", static_cast<int64_t>(r.id));
    log_int(&l, "n", r.n);
    log_int(&l, "len", r.want);
    log_bytes(&l, "data", r.data, static_cast<int>(r.want));
    if (r.want >= 4)
        log_hexnum(&l, "word", word, 8);
    if (name)
        log_str(&l, "name", name);
    log_str(&l, "status", status);
    log_append(&l, note);
    log_bool(&l, "retry", r.retry);
    log_end(&l);
}

Held *usb_hold(const Request &r, int64_t due_us)
{
    for (Held &p : dev.pending) {
        if (p.used)
            continue;
        // Carries the slot number over from the old entry, as it must stay equal to the entry's
        // index.
        p = Held{true, p.slot, r, now_us(), due_us};
        p.req.data = nullptr; // the link's buffer is gone once the handler returns
        return &p;
    }
    // More transfers in flight than any host driver queues: fail this one
    // rather than leave it unanswered for good.
    send_status(r.id, r.ep, r.n, usb_redir_ioerror);
    return nullptr;
}

// Slots are reused, so position says nothing about age: a refilled slot 0 may be younger than slot
// 1. Arrival times are compared instead, and on a tie the lower slot wins. Returns null when
// nothing matches.
Held *usb_oldest_held(uint8_t ep, bool (*pick)(const Held &h))
{
    Held *first = nullptr;
    for (Held &p : dev.pending)
        if (p.used && p.req.ep == ep && (!pick || pick(p)) &&
            (!first || p.since_us < first->since_us))
            first = &p;
    return first;
}

Held *usb_held_slot(int slot)
{
    return slot >= 0 && slot < HELD_MAX ? &dev.pending[slot] : nullptr;
}

// Sends nothing itself. A caller that releases a request without answering it leaves the host
// waiting.
void usb_release(Held *h)
{
    h->used = false;
}

// Ends every request held on ep with the given status, telling the source about each through
// held_ended.
void usb_fail_held(uint8_t ep, uint8_t status)
{
    for (Held &p : dev.pending) {
        if (!p.used || p.req.ep != ep)
            continue;
        // Copied and freed first for the same reason as in on_cancel: held_ended may take a new
        // request into this slot.
        Held done = p;
        p.used = false;
        send_status(done.req.id, done.req.ep, done.req.n, status);
        dev.src->held_ended(done);
    }
}

// Only marks and logs the halt. Requests already held on the endpoint remain held; usb_fail_held
// is the call that ends them.
void usb_halt(uint8_t ep)
{
    EndpointState *e = ep_state(ep);
    if (e)
        e->halted = true;
    LogLine l;
    log_begin(&l, "halt");
    log_hexnum(&l, "ep", ep, 2);
    log_end(&l);
}

// False for an address outside the table, ep0 included.
bool usb_halted(uint8_t ep)
{
    EndpointState *e = ep_state(ep);
    return e && e->halted;
}

bool usb_connected()
{
    return dev.connected;
}

// A repeated call does nothing, so disconnect is sent and logged once per connection. Held
// requests are dropped without an answer and without held_ended.
void usb_unplug(const LogLine *note)
{
    if (!dev.connected)
        return;
    // From here on bulk packets are refused, device_tick does nothing and no deadline is reported.
    dev.connected = false;
    // QEMU treats every packet in flight as cancelled once the device is gone.
    for (Held &p : dev.pending)
        p.used = false;
    usbredirparser_send_device_disconnect(dev.parser);
    flush();
    LogLine l;
    log_begin(&l, "disconnect");
    log_append(&l, note);
    log_end(&l);
}

// ---- The device ---------------------------------------------------------------------

void device_attach(usbredirparser *parser, const AnswerSource *src, const DeviceIdentity *id,
                   BusSpeed speed)
{
    // Clears everything left from an earlier attachment, including request ordinals, which start
    // from 1 again.
    dev = Device{};
    dev.parser = parser;
    dev.src = src;
    // Copies the structure but not the serial text, so that string, like parser and src, has to
    // outlive the device.
    dev.id = *id;
    dev.speed = speed;
    dev.eps[0].ep = EP_CMD_OUT;
    dev.eps[1].ep = EP_REPLY_IN;
    dev.eps[2].ep = EP_FRAME_IN;
    // The one place where slot numbers are assigned; usb_hold preserves them from then on.
    for (int i = 0; i < HELD_MAX; i++)
        dev.pending[i].slot = i;
    // Only the device's message callbacks are set here. The parser's reading, writing and logging
    // callbacks, and its initialisation, are left to the caller.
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

// -1 also covers an unplugged device, so a caller does not wait for a deadline that device_tick
// would ignore.
int64_t device_next_deadline_us()
{
    return dev.connected ? dev.src->next_deadline_us() : -1;
}

void device_tick(int64_t now)
{
    if (dev.connected)
        dev.src->tick(now);
}
