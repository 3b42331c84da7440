#include "frame.h"

#include "protocol.h"
#include "wire.h"

FrameRead classifyframe(int status, const unsigned char *buf, int received)
{
    FrameRead r = {FRAME_FAILED, status, 0, 0, 0};
    if (status != 0)
        return r;
    if (received < FRAME_HEADER_MIN) {
        r.outcome = FRAME_SHORT;
        r.received = received;
        return r;
    }
    // A frame arrives whole, header first, in one transfer: the magic is
    // looked for at offset 0 only, and transfers are never joined.
    if (getle32(buf + FRAME_OFFSET_MAGIC) != FRAME_MAGIC) {
        r.outcome = FRAME_FOREIGN;
        return r;
    }
    r.outcome = FRAME_ACCEPTED;
    r.cnt = getle32(buf + FRAME_OFFSET_CNT);
    r.type = buf[FRAME_OFFSET_TYPE];
    return r;
}

FrameRead readframe(libusb_device_handle *handle, unsigned char *buf)
{
    int received = 0;
    int status =
        libusb_bulk_transfer(handle, EP_FRAME_IN, buf, FRAME_CAPACITY, &received, FRAME_TIMEOUT_MS);
    return classifyframe(status, buf, received);
}
