// The unit's DMA channels, registered by the board and looked up by device and channel name.
#include "kernel/dma.h"

#include "kernel/device.h"
#include "kernel/state.h"

void dma_add_channel(const std::string& dev_name, const std::string& name, kernel::DmaChannel* channel) {
    kernel::Kernel::State& st = kernel::current().state();
    std::lock_guard<std::mutex> lock(st.dma_mutex);
    if (channel)
        st.dma_channels[{dev_name, name}] = channel;
    else
        st.dma_channels.erase({dev_name, name});
}

kernel::DmaChannel* dma_find_channel(struct device* dev, const char* name) {
    if (!dev || !name)
        return nullptr;
    kernel::Kernel::State& st = kernel::device_kernel(dev).state();
    std::lock_guard<std::mutex> lock(st.dma_mutex);
    auto it = st.dma_channels.find({dev_name(dev), name});
    return it == st.dma_channels.end() ? nullptr : it->second;
}
