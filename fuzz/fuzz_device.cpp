// The emulated device's handling of host requests: device.cpp and the
// scenario-driven sensor behind it, given a session of requests the fuzzer
// chose (usbredir packets as QEMU's end of the link sends them).
//
// Input: one byte choosing the scenario and the speed, then requests as
// guest_link.cpp's link_step() decodes them.
#include <cstdio>
#include <cstdlib>

#include "fuzz_input.h"
#include "guest_link.h"
#include "scenario.h"
#include "sensor_answers.h"
#include "wirelog.h"

namespace {

// Sensors that misbehave in each way a scenario can ask for, so that every
// path of the source is there to reach.
const char *const scenarios[] = {
    "",
    "stream free\ninterval 1\n",
    ("interval 1\nbody 0\nread 1 short 27\nread 2 foreign 100\nread 3 ioerror\n"
     "read 4 babble\nread 5 nak\nread 6 frame cnt=0 type=0 len=28\n"
     "read 7 frame cnt=0xFFFFFFFF type=255 len=70000\nread 8 stall\nread 9-12 babble\n"
     "read 13 stop\n"),
    ("interval 1\ncmd SETUP_2 1 stall-in\ncmd SETUP_3 1 withhold\ncmd PRE_CAPTURE 1 nak-out\n"
     "cmd 5 stall-out\nafter read 3 unplug\n"),
    "interval 1\ncmd FFC 2 unplug\nread 4- nak\n",
};
constexpr int SCENARIO_COUNT = sizeof scenarios / sizeof scenarios[0];

Scenario parsed[SCENARIO_COUNT];

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    char err[256];
    for (int i = 0; i < SCENARIO_COUNT; i++) {
        scenario_defaults(&parsed[i]);
        if (scenario_parse(scenarios[i], &parsed[i], err, sizeof err) != 0) {
            fprintf(stderr, "fuzz_device: scenario %d: %s\n", i, err);
            abort();
        }
    }
    // The wire log's lines are made and written as in a real run.
    if (wirelog_open("/dev/null") != 0)
        abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzInput in{data, size, 0};
    uint8_t pick = in.u8();
    const Scenario *sc = &parsed[(pick & 0x7F) % SCENARIO_COUNT];
    DeviceIdentity id{sc->vendor, sc->product, "FUZZ0"};
    link_start(sensor_answers(sc), &id, pick & 0x80 ? SPEED_FULL : SPEED_HIGH);
    while (link_step(&in)) {
    }
    link_stop();
    return 0;
}
