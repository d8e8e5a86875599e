// Decimal text to scaled integer: the text's digits are rearranged into one integer digit string
// (integer part, then exactly frac_digits fraction digits) and converted by kstrtoll.
#include "driver/util/double2i64.h"

#include <cstring>

#include "kernel/errno.h"
#include "kernel/slab.h"
#include "kernel/string.h"

namespace {

bool is_accepted_char(char c) {
    return (c >= '0' && c <= '9') || c == '.' || c == '+' || c == '-';
}
bool is_digit(char c) {
    return c >= '0' && c <= '9';
}
bool has_digit(const char* s) {
    for (; *s; ++s) {
        if (is_digit(*s))
            return true;
    }
    return false;
}

// The digit string is held in `out` (room for the whole input plus frac_digits and a NUL).
int scale_digits(char* copy, unsigned int frac_digits, char* out) {
    size_t len = strlen(copy);
    if (len == 0)
        return -EINVAL;
    if (copy[len - 1] == '\n') {
        copy[--len] = '\0';
        if (len == 0)
            return -EINVAL;
    }
    for (size_t i = 0; i < len; ++i) {
        if (!is_accepted_char(copy[i]))
            return -EINVAL;
    }
    if (copy[0] == '.')
        return -EINVAL;

    char* point = strchr(copy, '.');
    const char* fraction = "";
    if (point) {
        *point = '\0';
        fraction = point + 1;
    }
    // A sign without any digit is no number, even where fraction padding would supply zeros.
    if (!has_digit(copy) && !has_digit(fraction))
        return -EINVAL;
    size_t int_len = strlen(copy);
    memcpy(out, copy, int_len);
    // The fraction padded with zeros and cut to frac_digits characters.
    size_t frac_len = strlen(fraction);
    for (unsigned int i = 0; i < frac_digits; ++i)
        out[int_len + i] = i < frac_len ? fraction[i] : '0';
    out[int_len + frac_digits] = '\0';

    const char* p = out;
    if (*p == '+' || *p == '-')
        ++p;
    for (; *p; ++p) {
        if (!is_digit(*p))
            return -EINVAL;
    }
    return 0;
}

} // namespace

int double2i64(const char* text, s64* value, unsigned int frac_digits) {
    size_t len = strlen(text);
    size_t size = len + frac_digits + 16;
    // One allocation holds the working copy and the digit string behind it.
    char* copy = static_cast<char*>(kmalloc(2 * size, GFP_KERNEL));
    if (!copy)
        return -ENOMEM;
    memcpy(copy, text, len + 1);
    char* digits = copy + size;

    int ret = scale_digits(copy, frac_digits, digits);
    if (ret == 0) {
        long long parsed;
        ret = kstrtoll(digits, 10, &parsed);
        if (ret == 0)
            *value = parsed;
    }
    kfree(copy);
    return ret;
}
