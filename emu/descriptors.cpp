#include "descriptors.h"

#include <cstring>

#include "protocol.h"
#include "wire.h"

namespace {

// The module streams on 0x81 and answers commands on 0x82; both
// configurations keep the same interface so a host may switch freely.
const EndpointDesc stream_endpoints[] = {
    {EP_FRAME_IN, EP_ATTR_BULK, {BULK_MAX_PACKET_FULL, BULK_MAX_PACKET_HIGH}, 0},
    {EP_REPLY_IN, EP_ATTR_BULK, {BULK_MAX_PACKET_FULL, BULK_MAX_PACKET_HIGH}, 0},
    {EP_CMD_OUT, EP_ATTR_BULK, {BULK_MAX_PACKET_FULL, BULK_MAX_PACKET_HIGH}, 0},
};

const InterfaceDesc stream_interface[] = {
    {0, 0, 0xFF, 0x00, 0x00, 6, stream_endpoints, 3},
};

// 1: powered from the bus with the shutter motor; 2: the same function for a
// carrier board that powers the shutter itself.
const ConfigDesc configs[] = {
    {1, 4, 0x80, 200, stream_interface, 1},
    {2, 5, 0xC0, 50, stream_interface, 1},
};

const DeviceDesc device = {
    0x0200, 0x00, 0x00, 0x00, EP0_MAX_PACKET, DEVICE_VENDOR, 0x0C16, 0x0103, 1, 2, 3, configs, 2,
};

struct StringDesc {
    uint8_t index;
    const char *text; // null: the serial number of the identity
};

const StringDesc strings[] = {
    {1, "Example Devices"}, {2, "FP-1 Sensor Module"}, {3, nullptr},
    {4, "Bus powered"},     {5, "Carrier powered"},    {6, "Frame stream"},
};

// Copies what fits and reports the whole length, the way a control IN
// answer is cut to wLength.
int emit(const uint8_t *bytes, int len, uint8_t *out, int cap)
{
    int n = len < cap ? len : cap;
    if (n > 0)
        memcpy(out, bytes, static_cast<size_t>(n));
    return len;
}

} // namespace

const DeviceDesc *device_desc()
{
    return &device;
}

const ConfigDesc *config_by_value(uint8_t value)
{
    for (const ConfigDesc &c : configs)
        if (c.value == value)
            return &c;
    return nullptr;
}

int desc_device(const DeviceIdentity *id, uint8_t *out, int cap)
{
    uint8_t d[18];
    d[0] = 18;
    d[1] = DESC_DEVICE;
    put16(d + 2, device.bcd_usb);
    d[4] = device.cls;
    d[5] = device.subclass;
    d[6] = device.protocol;
    d[7] = device.ep0_max_packet;
    put16(d + 8, id->vendor);
    put16(d + 10, id->product);
    put16(d + 12, device.bcd_device);
    d[14] = device.imanufacturer;
    d[15] = device.iproduct;
    d[16] = device.iserial;
    d[17] = device.config_count;
    return emit(d, 18, out, cap);
}

// The device descriptor's fields are the same at either speed, so the
// qualifier (the device at the other speed) repeats them.
int desc_qualifier(uint8_t *out, int cap)
{
    uint8_t d[10];
    d[0] = 10;
    d[1] = DESC_QUALIFIER;
    put16(d + 2, device.bcd_usb);
    d[4] = device.cls;
    d[5] = device.subclass;
    d[6] = device.protocol;
    d[7] = device.ep0_max_packet;
    d[8] = device.config_count;
    d[9] = 0;
    return emit(d, 10, out, cap);
}

int desc_config(uint8_t index, BusSpeed speed, uint8_t type, uint8_t *out, int cap)
{
    if (index >= device.config_count)
        return -1;
    const ConfigDesc &c = device.configs[index];
    BusSpeed at = type == DESC_CONFIG ? speed : (speed == SPEED_HIGH ? SPEED_FULL : SPEED_HIGH);
    uint8_t d[256];
    int n = 9;
    for (int i = 0; i < c.interface_count; i++) {
        const InterfaceDesc &f = c.interfaces[i];
        uint8_t *p = d + n;
        p[0] = 9;
        p[1] = DESC_INTERFACE;
        p[2] = f.number;
        p[3] = f.alt;
        p[4] = f.endpoint_count;
        p[5] = f.cls;
        p[6] = f.subclass;
        p[7] = f.protocol;
        p[8] = f.istring;
        n += 9;
        for (int e = 0; e < f.endpoint_count; e++) {
            const EndpointDesc &ep = f.endpoints[e];
            p = d + n;
            p[0] = 7;
            p[1] = DESC_ENDPOINT;
            p[2] = ep.address;
            p[3] = ep.attributes;
            put16(p + 4, ep.max_packet[at]);
            p[6] = ep.interval;
            n += 7;
        }
    }
    d[0] = 9;
    d[1] = type;
    put16(d + 2, static_cast<uint16_t>(n));
    d[4] = c.interface_count;
    d[5] = c.value;
    d[6] = c.istring;
    d[7] = c.attributes;
    d[8] = c.max_power_2ma;
    return emit(d, n, out, cap);
}

int desc_string(uint8_t index, uint16_t lang, const DeviceIdentity *id, uint8_t *out, int cap)
{
    uint8_t d[2 + 2 * 126];
    if (index == 0) {
        d[0] = 4;
        d[1] = DESC_STRING;
        put16(d + 2, LANG_EN_US);
        return emit(d, 4, out, cap);
    }
    if (lang != LANG_EN_US)
        return -1;
    for (const StringDesc &s : strings) {
        if (s.index != index)
            continue;
        const char *text = s.text ? s.text : id->serial;
        int n = 0;
        while (n < 126 && text[n]) {
            put16(&d[2 + 2 * n], static_cast<uint8_t>(text[n]));
            n++;
        }
        d[0] = static_cast<uint8_t>(2 + 2 * n);
        d[1] = DESC_STRING;
        return emit(d, 2 + 2 * n, out, cap);
    }
    return -1;
}
