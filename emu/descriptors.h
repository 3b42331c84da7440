// USB descriptors of the emulated sensor module: the tables, and their
// serialisation into the bytes a GET_DESCRIPTOR answer carries.
#pragma once

#include <cstdint>

#include "wire.h"

// The speed the module was attached at. It is a dual-speed device: its
// endpoints are described for the speed it runs at, and the other speed's
// description is there for the asking (device qualifier, other-speed
// configuration).
enum BusSpeed : uint8_t { SPEED_FULL, SPEED_HIGH };

struct EndpointDesc {
    uint8_t address;
    uint8_t attributes;     // transfer type in bits 0..1
    uint16_t max_packet[2]; // by BusSpeed
    uint8_t interval;
};

struct InterfaceDesc {
    uint8_t number;
    uint8_t alt;
    uint8_t cls;
    uint8_t subclass;
    uint8_t protocol;
    uint8_t istring;
    const EndpointDesc *endpoints;
    uint8_t endpoint_count;
};

struct ConfigDesc {
    uint8_t value;
    uint8_t istring;
    uint8_t attributes; // 0x80 bus-powered, 0x40 self-powered
    uint8_t max_power_2ma;
    const InterfaceDesc *interfaces;
    uint8_t interface_count;
};

struct DeviceDesc {
    uint16_t bcd_usb;
    uint8_t cls;
    uint8_t subclass;
    uint8_t protocol;
    uint8_t ep0_max_packet;
    uint16_t vendor;
    uint16_t product;
    uint16_t bcd_device;
    uint8_t imanufacturer;
    uint8_t iproduct;
    uint8_t iserial;
    const ConfigDesc *configs;
    uint8_t config_count;
};

// What a scenario or the command line may change in the device's identity.
struct DeviceIdentity {
    uint16_t vendor;
    uint16_t product;
    const char *serial;
};

constexpr uint16_t LANG_EN_US = 0x0409;

const DeviceDesc *device_desc();
const ConfigDesc *config_by_value(uint8_t value); // null when there is none

// Each writes at most cap bytes of the descriptor to out and returns its full
// length, or -1 when the device has no such descriptor.
int desc_device(const DeviceIdentity *id, uint8_t *out, int cap);
int desc_qualifier(uint8_t *out, int cap);
// The configuration at index for a device running at speed: type
// DESC_CONFIG describes it at that speed, DESC_OTHER_SPEED_CONFIG at the other.
int desc_config(uint8_t index, BusSpeed speed, uint8_t type, uint8_t *out, int cap);
int desc_string(uint8_t index, uint16_t lang, const DeviceIdentity *id, uint8_t *out, int cap);
