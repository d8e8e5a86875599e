// Private to the kernel stand-in: the SPI bus services the generic driver model calls.
#pragma once

#include <vector>

#include "kernel/device.h"
#include "kernel/kernel.h"

namespace kernel {

// The devices of `bus` in the unit, in the order they were added.
std::vector<struct device*> bus_devices(Kernel& k, struct bus_type* bus);

// Unbinds every device bound to drv (remove, then managed resources) and forgets the driver.
// -ENODEV when drv is not a registered driver of the unit.
int spi_driver_unregister(Kernel& k, struct device_driver* drv);

} // namespace kernel
