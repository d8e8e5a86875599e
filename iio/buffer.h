// IIO buffers: scan elements, scan mask, length, enable / disable with the setup hooks, and the
// DMA-engine buffer whose blocks the hardware fills and readers consume in order.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "iio/iio.h"
#include "kernel/dma.h"
#include "kernel/types.h"

struct iio_dma_buffer_queue;

namespace iio {
// The length a buffer has until one is set, in scans: a user of the buffer files can enable it at
// once, as network clients do with their default of 256 samples.
inline constexpr unsigned int kDefaultBufferLength = 256;
} // namespace iio

enum iio_block_state {
    IIO_BLOCK_STATE_DEQUEUED, // owned by nobody (fresh, or aborted)
    IIO_BLOCK_STATE_QUEUED,   // submitted to the hardware
    IIO_BLOCK_STATE_DONE,     // filled, waiting for a reader
    IIO_BLOCK_STATE_READING,  // held by a reader
};

struct iio_dma_buffer_block {
    void* vaddr = nullptr; // block memory
    size_t size = 0;       // capacity in bytes
    size_t bytes_used = 0; // set by the submitter before submission; by the hardware on completion
    enum iio_block_state state = IIO_BLOCK_STATE_DEQUEUED;
    struct iio_dma_buffer_queue* queue = nullptr;
    unsigned index = 0;
};

struct iio_dma_buffer_ops {
    int (*submit)(struct iio_dma_buffer_queue* queue, struct iio_dma_buffer_block* block);
    void (*abort)(struct iio_dma_buffer_queue* queue);
};

namespace iio {
struct DmaQueueImpl;
}

struct iio_dma_buffer_queue {
    struct device* dev = nullptr;
    const struct iio_dma_buffer_ops* ops = nullptr;
    void* driver_data = nullptr;
    unsigned num_blocks = 0; // the block count given at allocation
    size_t block_size = 0;
    iio::DmaQueueImpl* impl = nullptr;
};

struct iio_buffer {
    unsigned int length = iio::kDefaultBufferLength; // in scans; the "length" buffer attribute
    unsigned int watermark = 1;
    // Changed under the device's mlock; atomic because clients and the driver look at it from
    // other threads without taking the lock.
    std::atomic<bool> enabled{false};
    unsigned int bytes_per_datum = 0;             // size of one scan of the enabled channels (kernel layout)
    u64 scan_mask = 0;                            // bit = scan index
    struct iio_dma_buffer_queue* queue = nullptr; // the DMA queue, for DMA-engine buffers
};

// Allocates a DMA-engine buffer on the DMA channel `channel` of `dev` with num_blocks blocks of
// block_size bytes. Block memory is reserved at the first enable, not here. Freed at detach of dev
// unless iio_dmaengine_buffer_free ran first. ERR_PTR(-errno) on failure (-ENODEV: no such channel).
struct iio_buffer* devm_iio_dmaengine_buffer_alloc(struct device* dev, const char* channel,
                                                   const struct iio_dma_buffer_ops* ops, void* driver_data,
                                                   unsigned num_blocks, size_t block_size);
// Hands a block to the DMA channel, which may fill bytes_used bytes (set by the submitter, 1 to
// size); it comes back filled (bytes_used = what the channel wrote) to the readers. 0 or -errno:
// -EINVAL for a foreign block or a bad bytes_used, -EBUSY when it is queued already, -ESHUTDOWN
// when the buffer is not running, or the channel's error.
int iio_dmaengine_buffer_submit_block(struct iio_dma_buffer_queue* queue, struct iio_dma_buffer_block* block,
                                      enum dma_transfer_direction direction);
// Stops the channel and takes every queued block back.
void iio_dmaengine_buffer_abort(struct iio_dma_buffer_queue* queue);
// Releases the buffer's block memory and detaches it from its device. A running stream is
// stopped at the channel without the setup hooks or the driver's abort (at removal the hardware
// behind them may be gone). The record itself stays until detach; a second call does nothing.
void iio_dmaengine_buffer_free(struct iio_buffer* buffer);
inline void* iio_dma_buffer_driver_data(struct iio_dma_buffer_queue* queue) {
    return queue->driver_data;
}

namespace iio {

// Scan element layout of the enabled channels in the kernel's rules (each element aligned to its
// storage size; the scan padded to its largest element). Elements are the channels whose
// scan_index is the bit's number; bits without such a channel count for nothing.
unsigned scan_bytes(const struct iio_dev* indio_dev, u64 scan_mask);
// Byte offset of a scan index inside a scan of scan_mask, or -1 when that index is not enabled.
int scan_offset(const struct iio_dev* indio_dev, u64 scan_mask, int scan_index);

// Buffer control, under the device's mlock. Changes while enabled give -EBUSY.
// Setting the value it already has is no change and succeeds even while enabled; length 0 -EINVAL.
int buffer_set_length(struct iio_dev* indio_dev, unsigned length);
int buffer_set_scan_mask(struct iio_dev* indio_dev, u64 mask); // -EINVAL for bits of no scan channel
// One scan element on or off, the rest of the mask as it is (one step under the lock).
int buffer_set_scan_element(struct iio_dev* indio_dev, int scan_index, bool enabled);
// Blocks a reader waits for before it is woken: 1 to the length (-EINVAL otherwise).
int buffer_set_watermark(struct iio_dev* indio_dev, unsigned watermark);
// Enable: -EINVAL without a buffer, with an empty mask or length 0; -EBUSY when already enabled.
// Reserves block memory on the first enable (-ENOMEM), then preenable, submits every block through
// ops->submit (bytes_used preset to the block size), postenable; the hooks run with the device's
// unit current. A negative result of a hook or a submission undoes the enable: a preenable error
// is returned as is; after it the queue is aborted and postdisable runs before the error returns.
int buffer_enable(struct iio_dev* indio_dev);
// Disable: readers are woken with -EBADF, then predisable, abort the queue (ops->abort, then the
// channel is stopped in any case), drop unread data, postdisable. Always ends disabled; returns the
// first hook error, 0 when the buffer was not enabled. The device's unregistration does the same.
int buffer_disable(struct iio_dev* indio_dev);

} // namespace iio
