// READBUF streaming through the daemon against the loopback limits measured in the same run, and
// the daemon's resident memory around a stream.
//
// The limit of one buffer is what a client of one READBUF round trip per buffer cannot beat: one
// loopback round trip plus the bulk transfer of the buffer's bytes. Each case is measured twice:
// with iio_readdev itself, and with a client loop doing exactly that round trip. The unit's stream
// engine generates samples far slower than loopback carries them, so both read buffers the engine
// has filled first: the engine runs unpaced until it has produced them and is then paced at the
// unit's 10 Hz, while iio_readdev is stopped (SIGSTOP) from its stream's start to then; it is
// measured by the buffers it writes out from there (/proc/PID/io). The filled scans wait in the
// client's queue of the shared stream (in the DMA blocks, for a daemon serving one client alone).
//
// The round trip is measured with each case, as the load of a shared host changes it; where idle
// CPUs wake slowly, a bare echo that lets them idle may even be slower than a stream that keeps
// them busy (ratios above 1). iio_readdev against the client loop, under the same conditions, is
// the share of the client's own work per buffer.
//
// Usage: bench_readbuf [PATH_OF_tm2658-unit]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kMiB = 1 << 20;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

pid_t g_daemon = -1; // stopped when the bench gives up

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "bench_readbuf: %s\n", what.c_str());
    if (g_daemon > 0) {
        ::kill(g_daemon, SIGTERM);
        ::waitpid(g_daemon, nullptr, 0);
    }
    std::exit(1);
}

int tcp_connect(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0)
        die("cannot connect to port " + std::to_string(port));
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// A loopback listener on a free port.
int tcp_listen(std::uint16_t* port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) < 0 || ::listen(fd, 4) < 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) < 0)
        die("cannot listen on loopback");
    *port = ntohs(addr.sin_port);
    return fd;
}

void send_all(int fd, const void* data, std::size_t n) {
    const char* p = static_cast<const char*>(data);
    while (n > 0) {
        ssize_t r = ::send(fd, p, n, MSG_NOSIGNAL);
        if (r <= 0)
            die("send failed");
        p += r;
        n -= static_cast<std::size_t>(r);
    }
}

bool recv_exact(int fd, void* data, std::size_t n) {
    char* p = static_cast<char*>(data);
    while (n > 0) {
        ssize_t r = ::recv(fd, p, n, 0);
        if (r <= 0)
            return false;
        p += r;
        n -= static_cast<std::size_t>(r);
    }
    return true;
}

// One line, read as the IIO clients read it: a peek for its end, then exactly its bytes.
std::string recv_line(int fd) {
    std::string line;
    char buf[128];
    for (;;) {
        ssize_t n = ::recv(fd, buf, sizeof buf, MSG_PEEK);
        if (n <= 0)
            return line;
        const char* nl = static_cast<const char*>(std::memchr(buf, '\n', static_cast<std::size_t>(n)));
        const std::size_t take = nl ? static_cast<std::size_t>(nl - buf) + 1 : static_cast<std::size_t>(n);
        recv_exact(fd, buf, take);
        line.append(buf, nl ? take - 1 : take);
        if (nl)
            return line;
    }
}

// ---- the loopback limits ---------------------------------------------------------------------

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

// Round trip of a 32-byte request and a 32-byte reply, in seconds: the median of 21 batches.
double loopback_round_trip() {
    std::uint16_t port = 0;
    int listener = tcp_listen(&port);
    std::thread echo([listener] {
        int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        char buf[32];
        while (recv_exact(fd, buf, sizeof buf))
            send_all(fd, buf, sizeof buf);
        ::close(fd);
    });
    int fd = tcp_connect(port);
    char buf[32] = {};
    constexpr int kTrips = 2000;
    std::vector<double> batches;
    for (int batch = 0; batch < 22; ++batch) {
        const auto start = Clock::now();
        for (int i = 0; i < kTrips; ++i) {
            send_all(fd, buf, sizeof buf);
            recv_exact(fd, buf, sizeof buf);
        }
        if (batch > 0) // the first warms up
            batches.push_back(seconds_since(start) / kTrips);
    }
    ::close(fd);
    echo.join();
    ::close(listener);
    return median(batches);
}

// Bytes per second of one sender streaming 1 MiB sends into a reader receiving `chunk` bytes at a
// time into its buffer. The sender sends one cache-warm block again and again, or walks through
// 128 MiB written beforehand, as the daemon walks through its DMA blocks.
enum class Source { WarmBlock, Walk128MiB };

double loopback_bulk(std::size_t chunk, Source source) {
    std::uint16_t port = 0;
    int listener = tcp_listen(&port);
    const std::size_t total = 512 * kMiB;
    std::thread sender([listener, source] {
        std::vector<char> blocks(source == Source::WarmBlock ? kMiB : 128 * kMiB, 'b');
        int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        for (std::size_t sent = 0; sent < total; sent += kMiB)
            send_all(fd, blocks.data() + sent % blocks.size(), kMiB);
        ::close(fd);
    });
    int fd = tcp_connect(port);
    std::vector<char> buf(chunk);
    std::size_t got = 0;
    const auto start = Clock::now();
    while (got < total) {
        std::size_t want = std::min(chunk, total - got);
        if (!recv_exact(fd, buf.data(), want))
            break;
        got += want;
    }
    double rate = static_cast<double>(got) / seconds_since(start);
    ::close(fd);
    sender.join();
    ::close(listener);
    return rate;
}

// ---- the daemon ------------------------------------------------------------------------------

struct Daemon {
    pid_t pid = -1;
    std::uint16_t port = 0;
};

// Whether the daemon takes --client-queue (its --help says so).
bool takes_queue_option(const std::string& binary) {
    const std::string command = "'" + binary + "' --help 2>/dev/null";
    FILE* help = ::popen(command.c_str(), "r");
    if (!help)
        return false;
    std::string text;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, help)) > 0)
        text.append(buf, n);
    ::pclose(help);
    return text.find("--client-queue") != std::string::npos;
}

Daemon start_daemon(const std::string& binary, const std::filesystem::path& root) {
    const bool queue_option = takes_queue_option(binary);
    int out[2];
    if (::pipe2(out, O_CLOEXEC) < 0)
        die("pipe failed");
    Daemon d;
    d.pid = ::fork();
    if (d.pid == 0) {
        ::dup2(out[1], 1);
        int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 2);
        // A client's queue of the shared stream holds what the unpaced engine prefills, beyond
        // the second at the full rate it has by default (a daemon without one takes no option).
        if (queue_option)
            ::execl(binary.c_str(), binary.c_str(), "--root", root.c_str(), "--listen", "127.0.0.1:0",
                    "--quiet", "--client-queue", "60", static_cast<char*>(nullptr));
        else
            ::execl(binary.c_str(), binary.c_str(), "--root", root.c_str(), "--listen", "127.0.0.1:0",
                    "--quiet", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(out[1]);
    std::string line;
    char c = 0;
    while (::read(out[0], &c, 1) == 1 && c != '\n')
        line += c;
    ::close(out[0]);
    const std::string prefix = "listening on 127.0.0.1:";
    if (line.rfind(prefix, 0) != 0)
        die("the daemon did not start: '" + line + "'");
    d.port = static_cast<std::uint16_t>(std::stoi(line.substr(prefix.size())));
    return d;
}

// A control connection: requests and their replies.
class Control {
public:
    explicit Control(std::uint16_t port) : m_fd(tcp_connect(port)) {}
    ~Control() { ::close(m_fd); }
    long long status(const std::string& request) {
        send_all(m_fd, request.data(), request.size());
        return std::stoll(recv_line(m_fd));
    }
    long long write(const std::string& target, const std::string& text) {
        return status(target + " " + std::to_string(text.size() + 1) + "\r\n" + text + '\0');
    }
    std::string read(const std::string& target) {
        long long n = status("READ " + target + "\r\n");
        if (n < 0)
            return std::to_string(n);
        std::string v(static_cast<std::size_t>(n) + 1, '\0');
        recv_exact(m_fd, v.data(), v.size());
        v.resize(static_cast<std::size_t>(std::max(0ll, n - 1)));
        return v;
    }
    unsigned long long number(const std::string& target) { return std::stoull(read(target)); }

private:
    int m_fd;
};

std::size_t resident_kib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string key;
    while (status >> key) {
        if (key == "VmRSS:") {
            std::size_t kib = 0;
            status >> kib;
            return kib;
        }
        status.ignore(1 << 20, '\n');
    }
    return 0;
}

// Bytes the process wrote (iio_readdev writes each buffer it received to its output).
unsigned long long bytes_written(pid_t pid) {
    std::ifstream io("/proc/" + std::to_string(pid) + "/io");
    std::string key;
    unsigned long long value = 0;
    while (io >> key >> value)
        if (key == "wchar:")
            return value;
    die("cannot read /proc/" + std::to_string(pid) + "/io");
}

// The engine runs unpaced while a stream is prefilled, and paced at the unit's 10 Hz while it is
// read: the reader then takes what was filled, with next to nothing added.
void set_unpaced(Control& control, bool unpaced) {
    if (control.write("WRITE iio:device1 stream_pacing", unpaced ? "unpaced" : "paced") < 0)
        die("the daemon refused to change the stream's pacing");
}

unsigned long long scans_produced(Control& control) {
    return control.number("iio:device1 stream_scans");
}

// Lets the unpaced engine produce `wanted` scans beyond `from` (or fill every free block: the
// count stops growing for a second), then paces it, and waits until what it filled has settled
// where the daemon keeps it for its client (the DMA blocks or the client's queue). Returns the
// scans produced.
unsigned long long prefill(Control& control, unsigned long long from, unsigned long long wanted) {
    unsigned long long last = from;
    int still = 0;
    while (still < 1000) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        const unsigned long long now = scans_produced(control);
        if (now >= from + wanted)
            break;
        still = now == last ? still + 1 : 0;
        last = now;
    }
    set_unpaced(control, false);
    unsigned long long available = ~0ull;
    for (int i = 0; i < 200; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        const unsigned long long now = control.number("iio:device0 BUFFER data_available");
        if (now == available)
            break;
        available = now;
    }
    return scans_produced(control) - from;
}

struct Case {
    const char* name;
    const char* mask;                  // OPEN mask of the client loop
    std::vector<std::string> channels; // iio_readdev's channel arguments (none: every channel)
    std::size_t sample_bytes;
    std::size_t samples; // per buffer
    // The FPGA puts at most a buffer's samples in a DMA block: 128 blocks hold this many buffers.
    std::size_t prefilled_buffers;
    int loop_rounds;
    // iio_readdev runs; a small buffer's prefilled blocks last a few milliseconds, so it has more.
    int readdev_runs;
};

struct Figures {
    double rate = 0; // bytes per second
    std::size_t bytes = 0;
    std::size_t peak_rss_kib = 0; // the daemon's, with the buffer full
};

// The client loop: READBUF of one buffer per round trip, over data the engine filled first; the
// stream is opened `rounds` times, as the blocks of a small buffer hold little.
Figures client_loop(std::uint16_t port, Control& control, const Case& c, pid_t daemon, int rounds) {
    Figures f;
    std::vector<double> rates;
    const std::size_t per_buffer = c.samples * c.sample_bytes;
    const std::string request = "READBUF iio:device0 " + std::to_string(per_buffer) + "\r\n";
    std::vector<char> buf(per_buffer);
    for (int round = 0; round < rounds; ++round) {
        set_unpaced(control, true);
        const unsigned long long from = scans_produced(control);
        int fd = tcp_connect(port);
        const std::string open = "OPEN iio:device0 " + std::to_string(c.samples) + " " + c.mask + "\r\n";
        send_all(fd, open.data(), open.size());
        if (recv_line(fd) != "0")
            die("OPEN refused");
        const unsigned long long full =
            prefill(control, from, c.prefilled_buffers * c.samples) * c.sample_bytes;
        f.peak_rss_kib = std::max(f.peak_rss_kib, resident_kib(daemon));
        const std::size_t buffers = full / per_buffer > 2 ? full / per_buffer - 2 : 1;
        const auto start = Clock::now();
        for (std::size_t b = 0; b < buffers; ++b) {
            send_all(fd, request.data(), request.size());
            std::size_t got = 0;
            bool first = true; // the first chunk of each reply carries the mask
            while (got < per_buffer) {
                long long n = std::stoll(recv_line(fd));
                if (n <= 0)
                    die("READBUF ended early");
                if (first) {
                    recv_line(fd);
                    first = false;
                }
                recv_exact(fd, buf.data() + got, static_cast<std::size_t>(n));
                got += static_cast<std::size_t>(n);
            }
        }
        rates.push_back(static_cast<double>(buffers * per_buffer) / seconds_since(start));
        f.bytes += buffers * per_buffer;
        const std::string close = "CLOSE iio:device0\r\n";
        send_all(fd, close.data(), close.size());
        recv_line(fd);
        ::close(fd);
    }
    f.rate = median(rates);
    return f;
}

// iio_readdev reading `buffers` buffers, stopped once its stream runs and resumed when the blocks
// hold what it still needs. Its output, written buffer by buffer, is watched (/proc/PID/io): the
// rate is that of the buffers between its first and its last one after the resumption, so the
// program's start and end are left out.
double readdev(std::uint16_t port, Control& control, const Case& c, std::size_t buffers) {
    const std::size_t per_buffer = c.samples * c.sample_bytes;
    set_unpaced(control, true);
    const unsigned long long scans_before = scans_produced(control);
    const std::string uri = "ip:127.0.0.1:" + std::to_string(port);
    std::vector<std::string> args = {
        "iio_readdev", "-u", uri, "-b", std::to_string(c.samples), "-s", std::to_string(buffers * c.samples),
        "tm2658_adc"};
    args.insert(args.end(), c.channels.begin(), c.channels.end());
    const pid_t pid = ::fork();
    if (pid == 0) {
        int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::dup2(null, 2);
        std::vector<char*> argv;
        for (std::string& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    // Stopped once its stream produces.
    while (control.read("iio:device0 BUFFER enable") != "1" || scans_produced(control) == scans_before) {
        if (::waitpid(pid, nullptr, WNOHANG) == pid)
            die("iio_readdev could not open the stream");
    }
    ::kill(pid, SIGSTOP);
    prefill(control, scans_before, buffers * c.samples);
    const unsigned long long total = buffers * per_buffer;
    const unsigned long long resumed_at = bytes_written(pid);
    ::kill(pid, SIGCONT);
    // From the end of the first buffer after the resumption to the end of the one before the last.
    unsigned long long from = 0, to = 0;
    Clock::time_point t_from, t_to;
    for (;;) {
        // Ended (and not reaped, so its counts stay readable) before its last buffers: it failed.
        siginfo_t exited{};
        const bool ended =
            ::waitid(P_PID, static_cast<id_t>(pid), &exited, WEXITED | WNOHANG | WNOWAIT) == 0 &&
            exited.si_pid == pid;
        const unsigned long long w = bytes_written(pid);
        const auto now = Clock::now();
        if (!from && w >= resumed_at + per_buffer) {
            from = w;
            t_from = now;
        }
        if (w + per_buffer >= total) {
            to = w;
            t_to = now;
            break;
        }
        if (ended)
            die("iio_readdev ended before its last buffers");
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        die("iio_readdev failed");
    const double seconds = std::chrono::duration<double>(t_to - t_from).count();
    return to > from && seconds > 0 ? static_cast<double>(to - from) / seconds : 0;
}

// iio_readdev's rate over the prefilled blocks, the median of the case's runs.
Figures readdev_rate(std::uint16_t port, Control& control, const Case& c, std::size_t buffers) {
    std::vector<double> rates;
    for (int i = 0; i < c.readdev_runs; ++i)
        rates.push_back(readdev(port, control, c, buffers));
    Figures f;
    f.rate = median(rates);
    f.bytes = (buffers - 2) * c.samples * c.sample_bytes;
    return f;
}

} // namespace

int main(int argc, char** argv) {
    std::string binary =
        argc > 1 ? argv[1]
                 : (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "tm2658-unit").string();
    tmtest::TempDir dir("bench-readbuf");
    Daemon daemon = start_daemon(binary, dir.path() / "root");
    g_daemon = daemon.pid;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const std::size_t idle_kib = resident_kib(daemon.pid);

    Control control(daemon.port);
    if (control.write("WRITE iio:device0 SamplingFrequency", "10") < 0)
        die("the daemon refused the rate of 10 Hz");

    const Case cases[] = {
        {"11 channels, -b 65536", "000007ff", {}, 44, 65536, 46, 3, 5},
        {"1 channel,  -b 4096 ", "00000001", {"voltage0"}, 4, 4096, 128, 20, 15},
    };
    std::size_t peak_kib = 0;
    std::size_t after_kib = 0;
    double settle_s = -1;
    for (const Case& c : cases) {
        const std::size_t per_buffer = c.samples * c.sample_bytes;
        // The limit takes the faster of the two sources, each the median of three runs.
        std::vector<double> warm, walk;
        for (int i = 0; i < 3; ++i) {
            warm.push_back(loopback_bulk(per_buffer, Source::WarmBlock));
            walk.push_back(loopback_bulk(per_buffer, Source::Walk128MiB));
        }
        const double bulk = std::max(median(warm), median(walk));
        // Measured with each case: on a shared host it follows the load of the moment.
        const double trip = loopback_round_trip();
        const double limit =
            static_cast<double>(per_buffer) / (trip + static_cast<double>(per_buffer) / bulk);
        Figures loop = client_loop(daemon.port, control, c, daemon.pid, c.loop_rounds);
        peak_kib = std::max(peak_kib, loop.peak_rss_kib);
        Figures tool = readdev_rate(daemon.port, control, c, c.prefilled_buffers * 7 / 8);
        std::printf("%s (%zu B per buffer): limit %.1f MB/s (bulk %.1f MB/s + a round trip of %.1f us, "
                    "32 B each way)\n",
                    c.name, per_buffer, limit / 1e6, bulk / 1e6, trip * 1e6);
        std::printf("    iio_readdev  %8.1f MB/s over %6.2f MiB  ratio %.2f (target 0.90)\n", tool.rate / 1e6,
                    static_cast<double>(tool.bytes) / kMiB, tool.rate / limit);
        std::printf("    client loop  %8.1f MB/s over %6.2f MiB  ratio %.2f (median of its rounds)\n",
                    loop.rate / 1e6, static_cast<double>(loop.bytes) / kMiB, loop.rate / limit);
        std::printf("    iio_readdev / client loop %.2f\n", loop.rate > 0 ? tool.rate / loop.rate : 0);
        // After the stream: how soon the daemon is back under 16 MiB.
        const auto ended = Clock::now();
        for (int i = 0; i < 40; ++i) {
            after_kib = resident_kib(daemon.pid);
            if (after_kib < 16 * 1024) {
                settle_s = std::max(settle_s, seconds_since(ended));
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
    }
    std::printf("daemon resident memory: idle %.1f MiB, buffer full %.1f MiB (128 one-MiB blocks + %.1f), "
                "after the stream %.1f MiB (target < 16 within 1 s: %s)\n",
                idle_kib / 1024.0, peak_kib / 1024.0, (peak_kib / 1024.0) - 128, after_kib / 1024.0,
                settle_s >= 0 && settle_s <= 1 ? "met" : "missed");

    ::kill(daemon.pid, SIGTERM);
    ::waitpid(daemon.pid, nullptr, 0);
    return 0;
}
