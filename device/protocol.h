// Protocol of the vendor 0x833C device, as the tool speaks it.
//
// Everything the tool knows about the device is tabled here: how it is found,
// the endpoints of interface 0, the command words and the frame header.
// Multi-byte fields are little-endian on the wire (see wire.h).
#pragma once

#include <cstdint>

// ---- Device -------------------------------------------------------------
//  name                      value        meaning
constexpr uint16_t DEVICE_VENDOR_ID = 0x833C; // idVendor; any idProduct matches
constexpr int CONFIG_FIRST = 2;               // selected first...
constexpr int CONFIG_FINAL = 1;               // ...then this one, which stays active
constexpr int INTERFACE_NUMBER = 0;           // carries both channels below

// ---- Command channel ----------------------------------------------------
constexpr unsigned char EP_CMD_OUT = 0x03;    // bulk OUT: command packets
constexpr unsigned char EP_CMD_IN = 0x82;     // bulk IN: one reply per command
constexpr unsigned int CMD_TIMEOUT_MS = 2000; // send and reply read, each
constexpr int CMD_REPLY_CAPACITY = 4096;      // reply buffer; content unused

// Command packet, host to device, zero-filled:
//  offset size field
//   0      4    word   command word
//   4      4    arg    argument, 8-byte form only
constexpr int CMD_PACKET_SIZE = 8;
constexpr int CMD_SHORT_FORM = 4; // word alone
constexpr int CMD_LONG_FORM = 8;  // word and arg

//  command word                         wire bytes    form   sent
constexpr uint32_t CMD_SETUP_1 = 0x6BB6B66B;      // 6B B6 B6 6B  4  opening 1st
constexpr uint32_t CMD_SETUP_2 = 0x6BB6B66C;      // 6C B6 B6 6B  4  opening 2nd
constexpr uint32_t CMD_SETUP_3 = 0x6BB6B66F;      // 6F B6 B6 6B  4  opening 3rd
constexpr uint32_t CMD_FFC = 0x6BB6B672;          // 72 B6 B6 6B  8  arg 0 or 1
constexpr uint32_t CMD_PRE_CAPTURE = 0x6BB6B673;  // 73 B6 B6 6B  4  starts the stream
constexpr uint32_t CMD_POST_CAPTURE = 0x6BB6B674; // 74 B6 B6 6B  4  last of the run

// ---- Frame stream -------------------------------------------------------
constexpr unsigned char EP_FRAME_IN = 0x81;     // bulk IN: one frame per transfer
constexpr unsigned int FRAME_TIMEOUT_MS = 1500; // each frame read
constexpr int FRAME_CAPACITY = 70000;           // largest frame transfer
constexpr int FRAME_HEADER_MIN = 28;            // shorter transfers are not frames

// Frame header, the first 28 bytes of a frame transfer, device to host:
//  offset size field
//   0      4    magic  FRAME_MAGIC
//   4      4    cnt    frame counter, unsigned
//   8      4    -      not read
//  12      1    type   frame type, unsigned
//  13     15    -      not read
// The frame body follows in the same transfer and is not read.
constexpr uint32_t FRAME_MAGIC = 0x1BB1B11B; // 1B B1 B1 1B
constexpr int FRAME_OFFSET_MAGIC = 0;
constexpr int FRAME_OFFSET_CNT = 4;
constexpr int FRAME_OFFSET_TYPE = 12;
