// Bookkeeping of the IIO core shared by its source files: the per-device record behind
// iio_dev::impl and the per-unit registry of IIO devices. Not for use outside iio/.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "iio/attr.h"
#include "iio/claim.h"
#include "iio/iio.h"
#include "iio/view.h"
#include "kernel/mutex.h"

namespace kernel {
class Kernel;
}

namespace iio {

struct DmaQueueImpl;

// The device's one name index: file paths, the names network clients send and the channels' ids
// and names, each entry a 32-bit reference into the device's view under the 32-bit hash of its key.
// The keys themselves are not stored: the view holds their text once, and a look-up's `match`
// compares against it. Open addressing with linear probing over a power-of-two table kept at most
// three quarters full, built once; a look-up touches one eight-byte slot (or a few neighbours)
// and then the entry's own text.
class NameIndex {
public:
    static constexpr u32 kNone = ~0u; // never a reference

    // An empty table sized for `keys` entries.
    void reset(size_t keys);
    // Adds `ref` under `hash`; more entries than reset() was given are not taken.
    void add(u32 hash, u32 ref);
    // The reference under `hash` that `match(ref)` accepts, or kNone.
    template <class Match> u32 find(u32 hash, Match&& match) const {
        if (m_slots.empty())
            return kNone;
        for (size_t i = hash & m_mask;; i = (i + 1) & m_mask) {
            const Slot& slot = m_slots[i];
            if (slot.ref == kNone)
                return kNone;
            if (slot.hash == hash && match(slot.ref))
                return slot.ref;
        }
    }
    // The hash of a key: its text, and a seed saying what the text names.
    static u32 hash(std::string_view text, u32 seed);

private:
    struct Slot {
        u32 hash = 0;
        u32 ref = kNone;
    };
    std::vector<Slot> m_slots;
    size_t m_mask = 0;
    size_t m_free = 0; // entries the table still takes
};

// Who holds the device's buffer (see BufferClaim in iio/claim.h).
struct ClaimRecord {
    enum class State { Free, Held, Releasing };
    std::mutex m;
    std::condition_variable released; // a claim ended
    State state = State::Free;
    BufferUser user = BufferUser::Stream;
    std::function<bool()> gone; // the holder's, while it holds the buffer
    // The holder's waits end with -EINTR (BufferClaim::cancel); cleared at each new claim.
    std::atomic<bool> cancelled{false};
};

// Handlers holding off a stream's start (hold_buffer_start) and the starts waiting for them.
struct StartHolds {
    std::mutex m;
    std::condition_variable changed;
    // Threads holding, with how deep each holds (a handler may call another).
    std::vector<std::pair<std::thread::id, int>> holders;
    int starting = 0; // buffer enables under way
};

struct DeviceImpl {
    kernel::Kernel* kernel = nullptr; // the unit the device was allocated in
    // Serialises buffer enable / disable and changes of the buffer's settings.
    struct mutex mlock;
    void* priv_block = nullptr; // the private area's allocation
    bool registered = false;
    DmaQueueImpl* attached = nullptr; // the DMA buffer attached to the device, if any
    // Built once at registration and never changed afterwards, so pointers into attrs (held by
    // by_name and by clients) stay valid for the device's lifetime.
    std::vector<PublishedAttr> attrs;
    DeviceView view;
    NameIndex index;
    // The register the debug file reads: per device, not per reader, as in the kernel.
    std::atomic<unsigned> selected_reg{0};
    ClaimRecord claim;
    StartHolds holds;
};

// The device's lock, for the core's own files.
inline struct mutex& device_lock(const iio_dev* indio_dev) {
    return indio_dev->impl->mlock;
}

// Builds the view and its index from the published attributes (at registration); file_names[k] is
// the file of attrs[k], whose file_name then views the view's copy.
void build_view(iio_dev* indio_dev, const std::vector<std::string>& file_names);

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

// The reader side of the device's DMA buffer, for the claim handle (and the core's own tests).
// A view is the unread part of the oldest filled block, then the filled blocks after it, so that
// one send can gather them. Waits up to host_timeout_ns of host time (0: not at all): the number
// of views (at least 1), -EAGAIN on time-out, -EINTR once *cancelled is set (null: never),
// -EBADF when the buffer is not enabled (or gets disabled while waiting) or there is none.
// Blocks the channel completed with 0 bytes are resubmitted, never shown.
int buffer_peek_blocks(iio_dev* indio_dev, BlockView* views, size_t max_views, u64 host_timeout_ns,
                       const std::atomic<bool>* cancelled = nullptr);
// The first view only: 0 or buffer_peek_blocks's errors.
int buffer_peek(iio_dev* indio_dev, BlockView* view, u64 host_timeout_ns);
// Marks bytes as read, oldest first; past the end of the current block it goes on into the next
// filled ones. Every block read to its end goes back to the hardware through ops->submit, in
// groups once more than num_blocks / 16 of them wait (one by one on a queue of under 16 blocks),
// and always before a reader waits for data.
void buffer_consume(iio_dev* indio_dev, size_t bytes);
// Filled bytes waiting for the reader.
size_t buffer_data_available(const iio_dev* indio_dev);
// Wakes the device's waiting readers so that they look at their cancel flags.
void buffer_wake_readers(iio_dev* indio_dev);
// Waits for the handlers holding off a start, and keeps new ones off until start_done().
void start_begin(iio_dev* indio_dev);
void start_done(iio_dev* indio_dev);

} // namespace iio
