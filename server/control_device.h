// The simulator's panel served as the device "tm2658_sim": attributes that set the simulated
// hardware's inputs and faults, and read back the command journal, LEDs and services.
#pragma once

#include <memory>
#include <string>

#include "server/device.h"

namespace sim {
class Unit;
}

namespace server {

inline constexpr const char* kControlDeviceName = "tm2658_sim";

// `id` is the wire identifier ("iio:device1"); the unit must outlive the device.
std::unique_ptr<ServedDevice> make_control_device(sim::Unit& unit, std::string id);

} // namespace server
