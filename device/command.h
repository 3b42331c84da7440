// The command channel: one packet out on EP_CMD_OUT, one reply in on EP_CMD_IN.
#pragma once

#include <cstdint>
#include <libusb.h>

#include "protocol.h"

// Fills packet with the command as it goes on the wire and returns the
// number of bytes to send: length for 0..8, or -1 for any other length.
// arg is written only in the 8-byte form.
int encodecommand(unsigned char (&packet)[CMD_PACKET_SIZE], uint32_t word, uint32_t arg,
                  int32_t length);

// Sends one command of length 4 or 8 and reads its reply. Returns 0, or
// the library status of the transfer that failed; a failed reply read is
// reported on stdout as "  cmd resp: <status>".
int sendcmd(libusb_device_handle *handle, uint32_t word, uint32_t arg, int32_t length);
