// tm2658-unit: boots one or several simulated units, loads the driver on each and serves each unit's
// IIO device and the simulator's control device to IIO network clients until SIGINT or SIGTERM.
#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/mount_point.h"
#include "app/served_unit.h"
#include "app/unit_roots.h"
#include "kernel/log.h"
#include "kernel/log_file.h"

namespace {

constexpr const char* kProgram = "tm2658-unit";
constexpr int kMaxUnits = 64;

struct Endpoint {
    std::string host;
    std::uint16_t port = 0;
};

// "HOST:PORT" or "[IPV6]:PORT"; the port is decimal, 0 picks a free one.
bool parse_endpoint(const std::string& text, Endpoint* out) {
    std::string host;
    std::string port;
    if (!text.empty() && text.front() == '[') {
        std::size_t close = text.find("]:");
        if (close == std::string::npos)
            return false;
        host = text.substr(1, close - 1);
        port = text.substr(close + 2);
    } else {
        std::size_t colon = text.rfind(':');
        if (colon == std::string::npos || text.find(':') != colon)
            return false;
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
    }
    if (host.empty() || port.empty() || port.size() > 5 ||
        port.find_first_not_of("0123456789") != std::string::npos)
        return false;
    unsigned long p = std::stoul(port);
    if (p > 65535)
        return false;
    out->host = host;
    out->port = static_cast<std::uint16_t>(p);
    return true;
}

const std::vector<std::pair<std::string, kernel::LogLevel>> kLevels = {
    {"emerg", kernel::LogLevel::Emerg},     {"alert", kernel::LogLevel::Alert},
    {"crit", kernel::LogLevel::Crit},       {"err", kernel::LogLevel::Err},
    {"warning", kernel::LogLevel::Warning}, {"notice", kernel::LogLevel::Notice},
    {"info", kernel::LogLevel::Info},       {"debug", kernel::LogLevel::Debug},
};

int fail(const std::string& message) {
    std::fprintf(stderr, "%s: %s\n", kProgram, message.c_str());
    return 1;
}

// The unit clock counts nanoseconds in 64 bits: at the fastest scale it still runs for years,
// and at the slowest a 2 s driver sleep stays within a few minutes of real time.
constexpr double kMinTimeScale = 0.01;
constexpr double kMaxTimeScale = 10000.0;

std::string check_time_scale(const std::string& text) {
    const char* begin = text.c_str();
    char* end = nullptr;
    errno = 0;
    const double value = std::strtod(begin, &end);
    if (end == begin || *end != '\0' || errno == ERANGE || !std::isfinite(value) || value < kMinTimeScale ||
        value > kMaxTimeScale)
        return "must be a number from 0.01 to 10000, not '" + text + "'";
    return "";
}

// SIGINT and SIGTERM, taken by a thread of their own. The boot cannot be stopped halfway (the
// driver's start-up sleeps and writes run to their end), so a signal before it ends exits at once,
// as a power cut would leave the unit, once the file trees mounted so far are unmounted; after the
// boot, the main thread shuts the units down.
class StopSignals {
public:
    StopSignals(const sigset_t& signals, app::StartupMounts& mounts) : m_signals(signals) {
        std::thread([this, &mounts] {
            int sig = 0;
            sigwait(&m_signals, &sig);
            std::lock_guard<std::mutex> guard(m_mutex);
            if (!m_booted) {
                std::fprintf(stderr, "%s: stopped by %s during start-up\n", kProgram, ::strsignal(sig));
                mounts.stop();
                std::_Exit(0);
            }
            m_signal = sig;
            m_cv.notify_all();
        }).detach();
    }
    // From now on a signal is left to wait_for_stop().
    void booted() {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_booted = true;
    }
    // The signal that asked for the stop.
    int wait_for_stop() {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_cv.wait(lock, [this] { return m_signal != 0; });
        return m_signal;
    }

private:
    sigset_t m_signals;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_booted = false;
    int m_signal = 0;
};

} // namespace

int main(int argc, char** argv) {
    // A thread per client and per stream: the C library would give the threads that meet in
    // malloc arenas of their own, each keeping freed memory, so that a daemon serving clients that
    // come and go grew by MiBs an hour for hours. Two arenas keep it flat; MALLOC_ARENA_MAX, when
    // set, still decides.
    if (!std::getenv("MALLOC_ARENA_MAX"))
        mallopt(M_ARENA_MAX, 2);
    CLI::App app{"Boots simulated tm2658 acquisition units and serves them to IIO network clients."};
    std::string root = "./unit-root";
    std::string listen = "127.0.0.1:30431";
    int units = 1;
    std::vector<int> channels = {8};
    double time_scale = 1.0;
    std::string log_level = "info";
    bool quiet = false;
    app.add_option(
           "--root", root,
           "unit root directory, created and populated when missing (ROOT/unitK for each of several units)")
        ->capture_default_str();
    app.add_option(
           "--listen", listen,
           "address and port to serve on (HOST:PORT, [IPV6]:PORT; port 0 = any free); several units "
           "listen on consecutive ports from PORT. Clients are not authenticated and the control device "
           "writes hardware registers and injects faults: an address beyond loopback (0.0.0.0, [::]) "
           "opens the units to everyone who can reach them")
        ->capture_default_str();
    app.add_option("--units", units, "number of independent units to boot")
        ->check(CLI::Range(1, kMaxUnits))
        ->capture_default_str();
    app.add_option("--channels", channels,
                   "analog inputs of the unit: 4 or 8, or one per unit as a comma list (8,4,8)")
        ->delimiter(',')
        ->check(CLI::IsMember({4, 8}))
        ->capture_default_str();
    app.add_option("--time-scale", time_scale,
                   "the unit's clock runs this many times faster than real time (0.01 to 10000)")
        ->check(CLI::Validator(check_time_scale, "SCALE"))
        ->capture_default_str();
    std::vector<std::string> level_names;
    for (const auto& [name, level] : kLevels)
        level_names.push_back(name);
    CLI::Option* log_level_option =
        app.add_option("--log-level", log_level,
                       "also copy the kernel log (always in ROOT/var/log/kern.log) to stderr, from this "
                       "level up")
            ->check(CLI::IsMember(level_names));
    app.add_flag("--quiet", quiet,
                 "no informational lines of the daemon's own on stderr (warnings and errors stay; the "
                 "\"listening on\" lines on stdout too)");
    double client_queue = 1.0;
    app.add_option("--client-queue", client_queue,
                   "how far a network client may fall behind a shared stream before its stream is closed, "
                   "in seconds of its channels at the full rate (0.1 to 60)")
        ->check(CLI::Range(0.1, 60.0))
        ->capture_default_str();
    std::string mount;
    app.add_option("--mount", mount,
                   "also serve the device directory as files under DIR (DIR/bus/iio/devices/iio:device0, "
                   "DIR/dev/iio:device0; DIR/unitK for each of several units), with FUSE");
    CLI11_PARSE(app, argc, argv);

    Endpoint endpoint;
    if (!parse_endpoint(listen, &endpoint))
        return fail("invalid --listen address '" + listen + "' (expected HOST:PORT)");
    if (channels.size() != 1 && channels.size() != static_cast<std::size_t>(units))
        return fail("--channels gives " + std::to_string(channels.size()) + " models for " +
                    std::to_string(units) + " units (give one for all, or one per unit)");
    if (endpoint.port != 0 && endpoint.port + units - 1 > 65535)
        return fail("--listen port " + std::to_string(endpoint.port) + " leaves no room for " +
                    std::to_string(units) + " consecutive ports");
    kernel::LogLevel threshold = kernel::LogLevel::Info;
    for (const auto& [name, level] : kLevels)
        if (name == log_level)
            threshold = level;

    // Every thread started from here on inherits the mask; one thread waits for the signals.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    app::StartupMounts startup_mounts;
    StopSignals stop(stop_signals, startup_mounts);

    std::vector<app::UnitConfig> configs(units);
    for (int k = 0; k < units; ++k) {
        app::UnitConfig& c = configs[k];
        c.root = units == 1 ? std::filesystem::path(root)
                            : std::filesystem::path(root) / ("unit" + std::to_string(k + 1));
        c.channels = channels.size() == 1 ? channels[0] : channels[k];
        c.time_scale = time_scale;
        c.client_queue_seconds = client_queue;
        c.host = endpoint.host;
        c.port = endpoint.port == 0 ? 0 : static_cast<std::uint16_t>(endpoint.port + k);
        c.machine_serial = static_cast<u32>(k + 1);
        c.log_prefix = units == 1 ? "" : "unit" + std::to_string(k + 1) + ": ";
        c.log_to_stderr = log_level_option->count() > 0;
        c.log_threshold = threshold;
        if (!mount.empty())
            c.mount = units == 1 ? std::filesystem::path(mount)
                                 : std::filesystem::path(mount) / ("unit" + std::to_string(k + 1));
        c.startup_mounts = &startup_mounts;
    }

    // Every root and mount point is locked first and only then are the other daemons' looked at:
    // of two daemons started together on nested roots, or on one mount point, never both go on.
    // No root inside or around another daemon's, no tree over any unit's files or another mount.
    // What is refused as it stands (an existing mount, a root of a running daemon) is told before
    // anything is locked or made; the checks are made again once everything is locked.
    auto refusal = [&configs](std::vector<std::filesystem::path> roots) -> std::string {
        for (const app::UnitConfig& c : configs)
            if (std::string error = app::root_refusal(c.root, roots); !error.empty())
                return error;
        for (const app::UnitConfig& c : configs)
            roots.push_back(c.root);
        for (const app::UnitConfig& c : configs)
            if (std::string error = c.mount.empty() ? "" : app::mount_point_refusal(c.mount, roots);
                !error.empty())
                return error;
        return "";
    };
    if (std::string error = refusal(app::without_tree_mounts(app::roots_of_other_daemons())); !error.empty())
        return fail(error);
    app::HeldDirs held;
    if (units > 1 && !mount.empty())
        if (std::string error = held.make(mount); !error.empty())
            return fail(error);
    for (const app::UnitConfig& c : configs) {
        if (std::string error = held.hold(c.root, "unit root"); !error.empty())
            return fail(error);
        if (std::string error = c.mount.empty() ? "" : held.hold(c.mount, "mount point"); !error.empty())
            return fail(error);
    }
    if (std::string error = refusal(app::without_tree_mounts(app::roots_of_other_daemons())); !error.empty())
        return fail(error);

    // The units boot side by side: each probe waits for its own ADC chips.
    std::vector<std::unique_ptr<app::ServedUnit>> served(units);
    std::vector<std::string> errors(units);
    {
        std::vector<std::thread> boots;
        for (int k = 0; k < units; ++k)
            boots.emplace_back([&, k] { served[k] = app::ServedUnit::boot(configs[k], &errors[k]); });
        for (std::thread& t : boots)
            t.join();
    }
    for (int k = 0; k < units; ++k)
        if (!served[k])
            return fail((units == 1 ? "" : "unit" + std::to_string(k + 1) + ": ") + errors[k]);

    stop.booted();
    for (auto& s : served) {
        s->serve();
        if (!s->loopback_only())
            std::fprintf(
                stderr,
                "%s: warning: listening on %s, beyond loopback: any client that reaches it can change "
                "settings, write hardware registers and inject faults, without authentication\n",
                kProgram, s->bound_address().c_str());
        std::printf("listening on %s\n", s->bound_address().c_str());
    }
    for (auto& s : served)
        if (!s->mount_point().empty())
            std::printf("mounted on %s\n", s->mount_point().c_str());
    std::fflush(stdout);
    if (!quiet)
        for (const app::UnitConfig& c : configs)
            std::fprintf(stderr, "%s: %skernel log in %s\n", kProgram, c.log_prefix.c_str(),
                         kernel::LogFile::path_in(std::filesystem::absolute(c.root)).c_str());

    const int sig = stop.wait_for_stop();

    // Each unit stops serving, then its driver is removed.
    served.clear();
    if (!quiet)
        std::fprintf(stderr, "%s: stopped by %s\n", kProgram, ::strsignal(sig));
    return 0;
}
