// Fuzzes double2i64 against a model written from its rules with 128-bit arithmetic: the same
// result for every text and digit count, and the value written only on success.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>

#include "driver/util/double2i64.h"

namespace {

bool digit(char c) {
    return c >= '0' && c <= '9';
}
bool any_digit(const std::string& s) {
    for (char c : s)
        if (digit(c))
            return true;
    return false;
}

// Each failing path returns before *out is assigned, so the caller's value survives every error.
// The text is taken by value because the newline is cut from it.
int model(std::string s, unsigned d, long long* out) {
    if (s.empty())
        return -EINVAL;
    // Only one newline is dropped; in "5\n\n" the second one fails the character check below.
    if (s.back() == '\n')
        s.pop_back();
    if (s.empty())
        return -EINVAL;
    for (char c : s)
        if (!digit(c) && c != '.' && c != '+' && c != '-')
            return -EINVAL;
    if (s[0] == '.')
        return -EINVAL;
    const size_t point = s.find('.');
    const std::string integer = s.substr(0, point);
    const std::string fraction = point == std::string::npos ? "" : s.substr(point + 1);
    // Without this, "-." with three digits would become "-000" and pass as zero.
    if (!any_digit(integer) && !any_digit(fraction))
        return -EINVAL;
    // The fraction is padded or cut to exactly d digits, never rounded: with d = 3, "1.5" becomes
    // "1500" and "1.2345" becomes "1234".
    std::string digits = integer + (fraction + std::string(d, '0')).substr(0, d);
    bool negative = false;
    size_t i = 0;
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
        negative = digits[0] == '-';
        i = 1;
    }
    // A lone sign can be left over: "-.5" with d = 0 gives just "-".
    if (i == digits.size())
        return -EINVAL;
    // Catches signs or points further in, such as "1-2".
    for (size_t k = i; k < digits.size(); ++k)
        if (!digit(digits[k]))
            return -EINVAL;
    const unsigned __int128 limit = negative ? (unsigned __int128)1 << 63 : ((unsigned __int128)1 << 63) - 1;
    unsigned __int128 magnitude = 0;
    for (size_t k = i; k < digits.size(); ++k) {
        magnitude = magnitude * 10 + static_cast<unsigned>(digits[k] - '0');
        // Checking after every digit keeps the magnitude at or below 2^63 before the next
        // multiplication, so 128 bits cannot overflow.
        if (magnitude > limit)
            return -ERANGE;
    }
    *out = negative ? static_cast<long long>(-static_cast<__int128>(magnitude))
                    : static_cast<long long>(magnitude);
    return 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    const unsigned digits = data[0] % 24;
    // The attribute text as a store sees it: NUL-terminated, ending at the first NUL.
    std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    text = text.c_str();

    // Both results start from the same pattern, so a write on failure shows up as a mismatch too.
    constexpr long long kSentinel = 0x5A5A5A5A5A5A5A5ALL;
    s64 value = kSentinel;
    long long expected = kSentinel;
    const int ret = double2i64(text.c_str(), &value, digits);
    const int want = model(text, digits, &expected);
    if (ret != want || value != expected)
        __builtin_trap();
    return 0;
}
