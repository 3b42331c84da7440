#include "command.h"

#include <cstdio>
#include <cstring>

#include "wire.h"

int encodecommand(unsigned char (&packet)[CMD_PACKET_SIZE], uint32_t word, uint32_t arg,
                  int32_t length)
{
    memset(packet, 0, sizeof packet);
    if (length < 0 || length > CMD_PACKET_SIZE)
        return -1;
    putle32(packet, word);
    if (length == CMD_LONG_FORM)
        putle32(packet + 4, arg);
    return length;
}

int sendcmd(libusb_device_handle *handle, uint32_t word, uint32_t arg, int32_t length)
{
    unsigned char packet[CMD_PACKET_SIZE];
    int size = encodecommand(packet, word, arg, length);
    if (size < 0)
        return LIBUSB_ERROR_INVALID_PARAM;

    // A send that completes is taken as delivered whatever count the library
    // reports: the device acknowledges a command only through its reply.
    int moved = 0;
    int rc = libusb_bulk_transfer(handle, EP_CMD_OUT, packet, size, &moved, CMD_TIMEOUT_MS);
    if (rc != 0)
        return rc;

    // Every command is answered, and an unread reply would be taken for the
    // answer to the next one. Its content is of no use to the tool.
    unsigned char reply[CMD_REPLY_CAPACITY];
    rc = libusb_bulk_transfer(handle, EP_CMD_IN, reply, sizeof reply, &moved, CMD_TIMEOUT_MS);
    if (rc != 0) {
        printf("  cmd resp: %s\n", libusb_error_name(rc));
        return rc;
    }
    return 0;
}
