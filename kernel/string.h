// Kernel text services: the kstrto* parsers, scnprintf and sort, with the kernel's semantics.
#pragma once

#include <cstdarg>
#include <cstddef>

#include "kernel/types.h"

// Base 2 to 16 (0 = auto as in the kernel; other bases give -EINVAL). An optional "+" ("-" for the signed
// forms), digits only, and one optional trailing "\n". -EINVAL on bad text, -ERANGE on overflow; the result
// is untouched on failure.
int kstrtoull(const char* s, unsigned int base, unsigned long long* res);
int kstrtoll(const char* s, unsigned int base, long long* res);
int kstrtoul(const char* s, unsigned int base, unsigned long* res);
int kstrtol(const char* s, unsigned int base, long* res);
int kstrtouint(const char* s, unsigned int base, unsigned int* res);
int kstrtoint(const char* s, unsigned int base, int* res);
int kstrtou16(const char* s, unsigned int base, u16* res);
int kstrtou8(const char* s, unsigned int base, u8* res);
// Decides on the first characters only: y/Y/1 and "on" true, n/N/0 and "off" false (any case).
int kstrtobool(const char* s, bool* res);

// Like snprintf but returns what was actually written (never more than size - 1; 0 when size is 0).
int scnprintf(char* buf, size_t size, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
int vscnprintf(char* buf, size_t size, const char* fmt, va_list args);

// The kernel's heapsort: not stable, no allocation. swap may be null (bytewise swap).
void sort(void* base, size_t num, size_t size, int (*cmp)(const void*, const void*),
          void (*swap)(void*, void*, int));

size_t strlcpy(char* dest, const char* src, size_t size);
