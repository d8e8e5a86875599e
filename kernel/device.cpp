// Device names, managed resources, bus look-ups and driver unregistration.
#include "kernel/device.h"

#include <cstdlib>

#include "kernel/errno.h"
#include "kernel/spi_internal.h"
#include "kernel/state.h"

// Implements device naming, managed resources and bus searches. Allocations and actions append a
// release callback to the device's devres list, and devres_release_all empties that list from the
// back, so later resources may depend on earlier ones. Bus searches and driver unregistration work
// on the current unit.
const char* dev_name(const struct device* dev) {
    return dev ? dev->init_name.c_str() : "";
}

const char* dev_driver_string(const struct device* dev) {
    if (!dev)
        return "";
    if (dev->driver && dev->driver->name)
        return dev->driver->name;
    if (dev->bus && dev->bus->name)
        return dev->bus->name;
    return "";
}

namespace {

void* devm_alloc(struct device* dev, size_t size, bool zero, const char* what) {
    if (!dev)
        return nullptr;
    // A zero size still allocates one byte, so null from here means failure and not an empty
    // request.
    void* p = zero ? std::calloc(1, size ? size : 1) : std::malloc(size ? size : 1);
    if (!p)
        return nullptr;
    dev->devres.push_back({[p] { std::free(p); }, what});
    return p;
}

} // namespace

void* devm_kzalloc(struct device* dev, size_t size, unsigned int) {
    return devm_alloc(dev, size, true, "devm_kzalloc");
}
void* devm_kmalloc(struct device* dev, size_t size, unsigned int) {
    return devm_alloc(dev, size, false, "devm_kmalloc");
}

int devm_add_action(struct device* dev, void (*action)(void*), void* data) {
    if (!dev || !action)
        return -EINVAL;
    dev->devres.push_back({[action, data] { action(data); }, "devm_add_action"});
    return 0;
}

int devm_add_action_or_reset(struct device* dev, void (*action)(void*), void* data) {
    const int ret = devm_add_action(dev, action, data);
    // Registration fails only for a null dev or action; running the action at once means the
    // caller need not undo its own step.
    if (ret < 0 && action)
        action(data);
    return ret;
}

void devres_release_all(struct device* dev) {
    if (!dev)
        return;
    // Newest first; a release that adds a resource of its own has it released in turn.
    while (!dev->devres.empty()) {
        // The entry is moved out and popped before it runs, because a release that appends to
        // devres may reallocate the vector.
        devres_entry entry = std::move(dev->devres.back());
        dev->devres.pop_back();
        if (entry.release)
            entry.release();
    }
}

struct device* bus_find_device(struct bus_type* bus, struct device* start, const void* data,
                               int (*match)(struct device* dev, const void* data)) {
    if (!bus || !match)
        return nullptr;
    std::vector<struct device*> devices = kernel::bus_devices(kernel::current(), bus);
    auto it = devices.begin();
    // With devices A, B, C and start B, only C is tested; a start not on the bus leaves nothing to
    // test and gives null.
    if (start) {
        while (it != devices.end() && *it != start)
            ++it;
        if (it != devices.end())
            ++it;
    }
    for (; it != devices.end(); ++it)
        if (match(*it, data))
            return *it;
    return nullptr;
}

int driver_unregister(struct device_driver* drv) {
    if (!drv)
        return -EINVAL;
    return kernel::spi_driver_unregister(kernel::current(), drv);
}
