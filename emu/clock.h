// The device's own clock: CLOCK_MONOTONIC in microseconds. The wire log and
// the frame pacing read the same clock, so the log's gaps are the device's.
#pragma once

#include <cstdint>
#include <ctime>

inline int64_t now_us()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}
