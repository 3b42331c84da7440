// The seam between the USB side of the emulated device (device.cpp: the link,
// ep0, halts, held transfers, retries, unplug) and what the device answers.
// Two sources answer: the scenario-driven sensor (sensor_answers.cpp) and a
// recording of a real run (replay_answers.cpp). A source sees requests and
// answers them through the usb_* calls below; it never sees the link itself.
// What a source alone knows about an answer (a scenario's rule, what a frame
// held) it writes into the log itself, as fields the USB side's line carries.
#pragma once

#include <cstdint>

#include "wire.h"
#include "wirelog.h"

// One bulk request as the host sent it.
struct Request {
    uint64_t id;
    uint8_t ep;
    uint32_t n;          // ordinal of the request on its endpoint
    uint32_t want;       // IN: bytes asked for; OUT: bytes sent
    const uint8_t *data; // OUT only
    bool retry;          // the host controller sent this id again
};

// What goes back for an IN request.
struct Answer {
    uint8_t status;
    const uint8_t *data;
    uint32_t len;
};

// How many requests the device holds at once. A source keeps what it planned
// for a held request in a table of its own, indexed by the request's slot.
constexpr int HELD_MAX = 32;

// A request the device has taken but not answered.
struct Held {
    bool used;
    int slot; // 0..HELD_MAX-1, fixed for the slot
    Request req;
    int64_t since_us;
    int64_t due_us; // -1: only the source knows when, if ever
};

// A control request on ep0 (the setup packet).
struct Setup {
    uint8_t request_type;
    uint8_t request;
    uint16_t value;
    uint16_t index;
    uint16_t length;
};

// What AnswerSource::control returns besides the length answered.
constexpr int CONTROL_STALL = -1;
constexpr int CONTROL_UNANSWERED = -2; // the device answers it by its own descriptors and state

struct AnswerSource {
    void (*connected)();                  // the device was plugged in
    void (*bus_reset)();                  // a bus reset
    void (*endpoints_reset)();            // a configuration or interface was selected
    void (*command)(const Request &r);    // bulk OUT on the command endpoint
    void (*reply_read)(const Request &r); // bulk IN on the reply endpoint
    void (*frame_read)(const Request &r); // bulk IN on the frame endpoint
    // A held request ended without the source answering it (cancelled, or
    // failed by a halt).
    void (*held_ended)(const Held &h);
    int64_t (*next_deadline_us)(); // -1 when nothing falls due by itself
    void (*tick)(int64_t now);
    // Answers a control request from the source's own record: the length
    // answered, CONTROL_STALL or CONTROL_UNANSWERED. Null: every one is
    // CONTROL_UNANSWERED.
    int (*control)(const Setup &s, uint8_t *out, int cap);
};

// ---- What a source may do on the bus (device.cpp) -----------------------------
// A note (log_fields) is what the source adds to the line logged; null for nothing.

void usb_answer(const Request &r, const Answer &a, const LogLine *note); // IN: bulk_in_done
void usb_answer_status(const Request &r, uint8_t status, uint32_t len);
// The bulk_out line of a command, with how it was answered; the note follows the status.
void usb_log_command(const Request &r, const char *status, const LogLine *note);
// Holds r; null when the table is full (it was then answered ioerror).
Held *usb_hold(const Request &r, int64_t due_us);
// The oldest held request on ep that pick accepts (any, with pick null).
Held *usb_oldest_held(uint8_t ep, bool (*pick)(const Held &h));
Held *usb_held_slot(int slot); // used or not; null outside 0..HELD_MAX-1
void usb_release(Held *h);     // the slot is free again; the request was answered
void usb_fail_held(uint8_t ep, uint8_t status);
void usb_halt(uint8_t ep); // the device halts ep itself; logged as halt
bool usb_halted(uint8_t ep);
bool usb_connected();
void usb_unplug(const LogLine *note); // logged as disconnect
