// Bookkeeping of the IIO core shared by its source files: the per-device record behind
// iio_dev::impl and the per-unit registry of IIO devices. Not for use outside iio/.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "iio/attr.h"
#include "iio/iio.h"

namespace kernel {
class Kernel;
}

namespace iio {

struct DmaQueueImpl;

// File name -> published attribute, open addressing with linear probing over a power-of-two
// table kept at most half full. The names are copied into one contiguous arena so that a look-up
// touches two small arrays rather than every attribute record and its string.
class FileIndex {
public:
    void build(const std::vector<PublishedAttr>& attrs);
    const PublishedAttr* find(std::string_view name) const;

private:
    struct Slot {
        u64 hash = 0;
        u32 offset = 0; // of the name in m_arena
        u16 length = 0;
        u16 index = 0; // attribute index + 1; 0 = empty slot
    };
    static u64 hash(std::string_view name);
    std::vector<Slot> m_slots;
    std::string m_arena;
    const PublishedAttr* m_attrs = nullptr;
    size_t m_mask = 0;
};

struct DeviceImpl {
    kernel::Kernel* kernel = nullptr; // the unit the device was allocated in
    void* priv_block = nullptr;       // the private area's allocation
    bool registered = false;
    DmaQueueImpl* attached = nullptr; // the DMA buffer attached to the device, if any
    // Built once at registration and never changed afterwards, so pointers into attrs (held by
    // by_name and by clients) stay valid for the device's lifetime.
    std::vector<PublishedAttr> attrs;
    FileIndex by_name;
};

// One per unit (a kernel extension): device numbers in use and the registered devices.
struct Registry {
    std::mutex m;
    std::vector<bool> ids_in_use;     // index = N of "iio:deviceN"
    std::vector<iio_dev*> registered; // in registration order
};

Registry& registry_of(kernel::Kernel& k);

// The unit's kernel of an IIO device (the one it was allocated in).
kernel::Kernel& device_kernel(const iio_dev* indio_dev);

// Disables the device's buffer if it runs, with the setup hooks (used when the device goes away).
void buffer_disable_on_unregister(iio_dev* indio_dev);
// Drops the buffer's link back to a device that is being freed.
void buffer_forget_device(iio_dev* indio_dev);

} // namespace iio
