// One unit of the daemon: a simulated unit booted with the driver loaded, its IIO devices and
// control device served on its own address. Several live side by side, each with its own kernel
// instance, unit root, signals and port.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "app/file_tree.h"
#include "app/mount_point.h"
#include "kernel/log.h"
#include "kernel/log_file.h"
#include "server/context.h"
#include "server/server.h"
#include "sim/panel/control_device.h"
#include "sim/unit.h"

namespace app {

struct UnitConfig {
    std::filesystem::path root;
    int channels = 8;
    double time_scale = 1.0;
    double client_queue_seconds = 1.0; // a network client's stream queue, at the full rate
    std::string host = "127.0.0.1";
    std::uint16_t port = 0;
    u32 machine_serial = 1;     // last word of the machine identifier, so units of a fleet differ
    std::string log_prefix;     // put before each kernel log line on stderr ("unit2: "), empty for one unit
    bool log_to_stderr = false; // a copy of the kernel log from log_threshold up on stderr
    kernel::LogLevel log_threshold = kernel::LogLevel::Info;
    std::filesystem::path mount;             // where to serve the device files too (empty: nowhere)
    StartupMounts* startup_mounts = nullptr; // told of the mount, when given
};

class ServedUnit {
public:
    // Prepares the root, takes the address, boots the unit and loads the driver; null with
    // *error saying what failed.
    static std::unique_ptr<ServedUnit> boot(const UnitConfig& config, std::string* error);
    // Unmounts the file tree, stops serving, then removes the driver.
    ~ServedUnit();
    ServedUnit(const ServedUnit&) = delete;
    ServedUnit& operator=(const ServedUnit&) = delete;

    // Starts accepting clients.
    void serve();
    std::string bound_address() const { return m_server->bound_address(); }
    bool loopback_only() const { return m_server->loopback_only(); }
    sim::Unit& unit() { return *m_unit; }
    // Where the device files are served (empty: nowhere).
    std::string mount_point() const {
        return m_tree ? std::filesystem::absolute(m_tree->dir()).lexically_normal().string() : std::string();
    }

private:
    ServedUnit() = default;

    // Declared in acquisition order, released in reverse.
    std::unique_ptr<sim::Unit> m_unit;
    std::shared_ptr<kernel::LogFile> m_log_file; // ROOT/var/log/kern.log, fed by the kernel log
    std::unique_ptr<server::Server> m_server;
    bool m_driver_loaded = false;
    std::unique_ptr<sim::ControlDevice> m_control;
    std::unique_ptr<server::Context> m_context;
    std::unique_ptr<FileTree> m_tree;
};

} // namespace app
