#include "capture.h"

#include "device/command.h"
#include "device/protocol.h"

// One buffer for the whole phase, reused by every read; too big for the stack.
static unsigned char framebuf[FRAME_CAPACITY];

void reportread(FILE *out, const FrameRead &r)
{
    switch (r.outcome) {
    case FRAME_FAILED:
        fprintf(out, "read rc=%s\n", libusb_error_name(r.status));
        break;
    case FRAME_SHORT:
        fprintf(out, "short %d\n", r.received);
        break;
    case FRAME_FOREIGN:
        break;
    case FRAME_ACCEPTED:
        fprintf(out, "frame cnt=%u type=%u\n", static_cast<unsigned>(r.cnt),
                static_cast<unsigned>(r.type));
        fflush(out);
        break;
    }
}

CaptureResult capture(libusb_device_handle *handle)
{
    int count = 0;
    int failedinrow = 0;
    while (count < FRAMES_TO_CAPTURE) {
        FrameRead r = readframe(handle, framebuf);
        reportread(stdout, r);

        if (r.outcome == FRAME_FAILED) {
            failedinrow++;
            if (r.status == LIBUSB_ERROR_NO_DEVICE || failedinrow >= MAX_FAILED_READS)
                return CAPTURE_INCOMPLETE;
            continue;
        }
        failedinrow = 0;
        if (r.outcome != FRAME_ACCEPTED)
            continue;

        // Each correction is a whole exchange between two frame reads: the
        // command channel and the stream are never busy at once.
        count++;
        if (count == FFC1_AT) {
            printf(">> FFC(1) now\n");
            fflush(stdout);
            sendcmd(handle, CMD_FFC, 1, CMD_LONG_FORM);
        }
        if (count == FFC0_AT) {
            printf(">> FFC(0) now\n");
            fflush(stdout);
            sendcmd(handle, CMD_FFC, 0, CMD_LONG_FORM);
        }
    }
    return CAPTURE_COMPLETE;
}
