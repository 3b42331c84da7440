#include "discovery.h"

#include "protocol.h"

libusb_device_handle *opendevice(libusb_context *ctx)
{
    libusb_device **list = nullptr;
    ssize_t count = libusb_get_device_list(ctx, &list);
    if (count < 0)
        return nullptr;

    libusb_device_handle *handle = nullptr;
    for (ssize_t i = 0; i < count && handle == nullptr; i++) {
        libusb_device_descriptor desc;
        // A descriptor that cannot be read says nothing about the vendor.
        if (libusb_get_device_descriptor(list[i], &desc) != 0)
            continue;
        if (desc.idVendor != DEVICE_VENDOR_ID)
            continue;
        // A device we may not open (in use, no access) leaves handle null
        // and the walk goes on to the next one.
        libusb_open(list[i], &handle);
    }

    // The open handle holds its own reference to its device.
    libusb_free_device_list(list, 1);
    return handle;
}

void claimdevice(libusb_device_handle *handle)
{
    // The device wants to see configuration 2 selected before 1, as two
    // requests, even when the kernel has already made 1 active.
    libusb_set_configuration(handle, CONFIG_FIRST);
    libusb_set_configuration(handle, CONFIG_FINAL);
    libusb_claim_interface(handle, INTERFACE_NUMBER);
}
