/*
 * Holds the state of one emulated sensor and turns command packets into replies and stream state
 * into frame bytes, leaving endpoint handling to its callers. sensor_init must run first, because
 * the scenario pointer it stores is used unchecked. sensor_command looks up a handler, which may
 * change the streaming or shutter state that later frames and status packets reflect. For a data
 * answer the caller takes defaults from sensor_next_frame, may override them, builds the bytes,
 * then calls sensor_frame_sent to advance the counter and slot.
 */
#include "sensor.h"

#include <cstring>

#include "clock.h"
#include "protocol.h"
#include "wire.h"
#include "wirelog.h"

namespace {

struct Sensor {
    const Scenario *sc;
    bool streaming;
    bool shutter_closed;
    // Stopping or restarting the stream leaves this alone, so numbering continues until
    // sensor_init clears it.
    uint32_t frame_cnt;
    int64_t stream_start_us;
    int64_t next_slot_us; // no data answer on the frame endpoint before this
    uint32_t status_seq;
};

Sensor sensor;

int64_t interval_us()
{
    // Widened before multiplying, since a 32-bit product would wrap from 4294968 ms upward.
    return int64_t{sensor.sc->interval_ms} * 1000;
}

// ---- Commands ---------------------------------------------------------------

struct CommandHandler {
    uint32_t (*run)(uint32_t arg);
    uint32_t word;
    bool needs_arg;
};

// The set-up steps power the core, load its calibration and pick the raw
// output; none of them changes what the host can see.
uint32_t cmd_setup(uint32_t)
{
    return REPLY_OK;
}

uint32_t cmd_ffc(uint32_t arg)
{
    if (arg > 1)
        return REPLY_BAD_ARGUMENT;
    sensor.shutter_closed = arg == 1;
    return REPLY_OK;
}

uint32_t cmd_pre_capture(uint32_t)
{
    if (sensor.sc->free_run)
        return REPLY_OK; // a free-running sensor needs no start
    // One clock reading serves both fields, so the first slot lies exactly one interval after
    // timestamp zero. Repeating the command while streaming restarts both.
    int64_t now = now_us();
    sensor.streaming = true;
    sensor.stream_start_us = now;
    // The first frame needs one full exposure.
    sensor.next_slot_us = now + interval_us();
    sensor_log_stream();
    return REPLY_OK;
}

uint32_t cmd_post_capture(uint32_t)
{
    if (!sensor.sc->free_run)
        sensor_stop();
    return REPLY_OK;
}

const CommandHandler commands[] = {
    {cmd_setup, CMD_SETUP_1, false},           {cmd_setup, CMD_SETUP_2, false},
    {cmd_setup, CMD_SETUP_3, false},           {cmd_ffc, CMD_FFC, true},
    {cmd_pre_capture, CMD_PRE_CAPTURE, false}, {cmd_post_capture, CMD_POST_CAPTURE, false},
};

const CommandHandler *find_command(uint32_t word)
{
    for (const CommandHandler &c : commands)
        if (c.word == word)
            return &c;
    return nullptr;
}

} // namespace

void sensor_init(const Scenario *sc)
{
    sensor = Sensor{};
    sensor.sc = sc;
    sensor.streaming = sc->free_run;
    sensor.stream_start_us = now_us();
}

bool sensor_streaming()
{
    return sensor.streaming;
}

void sensor_log_stream()
{
    LogLine l;
    log_begin(&l, "stream");
    log_str(&l, "state", sensor.streaming ? "on" : "off");
    log_int(&l, "cnt", sensor.frame_cnt);
    log_end(&l);
}

void sensor_stop()
{
    // Repeated stops log a single "off" line.
    if (!sensor.streaming)
        return;
    sensor.streaming = false;
    sensor_log_stream();
}

void sensor_bus_reset()
{
    if (!sensor.sc->free_run)
        sensor_stop();
}

void sensor_command(const uint8_t *data, uint32_t len, uint8_t *reply)
{
    uint32_t word = len >= 4 ? get32(data) : 0;
    const CommandHandler *c = len >= 4 ? find_command(word) : nullptr;
    // 4 bytes, or 8 with the argument; an argument nobody takes is ignored.
    bool form_ok = len == 4 || len == 8;
    // Stays in force for a bad size or a missing argument: 6 bytes, or a 4-byte CMD_FFC, runs no
    // handler.
    uint32_t status = REPLY_BAD_LENGTH;
    if (form_ok && !c)
        status = REPLY_UNKNOWN_COMMAND;
    else if (form_ok && !(c->needs_arg && len < 8))
        status = c->run(len == 8 ? get32(data + 4) : 0);
    put32(reply, word);
    put32(reply + 4, status);
}

void sensor_next_frame(uint32_t *cnt, uint8_t *type, uint32_t *len)
{
    *cnt = sensor.frame_cnt;
    *type = sensor.shutter_closed ? FRAME_TYPE_SHUTTER : FRAME_TYPE_SCENE;
    *len = FRAME_HEADER_SIZE + sensor.sc->body_len;
}

void sensor_frame(uint8_t *out, uint32_t total, uint32_t cnt, uint8_t type)
{
    // Unsigned, so a total below the header size would wrap to a huge body.
    uint32_t body = total - FRAME_HEADER_SIZE;
    memset(out, 0, FRAME_HEADER_SIZE);
    put32(out + 0, FRAME_MAGIC);
    put32(out + 4, cnt);
    put32(out + 8, static_cast<uint32_t>((now_us() - sensor.stream_start_us) / 1000));
    out[12] = type;
    out[13] = FRAME_HEADER_VERSION;
    put16(out + 14, SENSOR_WIDTH);
    put16(out + 16, SENSOR_HEIGHT);
    put16(out + 18, SENSOR_BPP);
    put32(out + 20, body);
    // Repeats every 64 frames: cnt 63 gives 303780, cnt 64 gives 303150 again.
    put32(out + 24, 303150 + (cnt % 64) * 10);
    // A flat field looks flat; the scene has a gradient that drifts per frame.
    uint8_t *px = out + FRAME_HEADER_SIZE;
    // Stops before a lone last byte: a 5-byte body gets pixels at 0 and 2, and byte 4 is zeroed
    // below.
    for (uint32_t i = 0; i + 1 < body; i += 2) {
        uint32_t pixel = i / 2;
        uint32_t x = pixel % SENSOR_WIDTH, y = (pixel / SENSOR_WIDTH) % SENSOR_HEIGHT;
        uint16_t v = type == FRAME_TYPE_SHUTTER
                         ? uint16_t{0x2000}
                         : static_cast<uint16_t>(0x1800 + ((x + y + cnt) & 0x3FF));
        put16(px + i, v);
    }
    if (body & 1)
        px[body - 1] = 0;
}

void sensor_status_packet(uint8_t *out, uint32_t total)
{
    // The fields below take 16 bytes whatever total is, so out needs at least that much room.
    memset(out, 0, total);
    put32(out, STATUS_MAGIC);
    put32(out + 4, ++sensor.status_seq);
    put32(out + 8, sensor.streaming ? 1u : 0u);
    put32(out + 12, sensor.shutter_closed ? 1u : 0u);
}

void sensor_frame_sent(int64_t now)
{
    sensor.frame_cnt++;
    // Counted from the actual send, so a late read causes no catch-up burst: with a 40 ms
    // interval, a frame due at 100 ms but sent at 130 ms puts the next slot at 170 ms.
    sensor.next_slot_us = now + interval_us();
}

int64_t sensor_next_slot_us()
{
    return sensor.next_slot_us;
}
