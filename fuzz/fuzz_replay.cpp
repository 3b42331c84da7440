// The capture reader and the replay (emu/recording.cpp,
// emu/replay_answers.cpp), fed whole files: the choice of the device, then
// the run of the tool against the device it plays, as the tool makes it.
#include <cstdio>
#include <cstdlib>
#include <sys/mman.h>
#include <unistd.h>

#include "guest_link.h"
#include "protocol.h"
#include "replay_answers.h"
#include "wire.h"
#include "wirelog.h"

namespace {

int capture_fd = -1;
char capture_path[64];

// The tool's transfer timeouts (device/protocol.h): a request still
// unanswered after them is cancelled, as libusb does.
constexpr int64_t CMD_WAIT_US = 2000000;
constexpr int64_t FRAME_WAIT_US = 1500000;
constexpr int FRAME_READS = 20; // the tool's fifteen frames, and some it may lose

uint64_t next_id;

void bulk(uint8_t ep, uint32_t len, const uint8_t *data, int64_t wait_us)
{
    uint64_t id = next_id++;
    link_bulk(ep, id, len, data);
    link_wait(wait_us);
    link_cancel(id);
}

void command(uint32_t word, uint32_t arg, uint32_t len)
{
    uint8_t p[8];
    for (int i = 0; i < 4; i++) {
        p[i] = static_cast<uint8_t>(word >> (8 * i));
        p[4 + i] = static_cast<uint8_t>(arg >> (8 * i));
    }
    bulk(EP_CMD_OUT, len, p, CMD_WAIT_US);
    bulk(EP_REPLY_IN, 4096, nullptr, CMD_WAIT_US);
}

// GET_DESCRIPTOR's wValue: the descriptor's type, then its index.
uint16_t descriptor(uint8_t type, uint16_t index)
{
    return static_cast<uint16_t>(type << 8 | index);
}

// What the guest's kernel, then the tool, ask of the device.
void run_tool()
{
    next_id = 1000;
    link_reset();
    link_control(RT_DEVICE_IN, REQ_GET_DESCRIPTOR, descriptor(DESC_DEVICE, 0), 0, 64);
    link_reset();
    link_control(RT_DEVICE_IN, REQ_GET_DESCRIPTOR, descriptor(DESC_DEVICE, 0), 0, 18);
    link_control(RT_DEVICE_IN, REQ_GET_DESCRIPTOR, descriptor(DESC_QUALIFIER, 0), 0, 10);
    link_control(RT_DEVICE_IN, REQ_GET_DESCRIPTOR, descriptor(DESC_CONFIG, 0), 0, 9);
    link_control(RT_DEVICE_IN, REQ_GET_DESCRIPTOR, descriptor(DESC_CONFIG, 0), 0, 255);
    link_control(RT_DEVICE_IN, REQ_GET_DESCRIPTOR, descriptor(DESC_CONFIG, 1), 0, 255);
    link_control(RT_DEVICE_IN, REQ_GET_DESCRIPTOR, descriptor(DESC_STRING, 0), 0, 255);
    for (uint16_t s = 1; s <= 3; s++)
        link_control(RT_DEVICE_IN, REQ_GET_DESCRIPTOR, descriptor(DESC_STRING, s), 0x0409, 255);
    link_set_configuration(1);
    link_set_configuration(2);
    link_set_configuration(1);

    command(CMD_SETUP_1, 0, 4);
    command(CMD_SETUP_2, 0, 4);
    command(CMD_SETUP_3, 0, 4);
    command(CMD_FFC, 0, 8);
    command(CMD_FFC, 0, 8);
    command(CMD_PRE_CAPTURE, 0, 4);
    for (int i = 0; i < FRAME_READS; i++) {
        if (i == 5)
            command(CMD_FFC, 1, 8);
        if (i == 10)
            command(CMD_FFC, 0, 8);
        bulk(EP_FRAME_IN, 70000, nullptr, FRAME_WAIT_US);
    }
    // The tool clears both halts of the command channel before its last command.
    link_control(0x02, 1, 0, EP_CMD_OUT, 0);
    link_control(0x02, 1, 0, EP_REPLY_IN, 0);
    command(CMD_POST_CAPTURE, 0, 4);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // The capture is a file in memory, opened by path as emu-device opens it.
    capture_fd = memfd_create("capture", MFD_CLOEXEC);
    if (capture_fd < 0)
        abort();
    snprintf(capture_path, sizeof capture_path, "/proc/self/fd/%d", capture_fd);
    if (wirelog_open("/dev/null") != 0)
        abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (ftruncate(capture_fd, 0) != 0 ||
        pwrite(capture_fd, data, size, 0) != static_cast<ssize_t>(size))
        abort();
    char err[512];
    if (replay_open(capture_path, nullptr, err, sizeof err) == 0) {
        DeviceIdentity id{0x833C, 0x0C16, "EMU0"};
        replay_identity(&id);
        link_start(replay_answers(), &id, SPEED_HIGH);
        run_tool();
        link_stop();
    }
    replay_close();
    return 0;
}
