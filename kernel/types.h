// Fixed-width kernel integer types and the error-pointer helpers the driver uses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

using u8 = std::uint8_t;
using u16 = std::uint16_t;
using u32 = std::uint32_t;
using u64 = std::uint64_t;
using s8 = std::int8_t;
using s16 = std::int16_t;
using s32 = std::int32_t;
using s64 = std::int64_t;
using phys_addr_t = std::uint64_t;
using resource_size_t = std::uint64_t;
// loff_t comes from <sys/types.h> (the host C library defines it as the kernel's 64-bit offset).
static_assert(sizeof(loff_t) == 8);
using umode_t = unsigned short;
using kernel_ulong_t = unsigned long;

#define __iomem
#define __user
// __init / __exit are deliberately absent: the C++ library uses those names as identifiers, so
// module entry points are plain functions.
#define __maybe_unused [[maybe_unused]]

// The kernel's ERR_PTR convention: the top 4095 addresses carry a negative errno.
#define MAX_ERRNO 4095

inline void* ERR_PTR(long error) {
    return reinterpret_cast<void*>(error);
}
inline long PTR_ERR(const void* ptr) {
    return reinterpret_cast<long>(ptr);
}
inline bool IS_ERR(const void* ptr) {
    return reinterpret_cast<unsigned long>(ptr) >= static_cast<unsigned long>(-MAX_ERRNO);
}
inline bool IS_ERR_OR_NULL(const void* ptr) {
    return ptr == nullptr || IS_ERR(ptr);
}

#define ARRAY_SIZE(a) (sizeof(a) / sizeof((a)[0]))
#define BIT(n) (1UL << (n))
#define BIT_ULL(n) (1ULL << (n))
