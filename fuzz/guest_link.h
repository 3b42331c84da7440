// The guest's end of the emulated device's usbredir link (QEMU's usb-redir),
// in memory, for the fuzz targets: requests go to the device through a
// usbredirparser of the guest's kind, so every packet device.cpp is given is
// one the link can carry, and all the device sends back is parsed again by
// that parser. A packet the guest cannot parse is the device's fault and
// aborts the run.
#pragma once

#include <cstdint>

#include "answers.h"
#include "descriptors.h"

struct FuzzInput;

// A fresh link with the device (device.cpp answering from src) plugged in
// and the hellos exchanged.
void link_start(const AnswerSource *src, const DeviceIdentity *id, BusSpeed speed);
void link_stop();

// One request of the host's taken from in (see fuzz/README.md for the
// encoding). Returns false once in is used up.
bool link_step(FuzzInput *in);

// The same requests, built by a harness.
void link_reset();
void link_set_configuration(uint8_t value);
void link_control(uint8_t request_type, uint8_t request, uint16_t value, uint16_t index,
                  uint16_t length);
void link_bulk(uint8_t ep, uint64_t id, uint32_t len, const uint8_t *out_data);
void link_cancel(uint64_t id);
// Lets advance_us pass on the device's clock: held answers that fall due
// meanwhile go out. The clock only moves forward.
void link_wait(int64_t advance_us);
