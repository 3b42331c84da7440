// The emulated device's USB side as the usb-host end of a usbredir link: one
// handler per usbredir message and per control request; halts, held
// transfers, retries and unplug. What it answers comes from an AnswerSource.
#pragma once

#include <cstdint>

#include "answers.h"
#include "descriptors.h"

struct usbredirparser;

// Fills in the parser's message callbacks; the parser's priv is left alone.
// speed is the one the device is attached at, which the link announces.
void device_attach(usbredirparser *parser, const AnswerSource *src, const DeviceIdentity *id,
                   BusSpeed speed);

// The earliest time a held transfer falls due, or -1 when none will by itself.
int64_t device_next_deadline_us();

// Answers every held transfer that has fallen due by now.
void device_tick(int64_t now);
