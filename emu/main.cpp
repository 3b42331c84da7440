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
    return 0;
}

// BUS.DEV as lsusb and usbmon number them, both decimal.
int parse_address(const char *s, RecDevice *d)
{
    unsigned bus, dev;
    char end;
    if (sscanf(s, "%u.%u%c", &bus, &dev, &end) != 2 || bus > 0xFFFF || dev > 127) {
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

// Returns the exit status.
int serve(int conn, int sig_fd, const AnswerSource *src, const DeviceIdentity *id, BusSpeed speed)
{
    Link link{conn, false, false};
    usbredirparser *parser = usbredirparser_create();
    if (!parser) {
        fprintf(stderr, "emu-device: out of memory\n");
        return 1;
    }
    parser->priv = &link;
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
        // ppoll's timeout is in nanoseconds: a held answer leaves when it is
        // due, not up to a millisecond late as poll's would round it.
        int64_t deadline = device_next_deadline_us();
        timespec wait_ts{};
        const timespec *timeout = nullptr;
        if (deadline >= 0) {
            int64_t wait = deadline - now_us();
            if (wait < 0)
                wait = 0;
            wait_ts.tv_sec = static_cast<time_t>(wait / 1000000);
            wait_ts.tv_nsec = static_cast<long>(wait % 1000000) * 1000;
            timeout = &wait_ts;
        }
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

} // namespace

int main(int argc, char **argv)
{
    Args args{};
    if (parse_args(argc, argv, &args) != 0)
        return usage();

    scenario_defaults(&scenario);
    char err[512];
    const AnswerSource *src;
    DeviceIdentity id{scenario.vendor, scenario.product, args.serial ? args.serial : "EMU0"};
    if (args.replay) {
        RecDevice want;
        if (args.address && parse_address(args.address, &want) != 0)
            return usage();
        if (replay_open(args.replay, args.address ? &want : nullptr, err, sizeof err) != 0) {
            fprintf(stderr, "emu-device: %s\n", err);
            return 1;
        }
        replay_identity(&id);
        src = replay_answers();
    } else {
        if (scenario_load(args.scenario, &scenario, err, sizeof err) != 0) {
            fprintf(stderr, "emu-device: %s\n", err);
            return 1;
        }
        id = DeviceIdentity{scenario.vendor, scenario.product,
                            args.serial ? args.serial
                                        : (scenario.has_serial ? scenario.serial : "EMU0")};
        src = sensor_answers(&scenario);
    }
    if (wirelog_open(args.log) != 0) {
        fprintf(stderr, "emu-device: %s: %s\n", args.log, strerror(errno));
        return 1;
    }

    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, SIGTERM);
    sigaddset(&mask, SIGINT);
    sigprocmask(SIG_BLOCK, &mask, nullptr);
    int sig_fd = signalfd(-1, &mask, SFD_CLOEXEC);
    signal(SIGPIPE, SIG_IGN);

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
