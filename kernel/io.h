// Memory-mapped I/O: ioremap of a physical range onto the region plugged in at that address.
//
// A mapping is a real address range whose pages are inaccessible: every access must go through
// readl / writel (ioread32 / iowrite32), which the region model sees in program order. A raw
// dereference faults instead of silently reading memory.
#pragma once

#include "kernel/types.h"

namespace kernel {

// A block of 32-bit registers at a physical address (the FPGA window, a SoC status register).
class MmioRegion {
public:
    virtual ~MmioRegion() = default;
    virtual u32 read32(u32 offset) = 0; // offset from the region's base, word aligned
    virtual void write32(u32 offset, u32 value) = 0;
};

} // namespace kernel

// Accesses are routed to the region at their offset; one outside the region or not word aligned is
// logged, reads give all ones and writes are dropped.
// Maps [phys, phys + size) of the current unit; the range must lie within one region and within one
// 4096-byte page. Returns null when nothing is there.
void __iomem* ioremap(phys_addr_t phys, size_t size);
void iounmap(volatile void __iomem* addr);

u32 ioread32(const volatile void __iomem* addr);
void iowrite32(u32 value, volatile void __iomem* addr);
u32 readl(const volatile void __iomem* addr);
void writel(u32 value, volatile void __iomem* addr);
u32 readl_relaxed(const volatile void __iomem* addr);
void writel_relaxed(u32 value, volatile void __iomem* addr);

// Barriers: accesses already reach the region in program order (each is a call into the region
// model, which synchronises with its own threads); these keep the driver's intent. The thread
// sanitizer does not support fences, so under it they only stop compiler reordering.
#if defined(__SANITIZE_THREAD__)
#define TM_IO_FENCE(order) __atomic_signal_fence(order)
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define TM_IO_FENCE(order) __atomic_signal_fence(order)
#endif
#endif
#ifndef TM_IO_FENCE
#define TM_IO_FENCE(order) __atomic_thread_fence(order)
#endif
inline void rmb() {
    TM_IO_FENCE(__ATOMIC_ACQUIRE);
}
inline void wmb() {
    TM_IO_FENCE(__ATOMIC_RELEASE);
}
inline void mb() {
    TM_IO_FENCE(__ATOMIC_SEQ_CST);
}

// Board side: plugs a region in at [phys, phys + size) of the current unit.
void iomem_add_region(phys_addr_t phys, size_t size, kernel::MmioRegion* region);
// Number of live mappings in the current unit (tests check that probe failures unmap).
int iomem_mapping_count();
