// The fuzzer's input taken a field at a time. Past its end every field reads
// as zero and done() turns true, so a harness never reads out of bounds and
// a short input is still a whole, if dull, session.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

struct FuzzInput {
    const uint8_t *data;
    size_t size;
    size_t at;

    bool done() const
    {
        return at >= size;
    }

    uint8_t u8()
    {
        return at < size ? data[at++] : 0;
    }

    uint16_t u16()
    {
        uint16_t lo = u8();
        return static_cast<uint16_t>(lo | u8() << 8);
    }

    uint32_t u32()
    {
        uint32_t lo = u16();
        return lo | uint32_t{u16()} << 16;
    }

    // Up to want bytes, fewer at the end; their count is returned.
    size_t bytes(uint8_t *out, size_t want)
    {
        size_t n = size - at < want ? size - at : want;
        memcpy(out, data + at, n);
        at += n;
        return n;
    }
};
