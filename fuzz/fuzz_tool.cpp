// The tool's handling of what the device sends: the reply read of every
// command and the frame stream (device/command.cpp, device/frame.cpp and
// the capture loop of run/capture.cpp), with libusb's bulk transfer replaced
// by one that returns what the fuzzer chose.
//
// Input: transfers, each a status byte, a length and up to 64 leading bytes
// of data (see fuzz/README.md); when it runs out the device is gone.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <libusb.h>

#include "device/command.h"
#include "device/frame.h"
#include "device/protocol.h"
#include "device/wire.h"
#include "fuzz_input.h"
#include "run/capture.h"

namespace {

FuzzInput input;
constexpr int LEADING_MAX = 64; // data bytes taken from the input per transfer

// Every status libusb_bulk_transfer() can return, and one it never does.
const int statuses[] = {
    0,
    LIBUSB_ERROR_IO,
    LIBUSB_ERROR_INVALID_PARAM,
    LIBUSB_ERROR_ACCESS,
    LIBUSB_ERROR_NO_DEVICE,
    LIBUSB_ERROR_NOT_FOUND,
    LIBUSB_ERROR_BUSY,
    LIBUSB_ERROR_TIMEOUT,
    LIBUSB_ERROR_OVERFLOW,
    LIBUSB_ERROR_PIPE,
    LIBUSB_ERROR_INTERRUPTED,
    LIBUSB_ERROR_NO_MEM,
    LIBUSB_ERROR_NOT_SUPPORTED,
    LIBUSB_ERROR_OTHER,
    -123,
};
constexpr unsigned STATUS_COUNT = sizeof statuses / sizeof statuses[0];

void check(bool ok, const char *what)
{
    if (!ok) {
        fprintf(stderr, "fuzz_tool: %s\n", what);
        abort();
    }
}

// What the tool asks for is checked against the protocol before anything
// is handed back.
void check_request(unsigned char endpoint, const unsigned char *data, int length)
{
    switch (endpoint) {
    case EP_CMD_OUT: {
        check(length == CMD_SHORT_FORM || length == CMD_LONG_FORM, "a command of another length");
        uint32_t word = getle32(data);
        check(word >= CMD_SETUP_1 && word <= CMD_POST_CAPTURE, "not a command word");
        break;
    }
    case EP_CMD_IN:
        check(length == CMD_REPLY_CAPACITY, "a reply read of another size");
        break;
    case EP_FRAME_IN:
        check(length == FRAME_CAPACITY, "a frame read of another size");
        break;
    default:
        check(false, "a transfer on an endpoint the device does not have");
    }
}

// The sorting of a read, from the protocol's own words.
void check_sorted(int status, const unsigned char *buf, int received, const FrameRead &r)
{
    if (status != 0) {
        check(r.outcome == FRAME_FAILED && r.status == status, "a failed read not failed");
    } else if (received < FRAME_HEADER_MIN) {
        check(r.outcome == FRAME_SHORT && r.received == received, "a short read not short");
    } else if (getle32(buf) != FRAME_MAGIC) {
        check(r.outcome == FRAME_FOREIGN, "a foreign read not foreign");
    } else {
        check(r.outcome == FRAME_ACCEPTED && r.cnt == getle32(buf + FRAME_OFFSET_CNT) &&
                  r.type == buf[FRAME_OFFSET_TYPE],
              "a frame not accepted as it is");
    }
}

} // namespace

// As the library does it: at most length bytes move, whatever the status.
extern "C" int libusb_bulk_transfer(libusb_device_handle *, unsigned char endpoint,
                                    unsigned char *data, int length, int *transferred, unsigned int)
{
    check_request(endpoint, data, length);
    *transferred = 0;
    if (input.done())
        return LIBUSB_ERROR_NO_DEVICE;
    int status = statuses[input.u8() % STATUS_COUNT];
    uint32_t asked = input.u32();
    if (endpoint & LIBUSB_ENDPOINT_IN) {
        int moved = static_cast<int>(asked % (static_cast<uint32_t>(length) + 1));
        int leading = moved < LEADING_MAX ? moved : LEADING_MAX;
        // The rest of what moved is the body, which the tool never reads:
        // poisoning it stands in for bytes the device left unset.
        memset(data, 0xA5, static_cast<size_t>(moved));
        input.bytes(data, static_cast<size_t>(leading));
        *transferred = moved;
    } else {
        *transferred = static_cast<int>(asked % (static_cast<uint32_t>(length) + 1));
    }
    return status;
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // The tool's console lines are written as in a run, and dropped.
    if (!freopen("/dev/null", "w", stdout))
        abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    input = FuzzInput{data, size, 0};
    uint8_t mode = input.u8();
    if (mode & 1) {
        // One read sorted on its own, of any length the library may report.
        static unsigned char buf[FRAME_CAPACITY];
        int status = statuses[input.u8() % STATUS_COUNT];
        int received = static_cast<int>(input.u32() % (FRAME_CAPACITY + 1));
        memset(buf, 0xA5, sizeof buf);
        input.bytes(buf, LEADING_MAX);
        FrameRead r = classifyframe(status, buf, received);
        check_sorted(status, buf, received, r);
        reportread(stdout, r);
        return 0;
    }
    // The run as run/main.cpp makes it: the opening series, the capture,
    // the closing command.
    sendcmd(nullptr, CMD_SETUP_1, 0, CMD_SHORT_FORM);
    sendcmd(nullptr, CMD_SETUP_2, 0, CMD_SHORT_FORM);
    sendcmd(nullptr, CMD_SETUP_3, 0, CMD_SHORT_FORM);
    sendcmd(nullptr, CMD_FFC, 0, CMD_LONG_FORM);
    sendcmd(nullptr, CMD_FFC, 0, CMD_LONG_FORM);
    sendcmd(nullptr, CMD_PRE_CAPTURE, 0, CMD_SHORT_FORM);
    capture(nullptr);
    sendcmd(nullptr, CMD_POST_CAPTURE, 0, CMD_SHORT_FORM);
    return 0;
}
