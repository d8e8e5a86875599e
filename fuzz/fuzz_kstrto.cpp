// Fuzzes the kstrto* parsers: they never crash, never write the result on failure, and agree
// with a straightforward model of the kernel's rules.
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kernel/string.h"

namespace {

// The model: optional sign, radix prefix, digits, one optional newline. Returns 0 with the
// magnitude in *mag and the sign in *neg, or -errno.
int model(const std::string& s, unsigned base, bool allow_minus, unsigned __int128* mag, bool* neg) {
    size_t i = 0;
    *neg = false;
    // With allow_minus false a '-' stays in place, stops the digit loop at once and ends as
    // -EINVAL.
    if (allow_minus && i < s.size() && s[i] == '-') {
        *neg = true;
        ++i;
    } else if (i < s.size() && s[i] == '+') {
        ++i;
    }
    // Reads past the end give NUL, so the prefix checks can look two characters ahead on short
    // text.
    auto at = [&](size_t k) { return k < s.size() ? s[k] : '\0'; };
    auto hexdigit = [](char c) { return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f'); };
    if (base == 0) {
        // "0x1f" selects base 16, but "0x" without a hex digit falls to base 8: the 0 is read, the
        // x remains and the result is -EINVAL.
        if (at(i) == '0')
            base = ((at(i + 1) | 0x20) == 'x' && hexdigit(at(i + 2))) ? 16 : 8;
        else
            base = 10;
    }
    // An explicit base 16 skips the prefix even when nothing follows, so "0x" then fails for
    // having no digits.
    if (base == 16 && at(i) == '0' && (at(i + 1) | 0x20) == 'x')
        i += 2;
    unsigned __int128 v = 0;
    bool overflow = false;
    size_t digits = 0;
    for (; i < s.size(); ++i) {
        const char c = s[i];
        unsigned d;
        if (c >= '0' && c <= '9')
            d = static_cast<unsigned>(c - '0');
        else if ((c | 0x20) >= 'a' && (c | 0x20) <= 'f')
            d = static_cast<unsigned>((c | 0x20) - 'a' + 10);
        else
            break;
        if (d >= base)
            break;
        v = v * base + d;
        if (v > ULLONG_MAX) {
            overflow = true;
            v = ULLONG_MAX + static_cast<unsigned __int128>(1); // keep it bounded
        }
        ++digits;
    }
    // Overflow wins over trailing garbage: a number beyond 64 bits followed by "z" gives -ERANGE,
    // not -EINVAL.
    if (overflow)
        return -ERANGE;
    if (digits == 0)
        return -EINVAL;
    if (i < s.size() && s[i] == '\n')
        ++i;
    if (i != s.size())
        return -EINVAL;
    *mag = v;
    return 0;
}

template <class T>
void check_unsigned(int (*fn)(const char*, unsigned, T*), const std::string& s, unsigned base,
                    unsigned long long max) {
    T res;
    // The fill pattern is kept in a copy so that a write to the result on failure can be detected
    // below.
    std::memset(&res, 0xa5, sizeof(res));
    T before = res;
    const int ret = fn(s.c_str(), base, &res);
    unsigned __int128 mag;
    bool neg;
    int want = model(s, base, false, &mag, &neg);
    // The model only bounds values to 64 bits; the narrower limit applies here. For u16, "70000"
    // is valid to the model but above 65535, so -ERANGE is expected.
    if (want == 0 && mag > max)
        want = -ERANGE;
    if (ret != want)
        std::abort();
    // mag is set only when the model succeeds; ret == 0 guarantees that here, because ret already
    // equals want.
    if (ret == 0 && static_cast<unsigned __int128>(res) != mag)
        std::abort();
    if (ret != 0 && std::memcmp(&res, &before, sizeof(res)) != 0)
        std::abort();
}

void check_ll(const std::string& s, unsigned base) {
    long long res = 0x5a5a5a5a;
    const int ret = kstrtoll(s.c_str(), base, &res);
    unsigned __int128 mag;
    bool neg;
    int want = model(s, base, true, &mag, &neg);
    __int128 value = 0;
    if (want == 0) {
        // Negating in 128 bits lets "-9223372036854775808" reach LLONG_MIN exactly, while the same
        // digits without the sign exceed LLONG_MAX and become -ERANGE.
        value = neg ? -static_cast<__int128>(mag) : static_cast<__int128>(mag);
        if (value > LLONG_MAX || value < LLONG_MIN)
            want = -ERANGE;
    }
    if (ret != want)
        std::abort();
    if (ret == 0 && res != value)
        std::abort();
    if (ret != 0 && res != 0x5a5a5a5a)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1)
        return 0;
    static const unsigned kBases[] = {0, 8, 10, 16};
    // The low two bits of the first byte pick the base, so 0x07 gives index 3, base 16.
    const unsigned base = kBases[data[0] & 3];
    // The text stops at the first NUL, as a C string would.
    std::string s(reinterpret_cast<const char*>(data + 1), size - 1);
    s = s.c_str();
    check_unsigned<unsigned long long>(kstrtoull, s, base, ULLONG_MAX);
    check_unsigned<unsigned int>(kstrtouint, s, base, UINT_MAX);
    check_unsigned<u16>(kstrtou16, s, base, 0xffff);
    check_ll(s, base);
    return 0;
}
