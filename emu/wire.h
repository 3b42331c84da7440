// What every part of the emulator reads and writes the same way: integers
// on the wire, the standard requests of ep0, how the link numbers and names a
// transfer's outcome, and how usbmon records one.
#pragma once

#include <cstdint>

// ---- Integers, little-endian as USB sends them --------------------------------

inline uint16_t get16(const uint8_t *p)
{
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}

inline uint32_t get32(const uint8_t *p)
{
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

inline void put16(uint8_t *p, uint16_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

inline void put32(uint8_t *p, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// ---- Standard requests on ep0 ---------------------------------------------------

// bmRequestType: direction, standard type, recipient.
constexpr uint8_t RT_DEVICE_IN = 0x80;
constexpr uint8_t RT_INTERFACE_IN = 0x81;
constexpr uint8_t RT_ENDPOINT_IN = 0x82;
constexpr uint8_t RT_ENDPOINT_OUT = 0x02;

constexpr uint8_t REQ_GET_STATUS = 0;
constexpr uint8_t REQ_CLEAR_FEATURE = 1;
constexpr uint8_t REQ_SET_FEATURE = 3;
constexpr uint8_t REQ_GET_DESCRIPTOR = 6;
constexpr uint16_t FEATURE_ENDPOINT_HALT = 0;

// Descriptor types, the high byte of GET_DESCRIPTOR's wValue.
constexpr uint8_t DESC_DEVICE = 1;
constexpr uint8_t DESC_CONFIG = 2;
constexpr uint8_t DESC_STRING = 3;
constexpr uint8_t DESC_INTERFACE = 4;
constexpr uint8_t DESC_ENDPOINT = 5;
constexpr uint8_t DESC_QUALIFIER = 6;
constexpr uint8_t DESC_OTHER_SPEED_CONFIG = 7;

// The transfer type in an endpoint descriptor's bmAttributes.
constexpr uint8_t EP_ATTR_BULK = 2;

// ---- Transfer outcomes, numbered as the link (usbredir) numbers them ------------

enum XferStatus : uint8_t {
    XFER_SUCCESS,
    XFER_CANCELLED,
    XFER_INVAL,
    XFER_IOERROR,
    XFER_STALL,
    XFER_TIMEOUT,
    XFER_BABBLE,
};

// The outcome as the wire log names it.
inline const char *xfer_status_name(uint8_t s)
{
    static const char *const names[] = {"success", "cancelled", "inval", "ioerror",
                                        "stall",   "timeout",   "babble"};
    return s < sizeof names / sizeof names[0] ? names[s] : "unknown";
}

// ---- How usbmon records a transfer ---------------------------------------------

// The transfer type of a record.
constexpr uint8_t USBMON_TYPE_INTERRUPT = 1;
constexpr uint8_t USBMON_TYPE_CONTROL = 2;
constexpr uint8_t USBMON_TYPE_BULK = 3;

// Linux status numbers of a completion, as usbmon records them (negated).
constexpr int32_t USBMON_ENOENT = -2;
constexpr int32_t USBMON_ENODEV = -19;
constexpr int32_t USBMON_EPIPE = -32;
constexpr int32_t USBMON_EOVERFLOW = -75;
constexpr int32_t USBMON_ECONNRESET = -104;
constexpr int32_t USBMON_ESHUTDOWN = -108;
