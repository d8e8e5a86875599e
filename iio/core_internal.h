// Bookkeeping of the IIO core shared by its source files: the per-device record behind
// iio_dev::impl and the per-unit registry of IIO devices. Not for use outside iio/.
#pragma once

#include <mutex>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "iio/attr.h"
#include "iio/iio.h"

namespace kernel { class Kernel; }

namespace iio {

struct DeviceImpl {
    kernel::Kernel* kernel = nullptr; // the unit the device was allocated in
    void* priv_block = nullptr;       // the private area's allocation
    bool registered = false;
    // Built once at registration and never changed afterwards, so the keys of by_name (views of
    // the stored file names) and pointers into attrs stay valid for the device's lifetime.
    std::vector<PublishedAttr> attrs;
    std::unordered_map<std::string_view, const PublishedAttr*> by_name;
};

// One per unit (a kernel extension): device numbers in use and the registered devices.
struct Registry {
    std::mutex m;
    std::vector<bool> ids_in_use;      // index = N of "iio:deviceN"
    std::vector<iio_dev*> registered;  // in registration order
};

Registry& registry_of(kernel::Kernel& k);

// The unit's kernel of an IIO device (the one it was allocated in).
kernel::Kernel& device_kernel(const iio_dev* indio_dev);

// Disables the device's buffer if it runs, with the setup hooks (used when the device goes away).
void buffer_disable_on_unregister(iio_dev* indio_dev);
// Drops the buffer's link back to a device that is being freed.
void buffer_forget_device(iio_dev* indio_dev);

} // namespace iio
