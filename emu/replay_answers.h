// A recording of a real run as the device's answer source: each request on
// each endpoint gets the recorded outcome of the same request, no sooner
// after it than in the recording. See emu/README.md, Replaying a recording.
#pragma once

#include "answers.h"
#include "descriptors.h"
#include "recording.h"

// Opens the capture at path and finds the device (want, or the first of
// vendor 0x833C). 0, or -1 with "path: reason" in err.
int replay_open(const char *path, const RecDevice *want, char *err, int errcap);
// Closes what replay_open() opened, whether it succeeded or not.
void replay_close();
// The recorded vendor and product, where the recording holds the device descriptor.
void replay_identity(DeviceIdentity *id);
const AnswerSource *replay_answers();
