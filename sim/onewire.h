// The one-wire temperature sensors on the unit's four bus masters, as the platform publishes
// them: each sensor is a hardware-monitoring device "/sys/class/hwmon/hwmonN" of the unit root
// holding a "name" file (its bus master's name, "w1_bus_master1" to "w1_bus_master4") and a
// "temp1_input" file (millidegrees Celsius). Every change is written to the unit root at once.
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <vector>

#include "sim/userland/files.h"

namespace sim {

inline constexpr int kOneWireMasters = 4;
// The range a sensor measures, in millidegrees Celsius.
inline constexpr int kOneWireMinMillideg = -55000;
inline constexpr int kOneWireMaxMillideg = 125000;

// A broken entry: its name or its value file is missing.
enum class SensorFault { None, NoName, NoValue };

struct OneWireSensor {
    int hwmon;    // N of "hwmonN"
    int master;   // 1..4
    int millideg; // the temperature it reports
    SensorFault fault;
};

class OneWireSensors {
public:
    // Takes over the sensors already published in the unit root (entries named after a bus
    // master); throws std::runtime_error when the root cannot be opened.
    explicit OneWireSensors(const std::filesystem::path& root);
    OneWireSensors(const OneWireSensors&) = delete;
    OneWireSensors& operator=(const OneWireSensors&) = delete;

    // Publishes a new sensor on bus master 1..4 under the lowest free hwmon number and returns
    // that number; -EINVAL for a master or temperature out of range, or the file error.
    int add(int master, int millideg);
    // Each returns 0, -ENOENT for a sensor that is not there, -EINVAL for a temperature out of
    // range, or the file error.
    int remove(int hwmon);
    int set_temperature(int hwmon, int millideg);
    // Removes the entry's name or value file (a scan of the directory stops at such an entry), or
    // with SensorFault::None writes both again.
    int set_fault(int hwmon, SensorFault fault);

    // The sensors by hwmon number.
    std::vector<OneWireSensor> sensors() const;

private:
    OneWireSensor* find(int hwmon);
    int update(int hwmon, const std::function<void(OneWireSensor&)>& edit);
    int write_entry(const OneWireSensor& sensor) const;
    bool hwmon_used(int hwmon) const;
    void adopt_published();

    files::UnitRoot m_root;
    // Guards the list and keeps each change of the directory whole.
    mutable std::mutex m_mutex;
    std::vector<OneWireSensor> m_sensors;
};

} // namespace sim
