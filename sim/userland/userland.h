// The unit's userland: carries out the command lines the driver issues through the user-mode
// helper with simulated programs acting on the unit root, and journals every command.
//
// No host program is ever started: "/bin/sh -c TEXT" is read by a small interpreter of its own
// (sequences, pipes, redirections into files of the unit root) and every program it names is one of
// the simulated programs described in sim/userland/README.md.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kernel/kernel.h"
#include "kernel/umh.h"

namespace sim {

// One simulated program run inside a command (a shell line may run several).
struct ProgramRun {
    std::vector<std::string> argv;
    int exit_code = 0;
    bool background = false; // started with "&": run at once, its status not waited for
};

struct JournalEntry {
    std::uint64_t unit_ns = 0; // unit time when the command was handed over
    std::string path;
    std::vector<std::string> argv;
    std::vector<std::string> envp;
    int wait = UMH_WAIT_PROC;
    int result = 0;     // what call_usermodehelper returned
    int exit_code = 0;  // the program's exit status (127: not found)
    std::string output; // standard output that was not redirected
    std::string error;  // standard error
    std::vector<ProgramRun> programs;
};

enum class ServiceState { Inactive, Active };
enum class ServiceEnablement { Disabled, Enabled };
enum class LinkState { Down, Up };
enum class AddressMode { Dhcp, Static };

struct NetworkConfig {
    AddressMode mode = AddressMode::Dhcp;
    std::string ip = "192.168.1.10";
    std::string gateway = "192.168.1.1";
    std::string netmask = "255.255.255.0";
    std::string mac = "00:0a:35:00:26:58";
};

// The service names the driver uses.
inline constexpr const char* kOfflineService = "offline_daq.service";
inline constexpr const char* kModbusService = "Vuvuvu_riz_64.service";

class Userland final : public kernel::CommandRunner {
public:
    // Uses kernel.root() for files and kernel.clock() for the unit's time.
    explicit Userland(kernel::Kernel& kernel);
    ~Userland() override;
    Userland(const Userland&) = delete;
    Userland& operator=(const Userland&) = delete;

    int run(const kernel::UmhCommand& command) override;

    // Journal: oldest entries are dropped beyond the capacity (1024 by default) and counted.
    std::vector<JournalEntry> journal() const;
    std::string journal_text() const;
    std::size_t journal_dropped() const;
    void clear_journal();
    void set_journal_capacity(std::size_t capacity);

    // Unit-side state, settable by tests and the control device. Service names may omit
    // ".service"; setting an unknown service adds it (its process has the service's name).
    // Setters of state kept in the unit root, and of checked values, return 0 or -errno.
    int set_link(LinkState state, int speed_mbps); // speed 10, 100 or 1000 (-EINVAL otherwise)
    LinkState link_state() const;
    int link_speed() const;
    void set_service_state(const std::string& name, ServiceState state);
    ServiceState service_state(const std::string& name) const;
    void set_service_enablement(const std::string& name, ServiceEnablement enablement);
    ServiceEnablement service_enablement(const std::string& name) const;
    // Starts and restarts seen by a service since the userland was made.
    int service_start_count(const std::string& name) const;
    // With fails, every start of the service fails (it is left inactive) until this is called
    // again without it or its state is set.
    void set_service_start_fails(const std::string& name, bool fails);
    bool service_start_fails(const std::string& name) const;
    // The TCP port the running Modbus server listens on: ModbusPort of [Device] in
    // "/etc/daq/adc/factory.ini" as it read it at its last start (the file as it is now before a
    // start), 15502 without one; 0 while the server is not running.
    int modbus_listen_port() const;

    // The network configuration lives in the unit root ("/etc/daq/network.conf").
    int set_network(const NetworkConfig& config);
    NetworkConfig network() const;

    // Unit wall-clock time = host wall-clock time at construction + elapsed unit time + offset.
    // `date -s` changes the offset; the host clock is never touched. Offsets are limited to
    // +-6e9 s (-ERANGE beyond).
    int set_clock_offset_s(std::int64_t offset_s);
    std::int64_t clock_offset_s() const;
    std::int64_t unit_time_s() const; // seconds since the epoch, unit wall clock

    // The line `dpkg -l` lists for the system-upgrade package (empty: not installed).
    void set_dpkg_package_line(const std::string& line);
    std::string dpkg_package_line() const;

    // Files of the unit root that the hardware would keep up to date.
    int set_soc_temperature_mdeg(int mdeg);
    int set_usb_device_state(const std::string& state); // "configured", "not attached", ...
    // Adds "/dev/<device> /media/root/<dir>" to the mount table and creates the directory
    // (-EINVAL for a name that is not a plain file name).
    int mount_media(const std::string& device, const std::string& dir);
    int unmount_media(const std::string& dir);

    struct State;

private:
    std::unique_ptr<State> m_state;
};

} // namespace sim
