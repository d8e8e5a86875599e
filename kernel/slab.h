// Kernel allocation and the memory summary.
#pragma once

#include <cstddef>

#include "kernel/types.h"

using gfp_t = unsigned int;
#define GFP_KERNEL 0u
#define GFP_ATOMIC 1u

void* kmalloc(size_t size, gfp_t flags);
void* kzalloc(size_t size, gfp_t flags);
void* kcalloc(size_t n, size_t size, gfp_t flags);
void kfree(const void* ptr);
char* kstrdup(const char* s, gfp_t flags);
void* vmalloc(size_t size);
void vfree(const void* ptr);

#define PAGE_SIZE 4096UL
#define PAGE_SHIFT 12

// Memory figures in pages of mem_unit bytes, as the kernel's struct sysinfo.
struct sysinfo {
    unsigned long totalram;
    unsigned long freeram;
    unsigned long sharedram;
    unsigned long bufferram;
    unsigned long totalhigh;
    unsigned long freehigh;
    unsigned int mem_unit;
};

// Fills totalram, freeram, sharedram, bufferram, totalhigh, freehigh (pages) and mem_unit from the
// current unit's memory figures.
void si_meminfo(struct sysinfo* val);
