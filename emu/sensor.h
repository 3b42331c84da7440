// The sensor module's own function behind its USB interface: what each
// command does, what a reply holds, the frame stream's state and the bytes
// of a frame. The USB side (device.cpp) decides when these go on the wire.
#pragma once

#include <cstdint>

#include "scenario.h"

// Power-up state; a free-running sensor streams from here on.
void sensor_init(const Scenario *sc);

bool sensor_streaming();
void sensor_stop();       // the stream ends; the shutter stays where it is
void sensor_bus_reset();  // a bus reset ends the stream unless it free-runs
void sensor_log_stream(); // a "stream" line with the present state

// Runs one command packet and writes its REPLY_SIZE-byte reply.
void sensor_command(const uint8_t *data, uint32_t len, uint8_t *reply);

// The fields the next frame gets unless a scenario says otherwise.
void sensor_next_frame(uint32_t *cnt, uint8_t *type, uint32_t *len);
// Writes a frame of total bytes (FRAME_HEADER_SIZE..FRAME_MAX) into out.
void sensor_frame(uint8_t *out, uint32_t total, uint32_t cnt, uint8_t type);
// Writes total bytes of a status packet, which does not start with the frame magic.
void sensor_status_packet(uint8_t *out, uint32_t total);

// A data answer has left on the frame endpoint: the counter moves on and the
// next one waits a full interval.
void sensor_frame_sent(int64_t now);
int64_t sensor_next_slot_us();
