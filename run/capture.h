// The capture phase: read frames until fifteen are accepted, with the
// flat-field corrections (FFC) sent in the middle of the stream.
#pragma once

#include <cstdio>
#include <libusb.h>

#include "device/frame.h"

constexpr int FRAMES_TO_CAPTURE = 15;
constexpr int FFC1_AT = 5;  // accepted frames before FFC(1)
constexpr int FFC0_AT = 10; // accepted frames before FFC(0)

// Frame reads that may fail in a row before the stream is given up on: a
// device that stopped streaming or a halted frame endpoint never recovers
// by itself, and the endpoint is not cleared during capture.
constexpr int MAX_FAILED_READS = 10;

enum CaptureResult {
    CAPTURE_COMPLETE,   // fifteen frames accepted
    CAPTURE_INCOMPLETE, // the device went away or its stream kept failing
};

// Writes the console line one frame read calls for, if any; frame lines
// are flushed at once so that a reader of a pipe sees them as they come.
void reportread(FILE *out, const FrameRead &r);

CaptureResult capture(libusb_device_handle *handle);
