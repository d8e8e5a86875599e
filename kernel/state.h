// Private to the kernel stand-in: the per-unit state of its services (buses, tables, mappings,
// threads, the unit root). Nothing above kernel/ includes this header.
#pragma once

#include <atomic>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "kernel/device.h"
#include "kernel/dma.h"
#include "kernel/gpio.h"
#include "kernel/io.h"
#include "kernel/kernel.h"
#include "kernel/of.h"
#include "kernel/spi.h"

struct task_struct;

namespace kernel {

struct GpioLookup {
    GpioLine* line = nullptr;
    int error = 0;
};

struct IomemRegion {
    phys_addr_t base;
    std::size_t size;
    MmioRegion* region;
};

// Frees a task (defined with task_struct, in kthread.cpp).
struct TaskDeleter {
    void operator()(task_struct* task) const;
};
using TaskPtr = std::unique_ptr<task_struct, TaskDeleter>;

// A lock for short critical sections: spins briefly, then yields the processor while it waits.
class BusLock {
public:
    void lock() {
        for (unsigned spins = 0; m_flag.test_and_set(std::memory_order_acquire); ++spins) {
            while (m_flag.test(std::memory_order_relaxed)) {
                if (++spins > 64)
                    std::this_thread::yield();
            }
        }
    }
    void unlock() { m_flag.clear(std::memory_order_release); }

private:
    std::atomic_flag m_flag = ATOMIC_FLAG_INIT;
};

struct Kernel::State {
    // The unit root as an O_PATH directory descriptor (-1 when the root could not be opened).
    int root_fd = -1;

    // SPI bus: the registries are guarded by spi_mutex; messages of several transfers hold
    // spi_bus_lock for all of them. A message is a few tens of nanoseconds of model work, so the
    // bus lock spins rather than sleeps.
    bus_type spi_bus{"spi"};
    std::mutex spi_mutex;
    std::vector<spi_device*> spi_devices;
    std::vector<spi_driver*> spi_drivers;
    BusLock spi_bus_lock;

    // GPIO lookup table, keyed by (device name, connection id).
    std::mutex gpio_mutex;
    std::map<std::pair<std::string, std::string>, GpioLookup> gpio_lookups;

    // Device tree.
    std::mutex of_mutex;
    std::unique_ptr<device_node> of_root;

    // Register windows and live mappings (blocks returned by ioremap).
    std::mutex io_mutex;
    std::vector<IomemRegion> iomem_regions;
    std::vector<void*> io_mappings;

    // DMA channels, keyed by (device name, channel name).
    std::mutex dma_mutex;
    std::map<std::pair<std::string, std::string>, DmaChannel*> dma_channels;

    // Kernel threads created on this unit and not yet stopped.
    std::mutex task_mutex;
    std::list<TaskPtr> tasks;
};

// Helpers shared between the services.
// The kernel a device belongs to: its own, else the current one.
Kernel& device_kernel(const struct device* dev);

// Stops and frees every kernel thread of the unit (the instance is going away).
void stop_all_tasks(Kernel& k);
// Unmaps every mapping still live in the unit.
void unmap_all(Kernel& k);

} // namespace kernel
