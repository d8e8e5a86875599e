// Devices, drivers, buses and managed resources (devm_*).
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "kernel/types.h"

namespace kernel {
class Kernel;
}

struct device_node;
struct device;

struct module {
    const char* name;
};
// Each driver defines its own module record; THIS_MODULE points at it.
extern struct module __this_module;
#define THIS_MODULE (&__this_module)

struct bus_type;

struct device_driver {
    const char* name;
    struct bus_type* bus;
    struct module* owner;
};

// A managed resource: released when the driver detaches from the device, newest first.
struct devres_entry {
    std::function<void()> release;
    const char* what;
};

struct device {
    std::string init_name; // e.g. "spi1.0", "iio:device0"
    struct device* parent = nullptr;
    struct device_node* of_node = nullptr;
    struct bus_type* bus = nullptr;
    const struct device_driver* driver = nullptr; // bound driver, null while unbound
    void* driver_data = nullptr;
    kernel::Kernel* kernel = nullptr; // the unit this device belongs to
    std::vector<devres_entry> devres; // in acquisition order
};

const char* dev_name(const struct device* dev);
const char* dev_driver_string(const struct device* dev);
inline void* dev_get_drvdata(const struct device* dev) {
    return dev->driver_data;
}
inline void dev_set_drvdata(struct device* dev, void* data) {
    dev->driver_data = data;
}

// Managed allocation, zero-filled; freed at detach.
void* devm_kzalloc(struct device* dev, size_t size, unsigned int gfp);
void* devm_kmalloc(struct device* dev, size_t size, unsigned int gfp);
// Runs action(data) at detach. Returns 0.
int devm_add_action(struct device* dev, void (*action)(void*), void* data);
int devm_add_action_or_reset(struct device* dev, void (*action)(void*), void* data);
// Releases every managed resource of dev, newest first (the driver core calls this at detach
// and after a failed probe).
void devres_release_all(struct device* dev);

struct bus_type {
    const char* name;
};

// Walks the bus's devices from `start` (exclusive; null = first), returning the first for which
// match(dev, data) is non-zero, or null.
struct device* bus_find_device(struct bus_type* bus, struct device* start, const void* data,
                               int (*match)(struct device* dev, const void* data));
// Unbinds every device of the driver (remove, then its managed resources) and forgets the driver.
// -ENODEV when the driver is not registered in the current unit.
int driver_unregister(struct device_driver* drv);
