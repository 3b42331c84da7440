// The wire log: one JSON object per line for everything that crossed the
// emulated bus, stamped with the device's monotonic clock. Each line is
// written with a single write() so that a killed run leaves whole lines.
#pragma once

#include <cstdint>

constexpr int LOG_LINE_MAX = 20000;
constexpr int LOG_HEX_MAX = 4096; // bytes of payload written out per field

struct LogLine {
    int len;
    bool overflow;
    char buf[LOG_LINE_MAX];
};

int wirelog_open(const char *path); // 0, or -1 with errno
void wirelog_close();

void log_begin(LogLine *l, const char *ev);
void log_int(LogLine *l, const char *key, int64_t v);
void log_str(LogLine *l, const char *key, const char *s);
void log_null(LogLine *l, const char *key);
void log_bool(LogLine *l, const char *key, bool v);
void log_hexnum(LogLine *l, const char *key, uint32_t v, int digits); // "0x81"
void log_bytes(LogLine *l, const char *key, const uint8_t *p, int n); // "1bb1..."
void log_end(LogLine *l);

// Fields one part of the emulator writes for a line that another part logs:
// log_fields starts an empty set, the log_* calls above fill it, and
// log_append puts it into the line (nothing for null).
void log_fields(LogLine *l);
void log_append(LogLine *l, const LogLine *fields);
