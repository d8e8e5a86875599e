// Register windows. Each mapping is an 8192-aligned two-page block: the first page holds the
// mapping's header, the second is inaccessible and contains the addresses handed to the driver.
// An access finds the header by masking the address, so routing a register access costs one
// mask, one bounds check and one virtual call.
#include "kernel/io.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>

#include "kernel/log.h"
#include "kernel/state.h"

namespace {

constexpr std::uintptr_t kPage = 4096;
constexpr std::uintptr_t kBlock = 2 * kPage;
constexpr u64 kMagic = 0x746d696f6d617021ull;

struct MapHeader {
    u64 magic;
    kernel::MmioRegion* region;
    kernel::Kernel* kernel;
    u64 region_size;
    // Offset, relative to the region's base, of the first byte of the mapped page (mod 2^64: the
    // page may start below a region that is not page aligned).
    u64 page_offset;
};

inline const MapHeader* header_of(const volatile void* addr, u64* offset) {
    const auto a = reinterpret_cast<std::uintptr_t>(addr);
    const auto* h = reinterpret_cast<const MapHeader*>(a & ~(kBlock - 1));
    *offset = h->page_offset + (a & (kPage - 1));
    return h;
}

// An access outside the region or not word aligned: the bus answers all ones and drops writes.
[[gnu::noinline]] void bad_access(const MapHeader* h, u64 offset, const char* what) {
    kernel::Scope scope(*h->kernel);
    printk(KERN_ERR "iomem: %s at region offset 0x%llx outside the register window\n", what,
           static_cast<unsigned long long>(offset));
}

inline bool in_region(const MapHeader* h, u64 offset) {
    return (offset & 3) == 0 && offset + 4 <= h->region_size;
}

} // namespace

void __iomem* ioremap(phys_addr_t phys, size_t size) {
    if (size == 0)
        return nullptr;
    const phys_addr_t last = phys + size - 1;
    if (last < phys ||
        (phys & ~static_cast<phys_addr_t>(kPage - 1)) != (last & ~static_cast<phys_addr_t>(kPage - 1)))
        return nullptr;
    kernel::Kernel& k = kernel::current();
    kernel::Kernel::State& st = k.state();
    std::lock_guard<std::mutex> lock(st.io_mutex);
    const kernel::IomemRegion* found = nullptr;
    for (const kernel::IomemRegion& r : st.iomem_regions) {
        if (phys >= r.base && last - r.base < r.size) {
            found = &r;
            break;
        }
    }
    if (!found)
        return nullptr;

    // Reserve twice the block so that an aligned block lies inside, then trim the rest.
    void* raw = ::mmap(nullptr, 2 * kBlock, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED)
        return nullptr;
    const auto start = reinterpret_cast<std::uintptr_t>(raw);
    const std::uintptr_t block = (start + kBlock - 1) & ~(kBlock - 1);
    if (block > start)
        ::munmap(raw, block - start);
    if (start + 2 * kBlock > block + kBlock)
        ::munmap(reinterpret_cast<void*>(block + kBlock), start + 2 * kBlock - (block + kBlock));
    if (::mprotect(reinterpret_cast<void*>(block + kPage), kPage, PROT_NONE) != 0) {
        ::munmap(reinterpret_cast<void*>(block), kBlock);
        return nullptr;
    }
    auto* h = reinterpret_cast<MapHeader*>(block);
    const phys_addr_t page_phys = phys & ~static_cast<phys_addr_t>(kPage - 1);
    *h = MapHeader{kMagic, found->region, &k, found->size, page_phys - found->base};
    // Read-only from now on: a stray write below the window faults instead of rerouting it.
    ::mprotect(reinterpret_cast<void*>(block), kPage, PROT_READ);
    st.io_mappings.push_back(reinterpret_cast<void*>(block));
    return reinterpret_cast<void*>(block + kPage + (phys & (kPage - 1)));
}

void iounmap(volatile void __iomem* addr) {
    if (!addr)
        return;
    const auto block = reinterpret_cast<std::uintptr_t>(addr) & ~(kBlock - 1);
    void* key = reinterpret_cast<void*>(block);
    // Only blocks this process mapped are touched, so a stray pointer cannot unmap anything else.
    kernel::Kernel* k = kernel::current_or_null();
    if (!k)
        return;
    kernel::Kernel::State& st = k->state();
    std::lock_guard<std::mutex> lock(st.io_mutex);
    auto it = std::find(st.io_mappings.begin(), st.io_mappings.end(), key);
    if (it == st.io_mappings.end())
        return;
    st.io_mappings.erase(it);
    ::munmap(key, kBlock);
}

u32 ioread32(const volatile void __iomem* addr) {
    u64 offset;
    const MapHeader* h = header_of(addr, &offset);
    if (!in_region(h, offset)) [[unlikely]] {
        bad_access(h, offset, "read");
        return 0xffffffffu;
    }
    return h->region->read32(static_cast<u32>(offset));
}

void iowrite32(u32 value, volatile void __iomem* addr) {
    u64 offset;
    const MapHeader* h = header_of(addr, &offset);
    if (!in_region(h, offset)) [[unlikely]] {
        bad_access(h, offset, "write");
        return;
    }
    h->region->write32(static_cast<u32>(offset), value);
}

u32 readl(const volatile void __iomem* addr) {
    const u32 v = ioread32(addr);
    rmb();
    return v;
}

void writel(u32 value, volatile void __iomem* addr) {
    wmb();
    iowrite32(value, addr);
}

u32 readl_relaxed(const volatile void __iomem* addr) {
    return ioread32(addr);
}
void writel_relaxed(u32 value, volatile void __iomem* addr) {
    iowrite32(value, addr);
}

void iomem_add_region(phys_addr_t phys, size_t size, kernel::MmioRegion* region) {
    kernel::Kernel::State& st = kernel::current().state();
    std::lock_guard<std::mutex> lock(st.io_mutex);
    st.iomem_regions.push_back({phys, size, region});
}

int iomem_mapping_count() {
    kernel::Kernel::State& st = kernel::current().state();
    std::lock_guard<std::mutex> lock(st.io_mutex);
    return static_cast<int>(st.io_mappings.size());
}

namespace kernel {

void unmap_all(Kernel& k) {
    Kernel::State& st = k.state();
    std::lock_guard<std::mutex> lock(st.io_mutex);
    for (void* block : st.io_mappings)
        ::munmap(block, kBlock);
    st.io_mappings.clear();
}

} // namespace kernel
