// Kernel allocation on the host heap, and the memory summary from the unit's memory figures.
#include "kernel/slab.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "kernel/kernel.h"

// A zero-byte request still gets a unique, freeable block (the driver tests the result for null).
void* kmalloc(size_t size, gfp_t) {
    return std::malloc(size ? size : 1);
}
void* kzalloc(size_t size, gfp_t) {
    return std::calloc(1, size ? size : 1);
}
void* kcalloc(size_t n, size_t size, gfp_t) {
    if (n == 0 || size == 0)
        return std::calloc(1, 1);
    if (n > SIZE_MAX / size)
        return nullptr; // n * size does not fit
    return std::calloc(n, size);
}
void kfree(const void* ptr) {
    std::free(const_cast<void*>(ptr));
}

char* kstrdup(const char* s, gfp_t flags) {
    if (!s)
        return nullptr;
    const size_t len = std::strlen(s) + 1;
    char* copy = static_cast<char*>(kmalloc(len, flags));
    if (copy)
        std::memcpy(copy, s, len);
    return copy;
}

void* vmalloc(size_t size) {
    return kmalloc(size, GFP_KERNEL);
}
void vfree(const void* ptr) {
    kfree(ptr);
}

void si_meminfo(struct sysinfo* val) {
    const kernel::MemFigures& mem = kernel::current().memory();
    std::memset(val, 0, sizeof(*val));
    val->totalram = static_cast<unsigned long>(mem.total_bytes / PAGE_SIZE);
    val->freeram = static_cast<unsigned long>(mem.free_bytes / PAGE_SIZE);
    val->mem_unit = static_cast<unsigned int>(PAGE_SIZE);
}
