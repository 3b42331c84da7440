// The emulated sensor module's own protocol: endpoints, command words,
// reply layout and frame header, as the device firmware defines them.
// Integers are little-endian on the wire.
// Restated apart from device/protocol.h: the model must not share a mistake with the tool.
#pragma once

#include <cstdint>

constexpr uint16_t DEVICE_VENDOR = 0x833C;

// ---- Endpoints of interface 0 ---------------------------------------------
constexpr uint8_t EP_FRAME_IN = 0x81; // frame stream
constexpr uint8_t EP_REPLY_IN = 0x82; // one reply per command
constexpr uint8_t EP_CMD_OUT = 0x03;  // command packets
// A bulk endpoint's packet size is fixed by the bus speed the module runs at.
constexpr uint16_t BULK_MAX_PACKET_FULL = 64;
constexpr uint16_t BULK_MAX_PACKET_HIGH = 512;
constexpr uint8_t EP0_MAX_PACKET = 64;

// ---- Command words ----------------------------------------------------------
constexpr uint32_t CMD_SETUP_1 = 0x6BB6B66B;      // power up the sensor core
constexpr uint32_t CMD_SETUP_2 = 0x6BB6B66C;      // load the calibration table
constexpr uint32_t CMD_SETUP_3 = 0x6BB6B66F;      // select the 16-bit raw output
constexpr uint32_t CMD_FFC = 0x6BB6B672;          // shutter: arg 1 closes, 0 opens
constexpr uint32_t CMD_PRE_CAPTURE = 0x6BB6B673;  // start the frame stream
constexpr uint32_t CMD_POST_CAPTURE = 0x6BB6B674; // stop the frame stream

// The names the wire log and the scenarios give the command words.
struct CommandName {
    const char *name;
    uint32_t word;
};
constexpr CommandName COMMAND_NAMES[] = {
    {"SETUP_1", CMD_SETUP_1}, {"SETUP_2", CMD_SETUP_2},         {"SETUP_3", CMD_SETUP_3},
    {"FFC", CMD_FFC},         {"PRE_CAPTURE", CMD_PRE_CAPTURE}, {"POST_CAPTURE", CMD_POST_CAPTURE},
};

// Null for a word the device does not know.
inline const char *command_name(uint32_t word)
{
    for (const CommandName &c : COMMAND_NAMES)
        if (c.word == word)
            return c.name;
    return nullptr;
}

// ---- Reply, device to host on EP_REPLY_IN -----------------------------------
//  offset size field
//   0      4    word    the command word as received (0 if fewer than 4 bytes)
//   4      4    status  REPLY_*
constexpr int REPLY_SIZE = 8;
constexpr uint32_t REPLY_OK = 0;
constexpr uint32_t REPLY_UNKNOWN_COMMAND = 1;
constexpr uint32_t REPLY_BAD_LENGTH = 2;
constexpr uint32_t REPLY_BAD_ARGUMENT = 3;

// ---- Frame, device to host on EP_FRAME_IN -----------------------------------
// Header:
//  offset size field
//   0      4    magic      FRAME_MAGIC
//   4      4    cnt        frame counter of the sensor, runs on from power-up
//   8      4    time_ms    milliseconds since the stream was started
//  12      1    type       FRAME_TYPE_*
//  13      1    version    FRAME_HEADER_VERSION
//  14      2    width      pixels per row of a full body
//  16      2    height     rows of a full body
//  18      2    bpp        bits per pixel
//  20      4    body_len   bytes of body that follow the header
//  24      4    sensor_mk  die temperature in millikelvin
// Body: width x height pixels, u16 each, row by row, cut or zero-padded to
// body_len.
constexpr uint32_t FRAME_MAGIC = 0x1BB1B11B;
constexpr int FRAME_HEADER_SIZE = 28;
constexpr int FRAME_MAX = 70000; // largest transfer the device ever sends
constexpr uint8_t FRAME_HEADER_VERSION = 1;
constexpr uint8_t FRAME_TYPE_SCENE = 0;   // shutter open
constexpr uint8_t FRAME_TYPE_SHUTTER = 1; // shutter closed for flat-field correction
constexpr uint16_t SENSOR_WIDTH = 160;
constexpr uint16_t SENSOR_HEIGHT = 120;
constexpr uint16_t SENSOR_BPP = 16;
constexpr uint32_t DEFAULT_BODY_LEN = uint32_t{SENSOR_WIDTH} * SENSOR_HEIGHT * 2;
constexpr uint32_t DEFAULT_INTERVAL_MS = 50;

// A status packet the firmware interleaves with frames in some faults; its
// magic is what a foreign transfer begins with.
constexpr uint32_t STATUS_MAGIC = 0x2CC2C22C;
