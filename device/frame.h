// The frame stream: one transfer from EP_FRAME_IN is one frame, header first.
#pragma once

#include <cstdint>
#include <libusb.h>

enum FrameOutcome {
    FRAME_FAILED,   // the transfer failed; status says how
    FRAME_SHORT,    // completed with fewer than FRAME_HEADER_MIN bytes
    FRAME_FOREIGN,  // long enough, but not a frame of this device
    FRAME_ACCEPTED, // a frame; cnt and type are its header's
};

struct FrameRead {
    FrameOutcome outcome;
    int status;   // FRAME_FAILED: the library status of the read
    int received; // FRAME_SHORT: the number of bytes that arrived
    uint32_t cnt; // FRAME_ACCEPTED
    uint8_t type; // FRAME_ACCEPTED
};

// Sorts one completed read. A failed status wins over whatever bytes it
// delivered; only the first 13 bytes of buf are ever looked at.
FrameRead classifyframe(int status, const unsigned char *buf, int received);

// Reads one transfer of up to FRAME_CAPACITY bytes into buf and sorts it.
FrameRead readframe(libusb_device_handle *handle, unsigned char *buf);
