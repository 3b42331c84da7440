/*
 * Builds JSON lines in a caller's LogLine and appends them to one descriptor shared by the whole
 * process. A line is opened by log_begin, given its fields, then closed and written by log_end; a
 * set begun with log_fields has no opening brace and enters an open line through log_append.
 * Overflow is sticky: once a piece does not fit, later ones are skipped until log_end replaces the
 * line with a short notice.
 */
#include "wirelog.h"

#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "clock.h"

namespace {

int log_fd = -1;

// NOLINTNEXTLINE(cert-dcl50-cpp): printf-style, its arguments checked by the format attribute
__attribute__((format(printf, 2, 3))) void put(LogLine *l, const char *fmt, ...)
{
    // A later, shorter piece might still fit after a skipped one and would leave broken JSON.
    if (l->overflow)
        return;
    int room = LOG_LINE_MAX - l->len;
    va_list ap;
    va_start(ap, fmt);
    // NOLINTNEXTLINE(clang-analyzer-valist.Uninitialized): va_start is just above
    int n = vsnprintf(l->buf + l->len, static_cast<size_t>(room), fmt, ap);
    va_end(ap);
    if (n < 0 || n >= room - 3) // keep room for the closing "}\n"
        l->overflow = true;
    else
        l->len += n;
}

// The leading comma suits every field because log_begin has already written t_us and ev. k goes in
// unescaped, so it must hold no quote or backslash.
void key(LogLine *l, const char *k)
{
    put(l, ",\"%s\":", k);
}

} // namespace

int wirelog_open(const char *path)
{
    log_fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
    return log_fd < 0 ? -1 : 0;
}

void wirelog_close()
{
    if (log_fd >= 0)
        close(log_fd);
    log_fd = -1;
}

void log_begin(LogLine *l, const char *ev)
{
    l->len = 0;
    l->overflow = false;
    put(l, "{\"t_us\":%" PRId64 ",\"ev\":\"%s\"", now_us(), ev);
}

void log_int(LogLine *l, const char *k, int64_t v)
{
    key(l, k);
    put(l, "%" PRId64, v);
}

void log_str(LogLine *l, const char *k, const char *s)
{
    key(l, k);
    put(l, "\"");
    for (; *s; s++) {
        unsigned char c = static_cast<unsigned char>(*s);
        if (c == '"' || c == '\\')
            put(l, "\\%c", c);
        else if (c < 0x20 || c > 0x7E)
            put(l, "\\u%04x", c);
        else
            put(l, "%c", c);
    }
    put(l, "\"");
}

void log_null(LogLine *l, const char *k)
{
    key(l, k);
    put(l, "null");
}

void log_bool(LogLine *l, const char *k, bool v)
{
    key(l, k);
    put(l, v ? "true" : "false");
}

// digits is a minimum width: 0x81 with 4 digits gives 0x0081, and a wider value is written whole.
// The quotes are needed because JSON has no hex numbers.
void log_hexnum(LogLine *l, const char *k, uint32_t v, int digits)
{
    key(l, k);
    put(l, "\"0x%0*" PRIx32 "\"", digits, v);
}

void log_bytes(LogLine *l, const char *k, const uint8_t *p, int n)
{
    static const char hex[] = "0123456789abcdef";
    key(l, k);
    put(l, "\"");
    // A longer payload is cut to its first 4096 bytes, 8192 hex digits, without a mark in the
    // field.
    if (n > LOG_HEX_MAX)
        n = LOG_HEX_MAX;
    if (!l->overflow && l->len + 2 * n + 8 < LOG_LINE_MAX) {
        for (int i = 0; i < n; i++) {
            l->buf[l->len++] = hex[p[i] >> 4];
            l->buf[l->len++] = hex[p[i] & 15];
        }
    } else {
        l->overflow = true;
    }
    put(l, "\"");
}

void log_fields(LogLine *l)
{
    l->len = 0;
    l->overflow = false;
}

void log_append(LogLine *l, const LogLine *fields)
{
    if (!fields)
        return;
    // The same limit as in put(), so the two closing bytes still fit. A set that overflowed spoils
    // the whole line.
    if (fields->overflow || l->overflow || l->len + fields->len >= LOG_LINE_MAX - 3) {
        l->overflow = true;
        return;
    }
    memcpy(l->buf + l->len, fields->buf, static_cast<size_t>(fields->len));
    l->len += fields->len;
}

void log_end(LogLine *l)
{
    if (l->overflow) {
        // Never leave half an object: say what was lost instead.
        l->len = 0;
        l->overflow = false;
        put(l, "{\"t_us\":%" PRId64 ",\"ev\":\"log_overflow\"", now_us());
    }
    l->buf[l->len++] = '}';
    l->buf[l->len++] = '\n';
    if (log_fd < 0)
        return;
    const char *p = l->buf;
    int left = l->len;
    while (left > 0) {
        ssize_t n = write(log_fd, p, static_cast<size_t>(left));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        p += n;
        left -= static_cast<int>(n);
    }
}
