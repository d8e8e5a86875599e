// Booting one served unit and taking it down again.
#include "app/served_unit.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "driver/core/module.h"
#include "iio/attr.h"
#include "iio/iio.h"
#include "kernel/clock.h"
#include "kernel/kernel.h"
#include "kernel/log_file.h"
#include "server/iio_device.h"
#include "sim/panel/control_device.h"

namespace app {

std::unique_ptr<ServedUnit> ServedUnit::boot(const UnitConfig& config, std::string* error) {
    std::unique_ptr<ServedUnit> served(new ServedUnit());
    try {
        sim::UnitOptions options;
        options.root = std::filesystem::absolute(config.root);
        options.channels = config.channels;
        options.machine_id[3] = config.machine_serial;
        options.noise_seed = config.machine_serial;
        if (config.time_scale != 1.0)
            options.clock = std::make_unique<kernel::FastClock>(config.time_scale);
        served->m_unit = std::make_unique<sim::Unit>(std::move(options));
    } catch (const std::exception& e) {
        *error = "cannot prepare the unit root: " + std::string(e.what());
        return nullptr;
    }
    sim::Unit& unit = *served->m_unit;
    if (::access(unit.root().c_str(), W_OK) != 0) {
        *error = "the unit root " + unit.root().string() + " is not writable";
        return nullptr;
    }

    // The address is taken before the driver loads, so that a port in use fails at once.
    server::ServerOptions server_options;
    server_options.host = config.host;
    server_options.port = config.port;
    // What the server does to a client beyond serving it goes to the daemon's terminal, --quiet or not.
    server_options.notice = [prefix = config.log_prefix](const std::string& text) {
        std::fprintf(stderr, "tm2658-unit: %swarning: %s\n", prefix.c_str(), text.c_str());
    };
    served->m_server = std::make_unique<server::Server>(unit.kernel(), server_options);
    if (served->m_server->listen() < 0) {
        *error = served->m_server->error();
        return nullptr;
    }

    // The kernel log goes to the unit's own kern.log; stderr gets a copy only when asked for.
    int log_error = 0;
    std::shared_ptr<kernel::LogFile> log_file = kernel::LogFile::open(unit.kernel(), &log_error);
    if (!log_file) {
        *error = "cannot open the kernel log " + kernel::LogFile::path_in(unit.root()).string() + ": " +
                 std::strerror(-log_error);
        return nullptr;
    }
    served->m_log_file = log_file;
    unit.kernel().log().set_sink([log_file, copy = config.log_to_stderr, threshold = config.log_threshold,
                                  prefix = config.log_prefix](const kernel::LogLine& line) {
        log_file->append(line);
        if (copy && static_cast<int>(line.level) <= static_cast<int>(threshold))
            std::fprintf(stderr, "%s%s\n", prefix.c_str(), kernel::format_log_line(line).c_str());
    });

    int ret;
    std::vector<iio_dev*> devices;
    {
        kernel::Scope scope(unit.kernel());
        ret = tm2658_adc_driver_init();
        devices = iio::registered_devices();
    }
    if (ret < 0) {
        *error = "the driver did not load (error " + std::to_string(ret) + ")";
        return nullptr;
    }
    served->m_driver_loaded = true;
    if (devices.empty()) {
        *error = "the driver registered no IIO device (see the kernel log)";
        return nullptr;
    }

    // The simulation's own panel registers with the unit's IIO core after the driver's devices.
    int panel_error = 0;
    served->m_control = sim::ControlDevice::create(unit, &panel_error);
    if (!served->m_control) {
        *error = "the control device did not register (error " + std::to_string(panel_error) + ")";
        return nullptr;
    }
    devices.push_back(served->m_control->iio_device());

    // A client cut off from a shared stream is the daemon's to tell, on its own stderr.
    server::SharedStreamOptions stream;
    stream.queue_scans = static_cast<std::size_t>(config.client_queue_seconds * server::kFullRateScans);
    stream.warn = [prefix = config.log_prefix](const std::string& line) {
        std::fprintf(stderr, "tm2658-unit: %swarning: %s\n", prefix.c_str(), line.c_str());
    };
    std::vector<std::unique_ptr<server::ServedDevice>> served_devices;
    for (iio_dev* d : devices)
        served_devices.push_back(server::make_iio_device(d, unit.kernel(), stream));
    server::ContextInfo info;
    info.attributes.push_back(
        {"hw_model", "tm2658 " + std::to_string(unit.channels()) + "-channel (simulated)"});
    served->m_context = std::make_unique<server::Context>(std::move(info), std::move(served_devices));

    if (!config.mount.empty()) {
        StartupMounts* startup = config.startup_mounts;
        if (startup && !startup->begin()) {
            *error = "stopped before the file tree was mounted";
            return nullptr;
        }
        served->m_tree = FileTree::mount(config.mount, unit.kernel(), devices, error);
        if (startup)
            startup->end(config.mount, served->m_tree != nullptr);
        if (!served->m_tree)
            return nullptr;
    }
    return served;
}

void ServedUnit::serve() {
    m_server->serve(*m_context);
}

ServedUnit::~ServedUnit() {
    m_tree.reset();
    if (m_server)
        m_server->stop();
    m_control.reset();
    if (m_driver_loaded) {
        kernel::Scope scope(m_unit->kernel());
        tm2658_adc_driver_exit();
    }
    // The last lines reach the file before it closes.
    if (m_log_file) {
        m_unit->kernel().log().set_sink(nullptr);
        m_log_file->flush();
    }
}

} // namespace app
