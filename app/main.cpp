// tm2658-unit: boots a simulated unit, loads the driver and serves the unit's IIO device and the
// simulator's control device to IIO network clients until SIGINT or SIGTERM.
#include <signal.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "driver/core/module.h"
#include "iio/attr.h"
#include "iio/iio.h"
#include "kernel/clock.h"
#include "kernel/kernel.h"
#include "kernel/log.h"
#include "server/context.h"
#include "server/control_device.h"
#include "server/iio_device.h"
#include "server/server.h"
#include "sim/unit.h"

namespace {

constexpr const char* kProgram = "tm2658-unit";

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

} // namespace

int main(int argc, char** argv) {
    CLI::App app{"Boots a simulated tm2658 acquisition unit and serves it to IIO network clients."};
    std::string root = "./unit-root";
    std::string listen = "127.0.0.1:30431";
    int channels = 8;
    double time_scale = 1.0;
    std::string log_level = "info";
    bool quiet = false;
    app.add_option("--root", root, "unit root directory, created and populated when missing")
        ->capture_default_str();
    app.add_option("--listen", listen,
                   "address and port to serve on (HOST:PORT, [IPV6]:PORT; port 0 = any free)")
        ->capture_default_str();
    app.add_option("--channels", channels, "analog inputs of the unit")
        ->check(CLI::IsMember({4, 8}))
        ->capture_default_str();
    app.add_option("--time-scale", time_scale, "the unit's clock runs this many times faster than real time")
        ->check(CLI::PositiveNumber)
        ->capture_default_str();
    std::vector<std::string> level_names;
    for (const auto& [name, level] : kLevels)
        level_names.push_back(name);
    app.add_option("--log-level", log_level, "lowest kernel log level shown on stderr")
        ->check(CLI::IsMember(level_names))
        ->capture_default_str();
    app.add_flag("--quiet", quiet, "no kernel log on stderr");
    CLI11_PARSE(app, argc, argv);

    Endpoint endpoint;
    if (!parse_endpoint(listen, &endpoint))
        return fail("invalid --listen address '" + listen + "' (expected HOST:PORT)");
    kernel::LogLevel threshold = kernel::LogLevel::Info;
    for (const auto& [name, level] : kLevels)
        if (name == log_level)
            threshold = level;

    // Every thread started from here on inherits the mask; the main thread waits for the signals.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    // The address is taken before the unit boots, so that a port in use fails at once.
    server::ServerOptions server_options;
    server_options.host = endpoint.host;
    server_options.port = endpoint.port;
    std::unique_ptr<sim::Unit> unit;
    try {
        sim::UnitOptions options;
        options.root = std::filesystem::absolute(root);
        options.channels = channels;
        if (time_scale != 1.0)
            options.clock = std::make_unique<kernel::FastClock>(time_scale);
        unit = std::make_unique<sim::Unit>(std::move(options));
    } catch (const std::exception& e) {
        return fail("cannot prepare the unit root: " + std::string(e.what()));
    }
    if (::access(unit->root().c_str(), W_OK) != 0)
        return fail("the unit root " + unit->root().string() + " is not writable");
    server::Server server(unit->kernel(), server_options);
    if (server.listen() < 0)
        return fail(server.error());

    if (!quiet) {
        unit->kernel().log().set_sink([threshold](const kernel::LogLine& line) {
            if (static_cast<int>(line.level) > static_cast<int>(threshold))
                return;
            std::fprintf(stderr, "[%5llu.%06llu] %s: %s\n",
                         static_cast<unsigned long long>(line.time_ns / 1000000000),
                         static_cast<unsigned long long>(line.time_ns / 1000 % 1000000),
                         kernel::log_level_name(line.level), line.text.c_str());
        });
    }

    int ret;
    std::vector<iio_dev*> devices;
    {
        kernel::Scope scope(unit->kernel());
        ret = tm2658_adc_driver_init();
        devices = iio::registered_devices();
    }
    auto unload = [&unit] {
        kernel::Scope scope(unit->kernel());
        tm2658_adc_driver_exit();
    };
    if (ret < 0)
        return fail("the driver did not load (error " + std::to_string(ret) + ")");
    if (devices.empty()) {
        unload();
        return fail("the driver registered no IIO device (see the kernel log)");
    }

    int next_id = 0;
    std::vector<std::unique_ptr<server::ServedDevice>> served;
    for (iio_dev* d : devices) {
        served.push_back(server::make_iio_device(d, unit->kernel()));
        next_id = std::max(next_id, d->id + 1);
    }
    served.push_back(server::make_control_device(*unit, "iio:device" + std::to_string(next_id)));
    server::ContextInfo info;
    info.attributes.push_back(
        {"hw_model", "tm2658 " + std::to_string(unit->channels()) + "-channel (simulated)"});
    server::Context context(std::move(info), std::move(served));

    server.serve(context);
    std::printf("listening on %s\n", server.bound_address().c_str());
    std::fflush(stdout);

    int sig = 0;
    sigwait(&stop_signals, &sig);

    server.stop();
    unload();
    return 0;
}
