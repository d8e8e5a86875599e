// DMA engine channels: the seam between the IIO DMA buffer and the hardware that fills its blocks.
#pragma once

#include <cstddef>
#include <string>

#include "kernel/types.h"

enum dma_transfer_direction { DMA_MEM_TO_DEV = 1, DMA_DEV_TO_MEM = 2 };

namespace kernel {

// A memory block handed to the channel to fill.
struct DmaTransfer {
    u8* data;
    std::size_t size; // bytes the channel may write
    void* cookie;     // owner's block, given back on completion
};

// Told when a transfer is done. Called from the channel's own context.
class DmaCompletion {
public:
    virtual ~DmaCompletion() = default;
    virtual void dma_complete(void* cookie, std::size_t bytes) = 0;
};

// What the hardware side implements (the FPGA stream engine in the simulation).
class DmaChannel {
public:
    virtual ~DmaChannel() = default;
    // Queues a transfer; the channel fills transfers in submission order. 0 or -errno.
    virtual int submit(const DmaTransfer& transfer, DmaCompletion* completion) = 0;
    // Drops every queued transfer without completing it; returns once the channel no longer
    // touches any of their memory.
    virtual void terminate_all() = 0;
};

} // namespace kernel

struct device;

// Board side: the channel named `name` ("rx") of the device named dev_name in the current unit.
void dma_add_channel(const std::string& dev_name, const std::string& name, kernel::DmaChannel* channel);
// Driver side (used by the IIO DMA buffer): null when the device has no such channel.
kernel::DmaChannel* dma_find_channel(struct device* dev, const char* name);
