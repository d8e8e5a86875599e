// The unit's userland: carries out the command lines the driver issues through the user-mode
// helper with simulated programs acting on the unit root, and journals every command.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "kernel/kernel.h"
#include "kernel/umh.h"

namespace sim {

// One simulated program run inside a command (a shell line may run several).
struct ProgramRun {
    std::vector<std::string> argv;
    int exit_code = 0;
    bool background = false;
};

struct JournalEntry {
    std::uint64_t unit_ns = 0;  // unit time when the command was handed over
    std::string path;
    std::vector<std::string> argv;
    std::vector<std::string> envp;
    int wait = UMH_WAIT_PROC;
    int result = 0;             // what call_usermodehelper returned
    std::string error;          // stderr text of the command, if any
    std::vector<ProgramRun> programs;
};

enum class ServiceState { Inactive, Active };
enum class ServiceEnablement { Disabled, Enabled };

struct NetworkConfig {
    bool dhcp = true;
    std::string ip = "192.168.1.10";
    std::string gateway = "192.168.1.1";
    std::string netmask = "255.255.255.0";
    std::string mac = "00:0a:35:00:01:22";
};

enum class LinkState { Down, Up };

class Userland final : public kernel::CommandRunner {
public:
    // Uses kernel.root() for files and kernel.clock() for the unit's time.
    explicit Userland(kernel::Kernel& kernel);
    ~Userland() override;
    Userland(const Userland&) = delete;
    Userland& operator=(const Userland&) = delete;

    int run(const kernel::UmhCommand& command) override;

    // Journal: oldest entries are dropped beyond the capacity and counted.
    std::vector<JournalEntry> journal() const;
    std::string journal_text() const;
    std::size_t journal_dropped() const;
    void clear_journal();
    void set_journal_capacity(std::size_t capacity);

    // Unit-side state, settable by tests and the control device.
    void set_link(LinkState state, int speed_mbps);
    LinkState link_state() const;
    int link_speed() const;
    void set_service_state(const std::string& name, ServiceState state);
    ServiceState service_state(const std::string& name) const;
    void set_service_enablement(const std::string& name, ServiceEnablement enablement);
    ServiceEnablement service_enablement(const std::string& name) const;
    void set_network(const NetworkConfig& config);
    NetworkConfig network() const;
    // Unit wall-clock time = host wall-clock time + offset; `date -s` changes the offset.
    void set_clock_offset_s(std::int64_t offset_s);
    std::int64_t clock_offset_s() const;
    // The line `dpkg -l` lists for the system-upgrade package (empty: not installed).
    void set_dpkg_package_line(const std::string& line);
    std::string dpkg_package_line() const;
    // Writes the SoC temperature (millidegrees) or a one-wire sensor entry into the unit root.
    void set_soc_temperature_mdeg(int mdeg);
    void set_onewire_temperature_mdeg(int index, int mdeg);

    struct State;

private:
    kernel::Kernel& m_kernel;
    mutable std::mutex m_mutex;  // serialises commands, state and journal
    State* m_state;
};

} // namespace sim
