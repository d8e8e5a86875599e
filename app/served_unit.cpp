// Booting one served unit and taking it down again.
#include "app/served_unit.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "driver/core/module.h"
#include "iio/attr.h"
#include "iio/iio.h"
#include "kernel/clock.h"
#include "kernel/kernel.h"
#include "server/control_device.h"
#include "server/iio_device.h"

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
    served->m_server = std::make_unique<server::Server>(unit.kernel(), server_options);
    if (served->m_server->listen() < 0) {
        *error = served->m_server->error();
        return nullptr;
    }

    if (config.log_to_stderr) {
        unit.kernel().log().set_sink(
            [threshold = config.log_threshold, prefix = config.log_prefix](const kernel::LogLine& line) {
                if (static_cast<int>(line.level) > static_cast<int>(threshold))
                    return;
                std::fprintf(stderr, "%s[%5llu.%06llu] %s: %s\n", prefix.c_str(),
                             static_cast<unsigned long long>(line.time_ns / 1000000000),
                             static_cast<unsigned long long>(line.time_ns / 1000 % 1000000),
                             kernel::log_level_name(line.level), line.text.c_str());
            });
    }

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

    int next_id = 0;
    std::vector<std::unique_ptr<server::ServedDevice>> served_devices;
    for (iio_dev* d : devices) {
        served_devices.push_back(server::make_iio_device(d, unit.kernel()));
        next_id = std::max(next_id, d->id + 1);
    }
    served_devices.push_back(server::make_control_device(unit, "iio:device" + std::to_string(next_id)));
    server::ContextInfo info;
    info.attributes.push_back(
        {"hw_model", "tm2658 " + std::to_string(unit.channels()) + "-channel (simulated)"});
    served->m_context = std::make_unique<server::Context>(std::move(info), std::move(served_devices));

    if (!config.mount.empty()) {
        std::vector<TreeDevice> tree_devices;
        for (std::size_t i = 0; i < devices.size(); ++i)
            tree_devices.push_back({devices[i], &served->m_context->device(i)});
        StartupMounts* startup = config.startup_mounts;
        if (startup && !startup->begin()) {
            *error = "stopped before the file tree was mounted";
            return nullptr;
        }
        served->m_tree = FileTree::mount(config.mount, unit.kernel(), std::move(tree_devices), error);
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
    if (m_driver_loaded) {
        kernel::Scope scope(m_unit->kernel());
        tm2658_adc_driver_exit();
    }
}

} // namespace app
