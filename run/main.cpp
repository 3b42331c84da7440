// frameprobe: one fixed run against the first vendor-0x833C device that
// opens. See README.md for what it prints and what its exit status means.
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <libusb.h>

#include "device/command.h"
#include "device/discovery.h"
#include "device/protocol.h"
#include "run/capture.h"

constexpr int EXIT_DONE = 0;
constexpr int EXIT_NO_DEVICE = 1;
constexpr int EXIT_INCOMPLETE = 2; // capture ended early: device gone or stream failing

// Settling times the device needs, in milliseconds.
constexpr unsigned WAIT_AFTER_OPENING_MS = 300;
constexpr unsigned WAIT_AFTER_PRE_CAPTURE_MS = 500;
constexpr unsigned WAIT_BEFORE_POST_CAPTURE_MS = 100;

static void sleepms(unsigned ms)
{
    timespec left = {static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

int main()
{
    libusb_context *ctx = nullptr;
    if (libusb_init(&ctx) != 0) {
        // Without the library no device can be opened.
        printf("no device\n");
        return EXIT_NO_DEVICE;
    }

    libusb_device_handle *handle = opendevice(ctx);
    if (handle == nullptr) {
        printf("no device\n");
        libusb_exit(ctx);
        return EXIT_NO_DEVICE;
    }
    claimdevice(handle);

    // Opening series. Every exchange runs whatever the last one answered:
    // a device that rejects a command still gets the whole sequence.
    sendcmd(handle, CMD_SETUP_1, 0, CMD_SHORT_FORM);
    sendcmd(handle, CMD_SETUP_2, 0, CMD_SHORT_FORM);
    sendcmd(handle, CMD_SETUP_3, 0, CMD_SHORT_FORM);
    sendcmd(handle, CMD_FFC, 0, CMD_LONG_FORM);
    sendcmd(handle, CMD_FFC, 0, CMD_LONG_FORM); // twice, as the device expects
    sleepms(WAIT_AFTER_OPENING_MS);
    sendcmd(handle, CMD_PRE_CAPTURE, 0, CMD_SHORT_FORM);
    sleepms(WAIT_AFTER_PRE_CAPTURE_MS);

    CaptureResult captured = capture(handle);

    // Closing. A halt left on the command channel would swallow the last
    // command; the frame endpoint is left as it is.
    libusb_clear_halt(handle, EP_CMD_OUT);
    libusb_clear_halt(handle, EP_CMD_IN);
    sleepms(WAIT_BEFORE_POST_CAPTURE_MS);
    sendcmd(handle, CMD_POST_CAPTURE, 0, CMD_SHORT_FORM);

    libusb_close(handle);
    libusb_exit(ctx);
    return captured == CAPTURE_COMPLETE ? EXIT_DONE : EXIT_INCOMPLETE;
}
