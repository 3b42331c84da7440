/*
 * Plays both ends of a usbredir link inside one process, so that a harness can drive the device
 * code without sockets or real waiting. Each link_ call queues a packet on the guest's parser, and
 * exchange() then carries bytes through two in-memory pipes until neither end has anything left to
 * say. Along the way a ledger of bulk requests is checked against the answers, and a breach aborts
 * the process. All state is static, so there is one session at a time, begun by link_start and
 * ended by link_stop.
 */
#include "guest_link.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <usbredirparser.h>

#include "clock.h"
#include "device.h"
#include "fuzz_input.h"

namespace {

// One direction of the link. The device's end writes whole answers of up to
// a frame at once; a full pipe makes the writer wait, as a socket would.
struct Pipe {
    // The queued bytes are bytes[head] up to bytes[head + count - 1], and head + count never
    // exceeds CAPACITY. Data is not wrapped round the end; pipe_write moves it back to the start
    // instead.
    static constexpr size_t CAPACITY = 1u << 20;
    uint8_t bytes[CAPACITY];
    size_t head;
    size_t count;
};

// The bulk requests of the session by endpoint and id (ids below ID_SPAN,
// which are all the harnesses use): the device answers each request at most
// once per time it was sent, and never with more than it asked for.
constexpr uint32_t ID_SPAN = 1u << 16;
struct Sent {
    uint32_t want;
    uint16_t sent;
    uint16_t answered;
};
// One row per endpoint that sent_of knows. It is indexed directly by id, which is why ids must
// stay below ID_SPAN.
struct Ledger {
    Sent eps[3][ID_SPAN];
};
Ledger ledger;

// Gives null for any other endpoint or a larger id; such transfers still cross the link but are
// not checked.
Sent *sent_of(uint8_t ep, uint64_t id)
{
    int slot = ep == 0x03 ? 0 : ep == 0x82 ? 1 : ep == 0x81 ? 2 : -1;
    return slot >= 0 && id < ID_SPAN ? &ledger.eps[slot][id] : nullptr;
}

void fault(const char *what, uint8_t ep, uint64_t id)
{
    fprintf(stderr, "guest_link: %s (endpoint 0x%02x, id %llu)\n", what, ep,
            static_cast<unsigned long long>(id));
    abort();
}

struct Link {
    usbredirparser *device; // the device's end, driven by device.cpp
    usbredirparser *guest;
    Pipe to_device;
    Pipe to_guest;
    int64_t skew_us; // how far the device's clock was moved ahead of now_us()
    uint64_t next_id;
};

Link link;

int pipe_read(Pipe *p, uint8_t *out, int count)
{
    size_t n = p->count < static_cast<size_t>(count) ? p->count : static_cast<size_t>(count);
    memcpy(out, p->bytes + p->head, n);
    p->head += n;
    p->count -= n;
    // Starting again at the front when empty spares pipe_write most of its moves.
    if (p->count == 0)
        p->head = 0;
    return static_cast<int>(n);
}

int pipe_write(Pipe *p, const uint8_t *in, int count)
{
    // Compacts only once the tail has reached the end, so a write may be taken in part. With head
    // 100 and 10 bytes free at the tail, a write of 50 takes 10; the parser offers the other 40
    // again, and after the move there is room for 100.
    if (p->head + p->count == Pipe::CAPACITY && p->head > 0) {
        memmove(p->bytes, p->bytes + p->head, p->count);
        p->head = 0;
    }
    size_t room = Pipe::CAPACITY - p->head - p->count;
    size_t n = room < static_cast<size_t>(count) ? room : static_cast<size_t>(count);
    memcpy(p->bytes + p->head + p->count, in, n);
    p->count += n;
    // Zero, from a full pipe, tells the parser to keep its data and try again later.
    return static_cast<int>(n);
}

int device_reads(void *, uint8_t *data, int count)
{
    return pipe_read(&link.to_device, data, count);
}

int device_writes(void *, uint8_t *data, int count)
{
    return pipe_write(&link.to_guest, data, count);
}

int guest_reads(void *, uint8_t *data, int count)
{
    return pipe_read(&link.to_guest, data, count);
}

int guest_writes(void *, uint8_t *data, int count)
{
    return pipe_write(&link.to_device, data, count);
}

void quiet(void *, int, const char *) {}

// What the guest is told is taken in and dropped: the fuzz targets look for
// faults, not for answers.
void guest_hello(void *, usb_redir_hello_header *) {}
void guest_connect(void *, usb_redir_device_connect_header *) {}
void guest_disconnect(void *) {}
void guest_interface_info(void *, usb_redir_interface_info_header *) {}
void guest_ep_info(void *, usb_redir_ep_info_header *) {}
void guest_configuration_status(void *, uint64_t, usb_redir_configuration_status_header *) {}
void guest_alt_setting_status(void *, uint64_t, usb_redir_alt_setting_status_header *) {}

// The parser hands over ownership of data, so it must be freed here even though nothing reads it.
void guest_control(void *, uint64_t, usb_redir_control_packet_header *, uint8_t *data, int)
{
    if (data)
        usbredirparser_free_packet_data(link.guest, data);
}

void guest_bulk(void *, uint64_t id, usb_redir_bulk_packet_header *h, uint8_t *data, int)
{
    if (Sent *s = sent_of(h->endpoint, id)) {
        // Every answer counts, whatever its status. An id sent twice may be answered twice; a
        // third answer is a fault.
        if (++s->answered > s->sent)
            fault("a request answered more often than it was sent", h->endpoint, id);
        // The length travels in two halves: 70000 is 4464 in length and 1 in length_high.
        uint32_t len = uint32_t{h->length} | uint32_t{h->length_high} << 16;
        if ((h->endpoint & 0x80) && len > s->want)
            fault("more data than the request asked for", h->endpoint, id);
    }
    if (data)
        usbredirparser_free_packet_data(link.guest, data);
}

void set_caps(uint32_t *caps)
{
    // What emu/main.cpp's device end and QEMU's guest end both announce.
    usbredirparser_caps_set_cap(caps, usb_redir_cap_connect_device_version);
    usbredirparser_caps_set_cap(caps, usb_redir_cap_ep_info_max_packet_size);
    usbredirparser_caps_set_cap(caps, usb_redir_cap_64bits_ids);
    // Without this, bulk lengths would stop at 65535 and a frame read of 70000 could not be asked
    // for.
    usbredirparser_caps_set_cap(caps, usb_redir_cap_32bits_bulk_length);
    usbredirparser_caps_set_cap(caps, usb_redir_cap_device_disconnect_ack);
}

// Moves everything queued on either end across, until both ends are idle.
void exchange()
{
    for (;;) {
        usbredirparser_do_write(link.guest);
        if (link.to_device.count &&
            usbredirparser_do_read(link.device) == usbredirparser_read_parse_error) {
            // The guest's parser wrote it: the device's end must read it.
            fprintf(stderr, "guest_link: the device's end failed to parse a guest packet\n");
            abort();
        }
        // Reading on the device's end runs its handlers, which may queue answers, so its output is
        // flushed after that read and reaches the guest in the same round.
        usbredirparser_do_write(link.device);
        if (link.to_guest.count &&
            usbredirparser_do_read(link.guest) == usbredirparser_read_parse_error) {
            fprintf(stderr, "guest_link: the device sent a packet the guest cannot parse\n");
            abort();
        }
        // Empty pipes are not enough: a parser may still hold packets that a full pipe refused.
        bool idle = link.to_device.count == 0 && link.to_guest.count == 0 &&
                    !usbredirparser_has_data_to_write(link.device) &&
                    !usbredirparser_has_data_to_write(link.guest);
        if (idle)
            return;
    }
}

int64_t device_now()
{
    return now_us() + link.skew_us;
}

} // namespace

void link_start(const AnswerSource *src, const DeviceIdentity *id, BusSpeed speed)
{
    link.to_device.head = link.to_device.count = 0;
    link.to_guest.head = link.to_guest.count = 0;
    link.skew_us = 0;
    link.next_id = 1;
    // Ids start afresh with each session, so counts from the last one would hide or invent faults.
    memset(&ledger, 0, sizeof ledger);

    link.device = usbredirparser_create();
    link.guest = usbredirparser_create();
    if (!link.device || !link.guest)
        abort();
    link.device->log_func = quiet;
    link.device->read_func = device_reads;
    link.device->write_func = device_writes;
    // Handlers on both ends are set before usbredirparser_init, which queues the hello, and before
    // exchange() delivers the first packets.
    device_attach(link.device, src, id, speed);

    usbredirparser *g = link.guest;
    g->log_func = quiet;
    g->read_func = guest_reads;
    g->write_func = guest_writes;
    g->hello_func = guest_hello;
    g->device_connect_func = guest_connect;
    g->device_disconnect_func = guest_disconnect;
    g->interface_info_func = guest_interface_info;
    g->ep_info_func = guest_ep_info;
    g->configuration_status_func = guest_configuration_status;
    g->alt_setting_status_func = guest_alt_setting_status;
    g->control_packet_func = guest_control;
    g->bulk_packet_func = guest_bulk;

    uint32_t caps[USB_REDIR_CAPS_SIZE] = {};
    set_caps(caps);
    char device_version[] = "frameprobe emu-device";
    usbredirparser_init(link.device, device_version, caps, USB_REDIR_CAPS_SIZE,
                        usbredirparser_fl_usb_host);
    char guest_version[] = "frameprobe fuzz guest";
    usbredirparser_init(link.guest, guest_version, caps, USB_REDIR_CAPS_SIZE, 0);
    exchange();
}

// Must run before the next link_start, which overwrites both parser pointers.
void link_stop()
{
    usbredirparser_destroy(link.guest);
    usbredirparser_destroy(link.device);
    link.guest = link.device = nullptr;
}

void link_reset()
{
    usbredirparser_send_reset(link.guest);
    exchange();
}

void link_set_configuration(uint8_t value)
{
    usb_redir_set_configuration_header h{};
    h.configuration = value;
    usbredirparser_send_set_configuration(link.guest, link.next_id++, &h);
    exchange();
}

void link_control(uint8_t request_type, uint8_t request, uint16_t value, uint16_t index,
                  uint16_t length)
{
    // OUT requests send zeros from here; the size covers the largest 16-bit length, 65535.
    static uint8_t out[0x10000];
    usb_redir_control_packet_header h{};
    h.endpoint = request_type & 0x80;
    h.request = request;
    h.requesttype = request_type;
    h.value = value;
    h.index = index;
    h.length = length;
    bool in = (request_type & 0x80) != 0;
    usbredirparser_send_control_packet(link.guest, link.next_id++, &h, in ? nullptr : out,
                                       in ? 0 : length);
    exchange();
}

void link_bulk(uint8_t ep, uint64_t id, uint32_t len, const uint8_t *out_data)
{
    bool in = (ep & 0x80) != 0;
    Sent *s = sent_of(ep, id);
    // Keeps the ledger's limit true for both sendings: if id 7 asked for 4096 and comes again with
    // 64, it is sent as 4096, so a full answer to the first is no fault.
    if (s && s->sent && in)
        len = s->want; // a repeated id is the same transfer sent again
    // Must be booked before exchange(), since the answer may arrive inside it and guest_bulk would
    // then find more answers than requests.
    if (s) {
        s->sent++;
        s->want = len;
    }
    usb_redir_bulk_packet_header h{};
    h.endpoint = ep;
    h.length = static_cast<uint16_t>(len & 0xFFFF);
    h.length_high = static_cast<uint16_t>(len >> 16);
    usbredirparser_send_bulk_packet(link.guest, id, &h,
                                    in ? nullptr : const_cast<uint8_t *>(out_data),
                                    in ? 0 : static_cast<int>(len));
    exchange();
}

// The ledger is left alone: a request sent once and already answered must not be answered again
// because of the cancel.
void link_cancel(uint64_t id)
{
    usbredirparser_send_cancel_data_packet(link.guest, id);
    exchange();
}

// No real time passes. The skew grows and the device is ticked with the shifted clock, so a
// two-second timeout can run out at once.
void link_wait(int64_t advance_us)
{
    link.skew_us += advance_us;
    device_tick(device_now());
    exchange();
}

// Each step takes at least the op byte, so a caller's loop ends with the input. Fields missing at
// the end read as zero.
bool link_step(FuzzInput *in)
{
    if (in->done())
        return false;
    // Bulk transfers are the device's daily work: most op values are one.
    static const uint8_t eps[] = {0x03, 0x82, 0x81};
    static uint8_t data[1u << 17];
    uint8_t op = in->u8();
    switch (op % 16) {
    case 0:
        link_reset();
        break;
    case 1:
        link_set_configuration(in->u8());
        break;
    case 2:
        usbredirparser_send_get_configuration(link.guest, link.next_id++);
        exchange();
        break;
    case 3: {
        usb_redir_set_alt_setting_header h{};
        h.interface = in->u8();
        h.alt = in->u8();
        usbredirparser_send_set_alt_setting(link.guest, link.next_id++, &h);
        exchange();
        break;
    }
    case 4: {
        usb_redir_get_alt_setting_header h{};
        h.interface = in->u8();
        usbredirparser_send_get_alt_setting(link.guest, link.next_id++, &h);
        exchange();
        break;
    }
    case 5: {
        // Declarators are initialised left to right, which fixes the order the fields are read in;
        // as call arguments their order would be unspecified.
        uint8_t type = in->u8(), request = in->u8();
        uint16_t value = in->u16(), index = in->u16(), length = in->u16();
        link_control(type, request, value, index, length);
        break;
    }
    case 6:
        link_cancel(in->u16());
        break;
    case 7:
        // The field is in milliseconds, so one step moves the clock by up to 65.5 seconds.
        link_wait(int64_t{in->u16()} * 1000);
        break;
    default: {
        // Bulk: the endpoint (one of the device's, or any other), the id
        // (a repeat is a retry), then the length asked for (IN) or the
        // data sent (OUT).
        uint8_t pick = in->u8();
        // Values below 0xF0 fall evenly on the three endpoints, 80 each; the other 16 take the
        // endpoint from the next byte.
        uint8_t ep = pick < 0xF0 ? eps[pick % 3] : in->u8();
        uint64_t id = in->u16();
        uint32_t len;
        if (ep & 0x80) {
            len = in->u32() % (sizeof data + 1);
        } else {
            // The 16-bit count is at most 65535, within data, and fewer bytes are sent if the
            // input runs out.
            len = static_cast<uint32_t>(in->bytes(data, in->u16()));
        }
        link_bulk(ep, id, len, data);
        break;
    }
    }
    return true;
}
