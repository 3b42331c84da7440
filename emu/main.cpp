// emu-device: plays one vendor-0x833C sensor module over usbredir, as the
// usb-host end that QEMU's usb-redir device connects to.
//
//   emu-device --socket PATH (--scenario FILE | --replay FILE [--address BUS.DEV])
//              --log FILE [--serial STR] [--speed full|high]
//
// --replay plays the device recorded in a usbmon capture instead of the
// scenario-driven sensor: pcap or pcapng, gzip-compressed or not, from a file,
// a pipe or `-` (stdin).
// --speed is the speed of the port the module is plugged into (default
// high). usbredir leaves the speed to this end of the link: QEMU takes the
// one announced at connect and never says what its port offers.
//
// The socket is bound under a temporary name, put in listening state and
// only then renamed to PATH, so QEMU may connect as soon as PATH exists.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <usbredirparser.h>

#include "clock.h"
#include "device.h"
#include "replay_answers.h"
#include "scenario.h"
#include "sensor_answers.h"
#include "wirelog.h"

namespace {

struct Args {
    const char *socket;
    const char *scenario;
    const char *replay;
    const char *address;
    const char *log;
    const char *serial;
    const char *speed;
    bool has_address;
    RecDevice address_dev; // --address, read
};

struct Link {
    int fd;
    bool eof;
    bool failed;
};

Scenario scenario;

int usage()
{
    fprintf(stderr, "usage: emu-device --socket PATH (--scenario FILE | --replay FILE"
                    " [--address BUS.DEV]) --log FILE [--serial STR] [--speed full|high]\n");
    return 2;
}

int parse_address(const char *s, RecDevice *d);

int parse_args(int argc, char **argv, Args *a)
{
    struct Option {
        const char *name;
        const char **slot;
    };
    const Option options[] = {
        {"--socket", &a->socket},   {"--scenario", &a->scenario}, {"--replay", &a->replay},
        {"--address", &a->address}, {"--log", &a->log},           {"--serial", &a->serial},
        {"--speed", &a->speed},
    };
    for (int i = 1; i < argc; i += 2) {
        const Option *o = nullptr;
        for (const Option &c : options)
            if (strcmp(argv[i], c.name) == 0)
                o = &c;
        if (!o || i + 1 >= argc || *o->slot) {
            fprintf(stderr, "emu-device: bad or repeated argument '%s'\n", argv[i]);
            return -1;
        }
        *o->slot = argv[i + 1];
    }
    if (!a->socket || !a->log || !a->scenario == !a->replay || (a->address && !a->replay))
        return -1;
    if (a->speed && strcmp(a->speed, "full") != 0 && strcmp(a->speed, "high") != 0) {
        fprintf(stderr, "emu-device: --speed is full or high, not '%s'\n", a->speed);
        return -1;
    }
    a->has_address = a->address != nullptr;
    return a->has_address ? parse_address(a->address, &a->address_dev) : 0;
}

// A decimal number up to max at *s, digits only; *s moves past it.
bool parse_decimal(const char **s, unsigned max, unsigned *v)
{
    const char *p = *s;
    *v = 0;
    for (; *p >= '0' && *p <= '9'; p++) {
        *v = *v * 10 + static_cast<unsigned>(*p - '0');
        if (*v > max)
            return false;
    }
    bool any = p != *s;
    *s = p;
    return any;
}

// BUS.DEV as lsusb and usbmon number them, both decimal.
int parse_address(const char *s, RecDevice *d)
{
    unsigned bus = 0, dev = 0;
    const char *p = s;
    if (!parse_decimal(&p, 0xFFFF, &bus) || *p++ != '.' || !parse_decimal(&p, 127, &dev) || *p) {
        fprintf(stderr, "emu-device: --address is BUS.DEV, not '%s'\n", s);
        return -1;
    }
    *d = RecDevice{static_cast<uint16_t>(bus), static_cast<uint8_t>(dev)};
    return 0;
}

int link_read(void *priv, uint8_t *data, int count)
{
    Link *l = static_cast<Link *>(priv);
    for (;;) {
        ssize_t n = read(l->fd, data, static_cast<size_t>(count));
        if (n > 0)
            return static_cast<int>(n);
        if (n == 0) {
            l->eof = true;
            return -1;
        }
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return 0;
        l->failed = true;
        return -1;
    }
}

int link_write(void *priv, uint8_t *data, int count)
{
    Link *l = static_cast<Link *>(priv);
    for (;;) {
        ssize_t n = send(l->fd, data, static_cast<size_t>(count), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n >= 0)
            return static_cast<int>(n);
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return 0;
        if (errno == EPIPE || errno == ECONNRESET)
            l->eof = true;
        else
            l->failed = true;
        return -1;
    }
}

void link_log(void *, int level, const char *msg)
{
    if (level <= usbredirparser_warning)
        fprintf(stderr, "emu-device: usbredir: %s\n", msg);
}

int listen_at(const char *path)
{
    sockaddr_un final_addr{}, tmp_addr{};
    final_addr.sun_family = AF_UNIX;
    tmp_addr.sun_family = AF_UNIX;
    int n = snprintf(tmp_addr.sun_path, sizeof tmp_addr.sun_path, "%s.%d.tmp", path, getpid());
    if (strlen(path) >= sizeof final_addr.sun_path || n < 0 ||
        static_cast<size_t>(n) >= sizeof tmp_addr.sun_path) {
        fprintf(stderr, "emu-device: socket path too long: %s\n", path);
        return -1;
    }
    struct stat st;
    if (lstat(path, &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            fprintf(stderr, "emu-device: %s exists and is not a socket\n", path);
            return -1;
        }
        unlink(path);
    }
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        perror("emu-device: socket");
        return -1;
    }
    unlink(tmp_addr.sun_path);
    if (bind(fd, reinterpret_cast<sockaddr *>(&tmp_addr), sizeof tmp_addr) != 0 ||
        listen(fd, 1) != 0 || rename(tmp_addr.sun_path, path) != 0) {
        fprintf(stderr, "emu-device: listen on %s: %s\n", path, strerror(errno));
        unlink(tmp_addr.sun_path);
        close(fd);
        return -1;
    }
    return fd;
}

void log_end_of_run(const char *reason)
{
    LogLine l;
    log_begin(&l, "end");
    log_str(&l, "reason", reason);
    log_end(&l);
}

// Waits for QEMU, or for SIGTERM. Returns the connection, -1 on error, -2
// when told to stop.
int accept_one(int listen_fd, int sig_fd)
{
    pollfd fds[2] = {{listen_fd, POLLIN, 0}, {sig_fd, POLLIN, 0}};
    for (;;) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        if (fds[1].revents)
            return -2;
        if (fds[0].revents) {
            int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd >= 0 || (errno != EINTR && errno != EAGAIN && errno != ECONNABORTED))
                return fd;
        }
    }
}

// The usb-host end of the link over link->fd, with the device attached to it.
usbredirparser *link_open(Link *link, const AnswerSource *src, const DeviceIdentity *id,
                          BusSpeed speed)
{
    usbredirparser *parser = usbredirparser_create();
    if (!parser) {
        fprintf(stderr, "emu-device: out of memory\n");
        return nullptr;
    }
    parser->priv = link;
    parser->log_func = link_log;
    parser->read_func = link_read;
    parser->write_func = link_write;
    device_attach(parser, src, id, speed);
    uint32_t caps[USB_REDIR_CAPS_SIZE] = {};
    usbredirparser_caps_set_cap(caps, usb_redir_cap_connect_device_version);
    usbredirparser_caps_set_cap(caps, usb_redir_cap_ep_info_max_packet_size);
    usbredirparser_caps_set_cap(caps, usb_redir_cap_64bits_ids);
    usbredirparser_caps_set_cap(caps, usb_redir_cap_32bits_bulk_length);
    usbredirparser_caps_set_cap(caps, usb_redir_cap_device_disconnect_ack);
    char version[] = "frameprobe emu-device";
    usbredirparser_init(parser, version, caps, USB_REDIR_CAPS_SIZE, usbredirparser_fl_usb_host);
    return parser;
}

// ppoll's timeout until the device's next deadline (null: none). It is in
// nanoseconds: a held answer leaves when it is due, not up to a millisecond
// late as poll's would round it.
const timespec *until_deadline(timespec *ts)
{
    int64_t deadline = device_next_deadline_us();
    if (deadline < 0)
        return nullptr;
    int64_t wait = deadline - now_us();
    if (wait < 0)
        wait = 0;
    ts->tv_sec = static_cast<time_t>(wait / 1000000);
    ts->tv_nsec = static_cast<long>(wait % 1000000) * 1000;
    return ts;
}

// Returns the exit status.
int serve(int conn, int sig_fd, const AnswerSource *src, const DeviceIdentity *id, BusSpeed speed)
{
    Link link{conn, false, false};
    usbredirparser *parser = link_open(&link, src, id, speed);
    if (!parser)
        return 1;
    int status = 0;
    const char *reason = "eof";
    for (;;) {
        usbredirparser_do_write(parser);
        if (link.eof)
            break;
        if (link.failed) {
            reason = "error";
            status = 1;
            break;
        }
        timespec wait_ts{};
        const timespec *timeout = until_deadline(&wait_ts);
        short want =
            static_cast<short>(POLLIN | (usbredirparser_has_data_to_write(parser) ? POLLOUT : 0));
        pollfd fds[2] = {{conn, want, 0}, {sig_fd, POLLIN, 0}};
        if (ppoll(fds, 2, timeout, nullptr) < 0 && errno != EINTR) {
            reason = "error";
            status = 1;
            break;
        }
        if (fds[1].revents) {
            reason = "signal";
            break;
        }
        if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            int r = usbredirparser_do_read(parser);
            if (r == usbredirparser_read_parse_error)
                fprintf(stderr, "emu-device: malformed usbredir packet skipped\n");
        }
        device_tick(now_us());
    }
    log_end_of_run(reason);
    usbredirparser_destroy(parser);
    return status;
}

// The scenario's sensor, or the recording, and the identity the device gets
// from the command line, the scenario and the recording, in that order of
// precedence; null when it cannot be read.
const AnswerSource *open_source(const Args &args, DeviceIdentity *id)
{
    scenario_defaults(&scenario);
    char err[512];
    if (args.scenario && scenario_load(args.scenario, &scenario, err, sizeof err) != 0) {
        fprintf(stderr, "emu-device: %s\n", err);
        return nullptr;
    }
    *id = DeviceIdentity{scenario.vendor, scenario.product,
                         args.serial ? args.serial
                                     : (scenario.has_serial ? scenario.serial : "EMU0")};
    if (!args.replay)
        return sensor_answers(&scenario);
    if (replay_open(args.replay, args.has_address ? &args.address_dev : nullptr, err, sizeof err) !=
        0) {
        fprintf(stderr, "emu-device: %s\n", err);
        return nullptr;
    }
    replay_identity(id);
    return replay_answers();
}

// SIGTERM and SIGINT arrive on the returned descriptor, to end the run in order.
int signals_as_fd()
{
    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, SIGTERM);
    sigaddset(&mask, SIGINT);
    sigprocmask(SIG_BLOCK, &mask, nullptr);
    signal(SIGPIPE, SIG_IGN);
    return signalfd(-1, &mask, SFD_CLOEXEC);
}

} // namespace

int main(int argc, char **argv)
{
    Args args{};
    if (parse_args(argc, argv, &args) != 0)
        return usage();
    DeviceIdentity id{};
    const AnswerSource *src = open_source(args, &id);
    if (!src)
        return 1;
    if (wirelog_open(args.log) != 0) {
        fprintf(stderr, "emu-device: %s: %s\n", args.log, strerror(errno));
        return 1;
    }

    int sig_fd = signals_as_fd();
    int listen_fd = listen_at(args.socket);
    if (sig_fd < 0 || listen_fd < 0) {
        wirelog_close();
        return 1;
    }
    int conn = accept_one(listen_fd, sig_fd);
    close(listen_fd);
    int status;
    if (conn == -2) {
        log_end_of_run("signal");
        status = 0;
    } else if (conn < 0) {
        fprintf(stderr, "emu-device: accept: %s\n", strerror(errno));
        status = 1;
    } else {
        status = serve(conn, sig_fd, src, &id,
                       args.speed && strcmp(args.speed, "full") == 0 ? SPEED_FULL : SPEED_HIGH);
        close(conn);
    }
    unlink(args.socket);
    wirelog_close();
    return status;
}
