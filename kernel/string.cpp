// The kernel's text services: kstrto* parsers, scnprintf, heapsort and strlcpy, with the kernel's
// semantics (the driver's parsing of attribute text depends on the exact error codes).
#include "kernel/string.h"

#include <climits>
#include <cstdio>
#include <cstring>

#include "kernel/errno.h"

namespace {

constexpr unsigned kOverflow = 1u << 31;

char lower(char c) {
    return static_cast<char>(c | 0x20);
}
bool is_xdigit(char c) {
    return (c >= '0' && c <= '9') || (lower(c) >= 'a' && lower(c) <= 'f');
}

// Base 0 picks 16 for "0x" followed by a hex digit, 8 for a leading "0", else 10. Base 16 skips
// an "0x" prefix. Returns the number of characters skipped.
int fixup_radix(const char* s, unsigned int* base) {
    if (*base == 0) {
        if (s[0] == '0') {
            *base = (lower(s[1]) == 'x' && is_xdigit(s[2])) ? 16 : 8;
        } else {
            *base = 10;
        }
    }
    if (*base == 16 && s[0] == '0' && lower(s[1]) == 'x')
        return 2;
    return 0;
}

// Consumes the digits of `base` at s. Returns their count, with kOverflow set when the value did
// not fit (the digits are still all consumed).
unsigned parse_integer(const char* s, unsigned int base, unsigned long long* res) {
    unsigned long long value = 0;
    unsigned rv = 0;
    for (;; ++s) {
        const char c = *s;
        unsigned int digit;
        if (c >= '0' && c <= '9')
            digit = static_cast<unsigned>(c - '0');
        else if (lower(c) >= 'a' && lower(c) <= 'f')
            digit = static_cast<unsigned>(lower(c) - 'a' + 10);
        else
            break;
        if (digit >= base)
            break;
        if (value > (ULLONG_MAX - digit) / base)
            rv |= kOverflow;
        value = value * base + digit;
        ++rv;
    }
    *res = value;
    return rv;
}

int parse_ull(const char* s, unsigned int base, unsigned long long* res) {
    if (!s || !res)
        return -EINVAL;
    if (base == 1 || base > 16)
        return -EINVAL;
    s += fixup_radix(s, &base);
    unsigned long long value;
    const unsigned rv = parse_integer(s, base, &value);
    if (rv & kOverflow)
        return -ERANGE;
    if (rv == 0)
        return -EINVAL;
    s += rv;
    if (*s == '\n')
        ++s;
    if (*s)
        return -EINVAL;
    *res = value;
    return 0;
}

} // namespace

int kstrtoull(const char* s, unsigned int base, unsigned long long* res) {
    if (s && s[0] == '+')
        ++s;
    return parse_ull(s, base, res);
}

int kstrtoll(const char* s, unsigned int base, long long* res) {
    unsigned long long tmp;
    int rv;
    if (s && s[0] == '-') {
        rv = parse_ull(s + 1, base, &tmp);
        if (rv < 0)
            return rv;
        // -tmp must be <= 0 as a signed value; this admits LLONG_MIN and "-0".
        if (static_cast<long long>(0ull - tmp) > 0)
            return -ERANGE;
        *res = static_cast<long long>(0ull - tmp);
    } else {
        rv = kstrtoull(s, base, &tmp);
        if (rv < 0)
            return rv;
        if (static_cast<long long>(tmp) < 0)
            return -ERANGE;
        *res = static_cast<long long>(tmp);
    }
    return 0;
}

namespace {

// Parses at full width with `parse`, then checks that the value fits T.
template <class Wide, class T>
int parse_narrow(int (*parse)(const char*, unsigned, Wide*), const char* s, unsigned int base, T* res) {
    Wide tmp;
    const int rv = parse(s, base, &tmp);
    if (rv < 0)
        return rv;
    if (tmp != static_cast<Wide>(static_cast<T>(tmp)))
        return -ERANGE;
    *res = static_cast<T>(tmp);
    return 0;
}

} // namespace

int kstrtoul(const char* s, unsigned int base, unsigned long* res) {
    return parse_narrow(kstrtoull, s, base, res);
}
int kstrtol(const char* s, unsigned int base, long* res) {
    return parse_narrow(kstrtoll, s, base, res);
}
int kstrtouint(const char* s, unsigned int base, unsigned int* res) {
    return parse_narrow(kstrtoull, s, base, res);
}
int kstrtoint(const char* s, unsigned int base, int* res) {
    return parse_narrow(kstrtoll, s, base, res);
}
int kstrtou16(const char* s, unsigned int base, u16* res) {
    return parse_narrow(kstrtoull, s, base, res);
}
int kstrtou8(const char* s, unsigned int base, u8* res) {
    return parse_narrow(kstrtoull, s, base, res);
}

int kstrtobool(const char* s, bool* res) {
    if (!s || !res)
        return -EINVAL;
    switch (s[0]) {
    case 'y':
    case 'Y':
    case '1':
        *res = true;
        return 0;
    case 'n':
    case 'N':
    case '0':
        *res = false;
        return 0;
    case 'o':
    case 'O':
        switch (s[1]) {
        case 'n':
        case 'N':
            *res = true;
            return 0;
        case 'f':
        case 'F':
            *res = false;
            return 0;
        default:
            break;
        }
        break;
    default:
        break;
    }
    return -EINVAL;
}

int vscnprintf(char* buf, size_t size, const char* fmt, va_list args) {
    if (size == 0)
        return 0;
    const int n = std::vsnprintf(buf, size, fmt, args);
    if (n < 0) {
        buf[0] = '\0';
        return 0;
    }
    if (static_cast<size_t>(n) < size)
        return n;
    return static_cast<int>(size - 1);
}

int scnprintf(char* buf, size_t size, const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    const int n = vscnprintf(buf, size, fmt, args);
    va_end(args);
    return n;
}

namespace {

void generic_swap(void* a, void* b, int size) {
    char* x = static_cast<char*>(a);
    char* y = static_cast<char*>(b);
    for (int i = 0; i < size; ++i) {
        const char t = x[i];
        x[i] = y[i];
        y[i] = t;
    }
}

} // namespace

namespace {

// Sifts the element at byte offset r down the heap held in the first `end` bytes of b; the
// children of the element at r are at 2r + size and 2r + 2 size.
void sift_down(char* b, ptrdiff_t r, ptrdiff_t end, ptrdiff_t sz, int (*cmp)(const void*, const void*),
               void (*swap)(void*, void*, int)) {
    for (ptrdiff_t c; r * 2 + sz < end; r = c) {
        c = r * 2 + sz;
        if (c < end - sz && cmp(b + c, b + c + sz) < 0)
            c += sz;
        if (cmp(b + r, b + c) >= 0)
            break;
        swap(b + r, b + c, static_cast<int>(sz));
    }
}

} // namespace

void sort(void* base, size_t num, size_t size, int (*cmp)(const void*, const void*),
          void (*swap)(void*, void*, int)) {
    if (num < 2 || size == 0)
        return;
    if (!swap)
        swap = generic_swap;
    char* b = static_cast<char*>(base);
    const ptrdiff_t sz = static_cast<ptrdiff_t>(size);
    const ptrdiff_t n = static_cast<ptrdiff_t>(num) * sz;
    // Build the heap, then move the largest to the end one at a time, restoring the heap each time.
    for (ptrdiff_t i = (static_cast<ptrdiff_t>(num) / 2 - 1) * sz; i >= 0; i -= sz)
        sift_down(b, i, n, sz, cmp, swap);
    for (ptrdiff_t i = n - sz; i > 0; i -= sz) {
        swap(b, b + i, static_cast<int>(sz));
        sift_down(b, 0, i, sz, cmp, swap);
    }
}

size_t strlcpy(char* dest, const char* src, size_t size) {
    const size_t len = std::strlen(src);
    if (size) {
        const size_t n = len >= size ? size - 1 : len;
        std::memcpy(dest, src, n);
        dest[n] = '\0';
    }
    return len;
}
