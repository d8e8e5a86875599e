// The simulated hardware's panel as an IIO device of its own, "tm2658_sim", registered with the
// unit's IIO core as a kernel test module adds one: its channels (AIN1...) set the analog input
// signals, its device attributes set the other inputs and faults and read back what the unit did,
// and its debug register reaches the FPGA's registers from the hardware side. Every view of the
// unit (the network server, the file tree) serves it through the core, like any IIO device.
#pragma once

#include <memory>
#include <vector>

#include "iio/iio.h"
#include "kernel/device.h"

namespace sim {

class Unit;

inline constexpr const char* kControlDeviceName = "tm2658_sim";

class ControlDevice {
public:
    // Registers the device in the unit's kernel, after the devices registered before it; null
    // with *error (-errno) when the core refuses it. The unit must outlive the device.
    static std::unique_ptr<ControlDevice> create(Unit& unit, int* error);
    // Unregisters it.
    ~ControlDevice();
    ControlDevice(const ControlDevice&) = delete;
    ControlDevice& operator=(const ControlDevice&) = delete;

    iio_dev* iio_device() const { return m_dev; }

    struct Impl;

private:
    ControlDevice() = default;
    std::unique_ptr<Impl> m_impl;
    struct device m_parent; // the IIO device's parent: its managed resources are the device's
    iio_dev* m_dev = nullptr;
};

} // namespace sim
