// State of one unit's userland, shared by the simulated programs (internal to sim/userland).
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/clock.h"
#include "sim/userland/files.h"
#include "sim/userland/userland.h"

namespace sim {

struct Service {
    std::string process; // name killall matches
    ServiceState state = ServiceState::Inactive;
    ServiceEnablement enablement = ServiceEnablement::Disabled;
    int starts = 0;
    // A start fails (the program exits at once with an error) until the service is set by hand.
    bool start_fails = false;
    // The Modbus server's TCP port, taken from the factory configuration when it last started;
    // 0 before its first start here.
    int listen_port = 0;
};

struct Userland::State {
    State(const std::filesystem::path& root_path, kernel::Clock& unit_clock);

    files::UnitRoot root;
    kernel::Clock& clock;

    mutable std::mutex mutex; // guards everything below; never held while a program sleeps
    std::map<std::string, Service> services;
    LinkState link = LinkState::Up;
    int link_speed = 1000;
    std::int64_t host_epoch_ns = 0;  // host wall clock when the userland was made
    std::uint64_t unit_epoch_ns = 0; // unit clock at that moment
    std::int64_t clock_offset_ns = 0;
    std::int64_t rtc_offset_ns = 0; // the hardware clock, as an offset like the system clock
    std::string dpkg_line;
    std::deque<JournalEntry> journal;
    std::size_t journal_capacity = 1024;
    std::size_t journal_dropped = 0;

    // Unit wall-clock time in nanoseconds since the epoch, with the given offset.
    std::int64_t wall_ns(std::int64_t offset_ns) const;
    Service* find_service(std::string_view name); // caller holds `mutex`
};

std::string service_unit_name(std::string_view name);

// Starts a service as the service manager does: false (and the service left inactive) when its
// start fails. The Modbus server takes its port from the factory configuration. Caller holds
// `mutex`.
bool start_service(Userland::State& state, const std::string& unit, Service& service);

// Network configuration as kept in "/etc/daq/network.conf".
NetworkConfig parse_network_conf(std::string_view conf);
std::string format_network_conf(const NetworkConfig& config);

} // namespace sim
