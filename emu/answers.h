// The seam between the USB side of the emulated device (device.cpp: the link,
// ep0, halts, held transfers, retries, unplug) and what the device answers.
// Two sources answer: the scenario-driven sensor (sensor_answers.cpp) and a
// recording of a real run (replay_answers.cpp). A source sees requests and
// answers them through the usb_* calls below; it never sees the link itself.
#pragma once

#include <cstdint>

#include "wire.h"

// One bulk request as the host sent it.
struct Request {
    uint64_t id;
    uint8_t ep;
    uint32_t n;          // ordinal of the request on its endpoint
    uint32_t want;       // IN: bytes asked for; OUT: bytes sent
    const uint8_t *data; // OUT only
    bool retry;          // the host controller sent this id again
};

// What goes back for an IN request; the kind and frame fields are for the log.
struct Answer {
    uint8_t status;
    const uint8_t *data;
    uint32_t len;
    const char *kind;
    bool has_frame;
    uint32_t cnt;
    uint8_t type;
    uint32_t cmd; // 0x82: the command this reply belongs to
};

// A request the device has taken but not answered. plan and after belong to
// the source that held it.
struct Held {
    bool used;
    Request req;
    const void *plan;
    const void *after;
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
    // answered, -1 to stall, -2 to leave it to the device's own handling.
    int (*control)(const Setup &s, uint8_t *out, int cap);
};

// ---- What a source may do on the bus (device.cpp) -----------------------------

void usb_answer(const Request &r, const Answer &a); // IN: logged as bulk_in_done
void usb_answer_status(const Request &r, uint8_t status, uint32_t len);
void usb_log_command(const Request &r, const char *status, int line);
// Holds r; false when the table is full (it was then answered ioerror).
bool usb_hold(const Request &r, const void *plan, const void *after, int64_t due_us);
// The oldest held request on ep that pick accepts (any, with pick null).
Held *usb_oldest_held(uint8_t ep, bool (*pick)(const Held &h));
Held *usb_held_slot(int i); // i-th slot of the table, used or not; null past its end
int usb_held_slots();
void usb_release(Held *h); // the slot is free again; the request was answered
void usb_fail_held(uint8_t ep, uint8_t status);
void usb_halt(uint8_t ep); // the device halts ep itself; logged as halt
bool usb_halted(uint8_t ep);
bool usb_connected();
void usb_unplug(int line); // line of the scenario rule, 0 for none
