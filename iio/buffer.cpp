// IIO buffers: scan layout, length and scan mask, enable / disable with the setup hooks, and the
// DMA-engine buffer: a fixed set of blocks cycling between the hardware (queued), the done list
// (filled, oldest first) and the single reader, who hands each block back once it has read it.
#include <sys/mman.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <new>
#include <vector>

#include "iio/buffer.h"
#include "iio/core_internal.h"
#include "iio/iio.h"
#include "kernel/device.h"
#include "kernel/dma.h"
#include "kernel/errno.h"
#include "kernel/kernel.h"

namespace iio {

// The DMA-engine buffer behind iio_buffer::queue->impl. Lock order: the device's mlock, then
// submit_m, then m; the channel is never called with m held, because it may complete a transfer
// from inside submit().
struct DmaQueueImpl final : kernel::DmaCompletion {
    iio_buffer buffer;
    iio_dma_buffer_queue queue;
    kernel::DmaChannel* chan = nullptr;
    kernel::Kernel* kernel = nullptr;
    iio_dev* indio_dev = nullptr; // the device the buffer is attached to, if any
    bool released = false;        // block memory given back; the buffer is unusable

    // Serialises handing blocks to the channel with stopping the stream, so that no block
    // reaches the channel after the stream was stopped.
    std::mutex submit_m;
    // Guards everything below; cv tells readers about filled blocks and stops, and the release
    // about readers leaving.
    std::mutex m;
    std::condition_variable cv;
    bool active = false; // blocks may be queued and read
    void* mem = nullptr; // num_blocks * block_size bytes, reserved at the first enable
    size_t mem_size = 0;
    std::vector<iio_dma_buffer_block> blocks;
    std::deque<iio_dma_buffer_block*> done; // filled, oldest first; the front one is being read
    // Blocks read to their end, not yet handed back: a long queue returns them in groups, so
    // that a reader of small buffers does not wake the hardware side once per block.
    std::vector<iio_dma_buffer_block*> returned;
    size_t read_offset = 0; // bytes of done.front() already consumed
    size_t available = 0;   // unread bytes of the done list
    int waiting_readers = 0;

    void dma_complete(void* cookie, std::size_t bytes) override;

    bool owns(const iio_dma_buffer_block* block) const {
        return !blocks.empty() && block >= blocks.data() && block < blocks.data() + blocks.size();
    }
    int reserve();
    void deactivate();
    enum class AbortBy { DriverThenChannel, ChannelOnly };
    void abort_and_drop(AbortBy by);
    void resubmit(iio_dma_buffer_block* block);
    // Hands back the blocks in `returned` (taken out under m; called without it).
    void resubmit_returned(std::unique_lock<std::mutex>& lock);
    size_t return_group() const { return queue.num_blocks / 16; }
    void give_back_pages();
    void release();
};

namespace {

DmaQueueImpl* queue_impl(const iio_buffer* buffer) {
    if (!buffer || !buffer->queue)
        return nullptr;
    return buffer->queue->impl;
}

// The reader side's queue. The buffer pointer is read under mlock because a release at removal
// clears it from another thread; the queue record itself lives until detach.
DmaQueueImpl* reader_queue(iio_dev* indio_dev) {
    mutex_guard guard(device_lock(indio_dev));
    return queue_impl(indio_dev->buffer);
}

const iio_chan_spec* scan_channel(const iio_dev* indio_dev, int scan_index) {
    for (int i = 0; i < indio_dev->num_channels; ++i)
        if (indio_dev->channels[i].scan_index == scan_index)
            return &indio_dev->channels[i];
    return nullptr;
}

size_t align_up(size_t value, size_t alignment) {
    return alignment ? (value + alignment - 1) / alignment * alignment : value;
}

// Walks the enabled scan elements in scan-index order, placing each at the next offset aligned
// to its storage size. Returns the padded scan size; *offset_of receives the offset of `wanted`.
unsigned scan_layout(const iio_dev* indio_dev, u64 scan_mask, int wanted, int* offset_of) {
    size_t bytes = 0;
    size_t largest = 0;
    for (int bit = 0; bit < 64; ++bit) {
        if (!(scan_mask & (1ull << bit)))
            continue;
        const iio_chan_spec* chan = scan_channel(indio_dev, bit);
        if (!chan)
            continue;
        size_t storage = chan->scan_type.storagebits / 8;
        size_t length = storage * (chan->scan_type.repeat > 1 ? chan->scan_type.repeat : 1);
        bytes = align_up(bytes, storage);
        if (bit == wanted && offset_of)
            *offset_of = static_cast<int>(bytes);
        bytes += length;
        largest = std::max(largest, storage);
    }
    return static_cast<unsigned>(align_up(bytes, largest));
}

u64 valid_scan_bits(const iio_dev* indio_dev) {
    u64 bits = 0;
    for (int i = 0; i < indio_dev->num_channels; ++i) {
        int index = indio_dev->channels[i].scan_index;
        if (index >= 0 && index < 64)
            bits |= 1ull << index;
    }
    return bits;
}

void release_buffer_at_detach(void* data) {
    auto* q = static_cast<DmaQueueImpl*>(data);
    iio_dmaengine_buffer_free(&q->buffer);
    delete q;
}

// Stops the stream of an enabled buffer: readers are told at once, then the hooks and the
// queue run in the kernel's order. Returns the first hook error. Caller holds mlock.
int disable_locked(iio_dev* indio_dev, iio_buffer* buffer) {
    DmaQueueImpl* q = queue_impl(buffer);
    const iio_buffer_setup_ops* ops = indio_dev->setup_ops;
    if (q)
        q->deactivate();
    int ret = 0;
    if (ops && ops->predisable)
        ret = ops->predisable(indio_dev);
    if (q) {
        q->abort_and_drop(DmaQueueImpl::AbortBy::DriverThenChannel);
        q->give_back_pages();
    }
    buffer->enabled = false;
    if (ops && ops->postdisable) {
        int post = ops->postdisable(indio_dev);
        if (ret == 0 && post < 0)
            ret = post;
    }
    return ret < 0 ? ret : 0;
}

} // namespace

int DmaQueueImpl::reserve() {
    if (mem)
        return 0;
    size_t total = static_cast<size_t>(queue.num_blocks) * queue.block_size;
    // Anonymous memory: pages the hardware never fills cost nothing.
    void* p =
        mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED)
        return -ENOMEM;
    std::vector<iio_dma_buffer_block> fresh(queue.num_blocks);
    for (unsigned i = 0; i < queue.num_blocks; ++i) {
        fresh[i].vaddr = static_cast<u8*>(p) + static_cast<size_t>(i) * queue.block_size;
        fresh[i].size = queue.block_size;
        fresh[i].queue = &queue;
        fresh[i].index = i;
    }
    std::lock_guard<std::mutex> guard(m);
    mem = p;
    mem_size = total;
    blocks = std::move(fresh);
    return 0;
}

void DmaQueueImpl::deactivate() {
    std::lock_guard<std::mutex> submit_guard(submit_m);
    std::lock_guard<std::mutex> guard(m);
    active = false;
    cv.notify_all();
}

void DmaQueueImpl::abort_and_drop(AbortBy by) {
    // A driver's own abort runs first; the channel is always stopped afterwards, because the
    // block memory must be out of the hardware's hands before it is reused or released.
    if (by == AbortBy::DriverThenChannel && queue.ops->abort &&
        queue.ops->abort != iio_dmaengine_buffer_abort)
        queue.ops->abort(&queue);
    iio_dmaengine_buffer_abort(&queue);
    std::lock_guard<std::mutex> guard(m);
    for (iio_dma_buffer_block& block : blocks)
        block.state = IIO_BLOCK_STATE_DEQUEUED;
    done.clear();
    returned.clear();
    read_offset = 0;
    available = 0;
}

void DmaQueueImpl::resubmit(iio_dma_buffer_block* block) {
    std::lock_guard<std::mutex> submit_guard(submit_m);
    {
        std::lock_guard<std::mutex> guard(m);
        if (!active)
            return;
    }
    kernel::Scope scope(*kernel);
    // A block the driver refuses stays out of the cycle until the next enable submits it again.
    queue.ops->submit(&queue, block);
}

void DmaQueueImpl::resubmit_returned(std::unique_lock<std::mutex>& lock) {
    std::vector<iio_dma_buffer_block*> group;
    group.swap(returned);
    lock.unlock();
    for (iio_dma_buffer_block* block : group)
        resubmit(block);
    lock.lock();
    // The vector's storage is kept for the next group.
    if (returned.empty()) {
        group.clear();
        returned.swap(group);
    }
}

void DmaQueueImpl::give_back_pages() {
    // The blocks are out of the hardware's hands and their data dropped: their pages go back to
    // the host, and the next stream finds them again as zero pages. The reservation, and with it
    // the buffer's sizes, stays.
    std::lock_guard<std::mutex> guard(m);
    if (mem)
        madvise(mem, mem_size, MADV_DONTNEED);
}

void DmaQueueImpl::dma_complete(void* cookie, std::size_t bytes) {
    auto* block = static_cast<iio_dma_buffer_block*>(cookie);
    std::lock_guard<std::mutex> guard(m);
    // Completions of aborted blocks, or of memory that is not ours, are dropped.
    if (!owns(block) || block->state != IIO_BLOCK_STATE_QUEUED)
        return;
    // The channel may not report more than the block holds; a reader never goes past it.
    block->bytes_used = std::min(bytes, block->size);
    block->state = IIO_BLOCK_STATE_DONE;
    done.push_back(block);
    available += block->bytes_used;
    cv.notify_all();
}

void DmaQueueImpl::release() {
    if (released)
        return;
    released = true;
    deactivate();
    // The driver's abort is not called here: at removal its hardware may already be gone.
    if (mem)
        abort_and_drop(AbortBy::ChannelOnly);
    buffer.enabled = false;
    {
        // Readers woken by deactivate() leave peek before the memory goes.
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [this] { return waiting_readers == 0; });
        blocks.clear();
    }
    if (mem)
        munmap(mem, mem_size);
    mem = nullptr;
    mem_size = 0;
}

unsigned scan_bytes(const struct iio_dev* indio_dev, u64 scan_mask) {
    return scan_layout(indio_dev, scan_mask, -1, nullptr);
}

int scan_offset(const struct iio_dev* indio_dev, u64 scan_mask, int scan_index) {
    if (scan_index < 0 || scan_index >= 64 || !(scan_mask & (1ull << scan_index)) ||
        !scan_channel(indio_dev, scan_index))
        return -1;
    int offset = -1;
    scan_layout(indio_dev, scan_mask, scan_index, &offset);
    return offset;
}

int buffer_set_length(struct iio_dev* indio_dev, unsigned length) {
    mutex_guard guard(device_lock(indio_dev));
    iio_buffer* buffer = indio_dev->buffer;
    if (!buffer)
        return -EINVAL;
    if (length == buffer->length)
        return 0;
    if (buffer->enabled)
        return -EBUSY;
    if (length == 0)
        return -EINVAL;
    buffer->length = length;
    buffer->watermark = std::min(buffer->watermark, length);
    return 0;
}

namespace {

// The mask as `change` makes it of the present one, in one step under the device's lock.
template <typename Change> int change_scan_mask(struct iio_dev* indio_dev, Change change) {
    mutex_guard guard(device_lock(indio_dev));
    iio_buffer* buffer = indio_dev->buffer;
    if (!buffer)
        return -EINVAL;
    const u64 mask = change(buffer->scan_mask);
    if (mask == buffer->scan_mask)
        return 0;
    if (buffer->enabled)
        return -EBUSY;
    if (mask & ~valid_scan_bits(indio_dev))
        return -EINVAL;
    buffer->scan_mask = mask;
    buffer->bytes_per_datum = scan_bytes(indio_dev, mask);
    return 0;
}

} // namespace

int buffer_set_scan_mask(struct iio_dev* indio_dev, u64 mask) {
    return change_scan_mask(indio_dev, [mask](u64) { return mask; });
}

int buffer_set_scan_element(struct iio_dev* indio_dev, int scan_index, bool enabled) {
    if (scan_index < 0 || scan_index >= 64)
        return -EINVAL;
    const u64 bit = 1ull << scan_index;
    return change_scan_mask(indio_dev,
                            [bit, enabled](u64 mask) { return enabled ? mask | bit : mask & ~bit; });
}

int buffer_set_watermark(struct iio_dev* indio_dev, unsigned watermark) {
    mutex_guard guard(device_lock(indio_dev));
    iio_buffer* buffer = indio_dev->buffer;
    if (!buffer)
        return -EINVAL;
    if (buffer->enabled)
        return -EBUSY;
    if (watermark == 0 || watermark > buffer->length)
        return -EINVAL;
    buffer->watermark = watermark;
    return 0;
}

BufferState buffer_state(const iio_dev* indio_dev) {
    mutex_guard guard(device_lock(indio_dev));
    const iio_buffer* buffer = indio_dev->buffer;
    if (!buffer)
        return {};
    return {
        true, buffer->enabled, buffer->length, buffer->watermark, buffer->scan_mask, buffer->bytes_per_datum};
}

namespace {

int enable_locked(iio_dev* indio_dev);

} // namespace

int buffer_enable(struct iio_dev* indio_dev) {
    // The handlers holding off a start finish their check and action first; the device's lock
    // is not held meanwhile, so that its readers go on.
    start_begin(indio_dev);
    int ret;
    {
        mutex_guard guard(device_lock(indio_dev));
        ret = enable_locked(indio_dev);
    }
    start_done(indio_dev);
    return ret;
}

namespace {

int enable_locked(iio_dev* indio_dev) {
    iio_buffer* buffer = indio_dev->buffer;
    if (!buffer)
        return -EINVAL;
    if (buffer->enabled)
        return -EBUSY;
    if (buffer->scan_mask == 0 || buffer->length == 0)
        return -EINVAL;
    DmaQueueImpl* q = queue_impl(buffer);
    if (q) {
        int ret = q->reserve();
        if (ret < 0)
            return ret;
    }
    buffer->bytes_per_datum = scan_bytes(indio_dev, buffer->scan_mask);

    kernel::Scope scope(device_kernel(indio_dev));
    const iio_buffer_setup_ops* ops = indio_dev->setup_ops;
    if (ops && ops->preenable) {
        int ret = ops->preenable(indio_dev);
        if (ret < 0)
            return ret;
    }

    int ret = 0;
    if (q) {
        {
            std::lock_guard<std::mutex> lock(q->m);
            q->active = true;
        }
        for (iio_dma_buffer_block& block : q->blocks) {
            block.bytes_used = block.size;
            ret = q->queue.ops->submit(&q->queue, &block);
            if (ret < 0)
                break;
        }
    }
    // The hooks see the buffer as enabled, as they do in the kernel.
    buffer->enabled = true;
    if (ret == 0 && ops && ops->postenable)
        ret = ops->postenable(indio_dev);
    if (ret >= 0)
        return 0;

    // Undo: stop the queue, then postdisable, as a failed enable does in the kernel.
    if (q) {
        q->deactivate();
        q->abort_and_drop(DmaQueueImpl::AbortBy::DriverThenChannel);
        q->give_back_pages();
    }
    buffer->enabled = false;
    if (ops && ops->postdisable)
        ops->postdisable(indio_dev);
    return ret;
}

} // namespace

int buffer_disable(struct iio_dev* indio_dev) {
    mutex_guard guard(device_lock(indio_dev));
    iio_buffer* buffer = indio_dev->buffer;
    if (!buffer)
        return -EINVAL;
    if (!buffer->enabled)
        return 0;
    kernel::Scope scope(device_kernel(indio_dev));
    return disable_locked(indio_dev, buffer);
}

void buffer_disable_on_unregister(iio_dev* indio_dev) {
    buffer_disable(indio_dev);
}

void buffer_forget_device(iio_dev* indio_dev) {
    // Through the device's own record: the driver may have cleared indio_dev->buffer itself.
    DmaQueueImpl* q = indio_dev->impl->attached;
    if (q && q->indio_dev == indio_dev)
        q->indio_dev = nullptr;
    indio_dev->impl->attached = nullptr;
}

int buffer_peek_blocks(iio_dev* indio_dev, BlockView* views, size_t max_views, u64 host_timeout_ns,
                       const std::atomic<bool>* cancelled) {
    DmaQueueImpl* q = reader_queue(indio_dev);
    if (!q || !views || max_views == 0)
        return -EBADF;
    std::unique_lock<std::mutex> lock(q->m);
    // A huge timeout is bounded to avoid overflow.
    std::chrono::steady_clock::time_point deadline{};
    if (host_timeout_ns)
        deadline = std::chrono::steady_clock::now() +
                   std::chrono::nanoseconds(std::min<u64>(host_timeout_ns, 1'000'000'000'000'000'000ull));
    ++q->waiting_readers;
    int ret;
    for (;;) {
        if (cancelled && cancelled->load()) {
            ret = -EINTR;
            break;
        }
        if (!q->active) {
            ret = -EBADF;
            break;
        }
        if (!q->done.empty()) {
            iio_dma_buffer_block* block = q->done.front();
            if (q->read_offset >= block->bytes_used) {
                // An empty completion: straight back to the hardware.
                q->done.pop_front();
                q->read_offset = 0;
                block->state = IIO_BLOCK_STATE_DEQUEUED;
                lock.unlock();
                q->resubmit(block);
                lock.lock();
                continue;
            }
            block->state = IIO_BLOCK_STATE_READING;
            views[0].data = static_cast<const u8*>(block->vaddr) + q->read_offset;
            views[0].bytes = block->bytes_used - q->read_offset;
            ret = 1;
            for (auto it = q->done.begin() + 1; it != q->done.end() && static_cast<size_t>(ret) < max_views;
                 ++it) {
                if ((*it)->bytes_used == 0)
                    continue; // consume() hands it back on its way past
                (*it)->state = IIO_BLOCK_STATE_READING;
                views[ret].data = static_cast<const u8*>((*it)->vaddr);
                views[ret].bytes = (*it)->bytes_used;
                ++ret;
            }
            break;
        }
        if (!q->returned.empty()) {
            // Nothing to read: the hardware gets every block back before the reader waits.
            q->resubmit_returned(lock);
            continue;
        }
        if (!host_timeout_ns || std::chrono::steady_clock::now() >= deadline) {
            ret = -EAGAIN;
            break;
        }
        q->cv.wait_until(lock, deadline);
    }
    if (--q->waiting_readers == 0)
        q->cv.notify_all();
    return ret;
}

int buffer_peek(iio_dev* indio_dev, BlockView* view, u64 host_timeout_ns) {
    int ret = buffer_peek_blocks(indio_dev, view, 1, host_timeout_ns);
    return ret < 0 ? ret : 0;
}

void buffer_consume(iio_dev* indio_dev, size_t bytes) {
    DmaQueueImpl* q = reader_queue(indio_dev);
    if (!q)
        return;
    std::unique_lock<std::mutex> lock(q->m);
    while (!q->done.empty()) {
        iio_dma_buffer_block* block = q->done.front();
        size_t take = std::min(bytes, block->bytes_used - q->read_offset);
        q->read_offset += take;
        q->available -= take;
        bytes -= take;
        if (q->read_offset < block->bytes_used)
            break;
        q->done.pop_front();
        q->read_offset = 0;
        block->state = IIO_BLOCK_STATE_DEQUEUED;
        q->returned.push_back(block);
        if (bytes == 0)
            break;
    }
    if (q->returned.size() > q->return_group())
        q->resubmit_returned(lock);
}

size_t buffer_data_available(const iio_dev* indio_dev) {
    DmaQueueImpl* q = reader_queue(const_cast<iio_dev*>(indio_dev));
    if (!q)
        return 0;
    std::lock_guard<std::mutex> lock(q->m);
    return q->active ? q->available : 0;
}

void buffer_wake_readers(iio_dev* indio_dev) {
    DmaQueueImpl* q = reader_queue(indio_dev);
    if (!q)
        return;
    std::lock_guard<std::mutex> lock(q->m);
    q->cv.notify_all();
}

} // namespace iio

int iio_device_attach_buffer(struct iio_dev* indio_dev, struct iio_buffer* buffer) {
    if (!indio_dev || IS_ERR_OR_NULL(buffer))
        return -EINVAL;
    mutex_guard guard(iio::device_lock(indio_dev));
    if (indio_dev->buffer && indio_dev->buffer != buffer)
        return -EBUSY;
    iio::DmaQueueImpl* q = iio::queue_impl(buffer);
    if (q) {
        if (q->released)
            return -EINVAL;
        if (q->indio_dev && q->indio_dev != indio_dev)
            return -EBUSY; // one buffer serves one device
        q->indio_dev = indio_dev;
        if (indio_dev->impl)
            indio_dev->impl->attached = q;
    }
    indio_dev->buffer = buffer;
    return 0;
}

struct iio_buffer* devm_iio_dmaengine_buffer_alloc(struct device* dev, const char* channel,
                                                   const struct iio_dma_buffer_ops* ops, void* driver_data,
                                                   unsigned num_blocks, size_t block_size) {
    if (!dev || !channel || !ops || !ops->submit || num_blocks == 0 || block_size == 0 ||
        block_size > SIZE_MAX / num_blocks)
        return static_cast<iio_buffer*>(ERR_PTR(-EINVAL));
    kernel::DmaChannel* chan = dma_find_channel(dev, channel);
    if (!chan)
        return static_cast<iio_buffer*>(ERR_PTR(-ENODEV));
    kernel::Kernel* k = dev->kernel ? dev->kernel : kernel::current_or_null();
    if (!k)
        return static_cast<iio_buffer*>(ERR_PTR(-ENODEV));

    auto* q = new (std::nothrow) iio::DmaQueueImpl;
    if (!q)
        return static_cast<iio_buffer*>(ERR_PTR(-ENOMEM));
    q->chan = chan;
    q->kernel = k;
    q->queue.dev = dev;
    q->queue.ops = ops;
    q->queue.driver_data = driver_data;
    q->queue.num_blocks = num_blocks;
    q->queue.block_size = block_size;
    q->queue.impl = q;
    q->buffer.queue = &q->queue;
    int ret = devm_add_action_or_reset(dev, iio::release_buffer_at_detach, q);
    if (ret < 0)
        return static_cast<iio_buffer*>(ERR_PTR(ret));
    return &q->buffer;
}

int iio_dmaengine_buffer_submit_block(struct iio_dma_buffer_queue* queue, struct iio_dma_buffer_block* block,
                                      enum dma_transfer_direction /*direction*/) {
    iio::DmaQueueImpl* q = queue ? queue->impl : nullptr;
    if (!q || !block || block->queue != queue)
        return -EINVAL;
    if (block->bytes_used == 0 || block->bytes_used > block->size)
        return -EINVAL;
    {
        std::lock_guard<std::mutex> lock(q->m);
        if (!q->owns(block))
            return -EINVAL;
        if (!q->active)
            return -ESHUTDOWN;
        if (block->state == IIO_BLOCK_STATE_QUEUED)
            return -EBUSY;
        block->state = IIO_BLOCK_STATE_QUEUED;
    }
    kernel::DmaTransfer transfer{static_cast<u8*>(block->vaddr), block->bytes_used, block};
    int ret = q->chan->submit(transfer, q);
    if (ret < 0) {
        std::lock_guard<std::mutex> lock(q->m);
        if (block->state == IIO_BLOCK_STATE_QUEUED)
            block->state = IIO_BLOCK_STATE_DEQUEUED;
    }
    return ret;
}

void iio_dmaengine_buffer_abort(struct iio_dma_buffer_queue* queue) {
    iio::DmaQueueImpl* q = queue ? queue->impl : nullptr;
    if (!q)
        return;
    q->chan->terminate_all();
    std::lock_guard<std::mutex> lock(q->m);
    for (iio_dma_buffer_block& block : q->blocks)
        if (block.state == IIO_BLOCK_STATE_QUEUED)
            block.state = IIO_BLOCK_STATE_DEQUEUED;
}

void iio_dmaengine_buffer_free(struct iio_buffer* buffer) {
    iio::DmaQueueImpl* q = iio::queue_impl(IS_ERR_OR_NULL(buffer) ? nullptr : buffer);
    if (!q || q->released)
        return;
    // The stream stops without the setup hooks: the device is going away and the hardware
    // behind the hooks may already be gone. The shell stays until detach, detached from the device.
    iio_dev* indio_dev = q->indio_dev;
    if (!indio_dev) {
        q->release();
        return;
    }
    mutex_guard guard(iio::device_lock(indio_dev));
    if (indio_dev->buffer == buffer)
        indio_dev->buffer = nullptr;
    if (indio_dev->impl && indio_dev->impl->attached == q)
        indio_dev->impl->attached = nullptr;
    q->indio_dev = nullptr;
    q->release();
}
