// Finding, opening and setting up the device.
#pragma once

#include <libusb.h>

// The first device in the library's list with the vendor's ID that opens,
// or null when there is none. The device list is gone when this returns.
libusb_device_handle *opendevice(libusb_context *ctx);

// Selects configuration 2, then 1, and claims interface 0. The device is
// expected to take these; what it answers is not looked at.
void claimdevice(libusb_device_handle *handle);
