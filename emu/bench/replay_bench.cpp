// What replaying a long recording costs, printed as figures (a benchmark, not
// a test): a capture of about SIZE MB is made by looping a recorded run, then
//  - emu-device's start-up on it: from exec to its listening socket;
//  - emu-device's peak RSS over that start-up;
//  - this process's peak RSS while reading every transfer of the frame
//    endpoint through the whole file, as a replay does;
//  - the time to get one recorded frame answer against the time the
//    scenario-driven sensor takes to make one frame.
//
//   emu_replay_bench RUN.pcap EMU_DEVICE WORKDIR [SIZE_MB]
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <pcap/pcap.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "protocol.h"
#include "recording.h"
#include "scenario.h"
#include "sensor.h"

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

struct Packet {
    pcap_pkthdr h;
    std::vector<u_char> bytes;
};

// The run's records, repeated with their times shifted until the file holds
// size bytes; each copy starts a second after the previous one ended.
int synthesise(const char *run, const std::string &out, long long size)
{
    char err[PCAP_ERRBUF_SIZE];
    pcap_t *in = pcap_open_offline(run, err);
    if (!in) {
        fprintf(stderr, "%s\n", err);
        return -1;
    }
    std::vector<Packet> pkts;
    pcap_pkthdr *h;
    const u_char *b;
    while (pcap_next_ex(in, &h, &b) == 1)
        pkts.push_back(Packet{*h, std::vector<u_char>(b, b + h->caplen)});
    int link = pcap_datalink(in);
    pcap_close(in);
    if (pkts.empty())
        return -1;
    long first = pkts.front().h.ts.tv_sec, span = pkts.back().h.ts.tv_sec - first + 1;
    pcap_t *dead = pcap_open_dead(link, 262144);
    pcap_dumper_t *d = pcap_dump_open(dead, out.c_str());
    if (!d) {
        fprintf(stderr, "%s: %s\n", out.c_str(), pcap_geterr(dead));
        return -1;
    }
    long long written = 24;
    for (long loop = 0; written < size; loop++)
        for (Packet &p : pkts) {
            pcap_pkthdr ph = p.h;
            ph.ts.tv_sec += loop * span;
            pcap_dump(reinterpret_cast<u_char *>(d), &ph, p.bytes.data());
            written += 16 + ph.caplen;
        }
    pcap_dump_close(d);
    pcap_close(dead);
    return 0;
}

// Starts emu-device on the capture and times it until it listens.
void startup(const char *emu, const std::string &capture, const std::string &dir)
{
    std::string sock = dir + "/bench.sock";
    unlink(sock.c_str());
    auto t0 = Clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        execl(emu, emu, "--socket", sock.c_str(), "--replay", capture.c_str(), "--log", "/dev/null",
              static_cast<char *>(nullptr));
        _exit(127);
    }
    struct stat st;
    while (stat(sock.c_str(), &st) != 0) {
        int status;
        if (waitpid(pid, &status, WNOHANG) == pid) {
            fprintf(stderr, "emu-device exited before listening\n");
            return;
        }
        const timespec pause{0, 200000};
        nanosleep(&pause, nullptr);
    }
    double ms = ms_since(t0);
    kill(pid, SIGTERM);
    int status;
    rusage ru{};
    wait4(pid, &status, 0, &ru);
    printf("emu-device start-up to listening: %.1f ms; its peak RSS: %.1f MB\n", ms,
           static_cast<double>(ru.ru_maxrss) / 1024.0);
}

// Reads every transfer of the frame endpoint, as a replay of the whole run does.
void frames_through(const std::string &capture)
{
    char err[512];
    RecDevice dev;
    int64_t first;
    if (recording_find_device(capture.c_str(), nullptr, &dev, &first, err, sizeof err) != 0) {
        fprintf(stderr, "%s\n", err);
        return;
    }
    static RecStream s;
    if (stream_open(&s, capture.c_str(), dev, EP_FRAME_IN, err, sizeof err) != 0)
        return;
    auto t0 = Clock::now();
    long frames = 0;
    uint64_t sum = 0;
    while (const RecTransfer *t = stream_peek(&s)) {
        if (t->completed && t->len > 0)
            sum += t->data[t->len - 1]; // the answer's bytes are touched, as sending them does
        frames++;
        stream_pop(&s);
    }
    double ms = ms_since(t0);
    stream_close(&s);
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    printf("recorded frame answers: %ld read through the file in %.0f ms, %.1f us each "
           "(checksum %llu)\n",
           frames, ms, ms * 1000.0 / static_cast<double>(frames),
           static_cast<unsigned long long>(sum));
    printf("peak RSS of the reader after the whole file: %.1f MB\n",
           static_cast<double>(ru.ru_maxrss) / 1024.0);
}

void scenario_frames()
{
    static Scenario sc;
    scenario_defaults(&sc);
    sensor_init(&sc);
    static uint8_t buf[FRAME_MAX];
    const int n = 20000;
    auto t0 = Clock::now();
    for (int i = 0; i < n; i++)
        sensor_frame(buf, FRAME_HEADER_SIZE + DEFAULT_BODY_LEN, static_cast<uint32_t>(i), 0);
    printf("scenario frame answers: %.1f us each\n", ms_since(t0) * 1000.0 / n);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 4) {
        fprintf(stderr, "usage: emu_replay_bench RUN.pcap EMU_DEVICE WORKDIR [SIZE_MB]\n");
        return 2;
    }
    long long size_mb = 1024;
    if (argc > 4) {
        char *end = nullptr;
        size_mb = strtoll(argv[4], &end, 10);
        if (end == argv[4] || *end || size_mb <= 0) {
            fprintf(stderr, "emu_replay_bench: SIZE_MB is a whole number of megabytes\n");
            return 2;
        }
    }
    long long size = size_mb * 1024 * 1024;
    std::string capture = std::string(argv[3]) + "/replay-bench.pcap";
    auto t0 = Clock::now();
    if (synthesise(argv[1], capture, size) != 0)
        return 1;
    struct stat st;
    stat(capture.c_str(), &st);
    printf("capture: %s, %.0f MB, made in %.0f ms\n", capture.c_str(),
           static_cast<double>(st.st_size) / 1048576.0, ms_since(t0));
    for (int i = 0; i < 3; i++)
        startup(argv[2], capture, argv[3]);
    frames_through(capture);
    scenario_frames();
    unlink(capture.c_str());
    return 0;
}
