// Comma lists are plain texts: items separated by ",", no quoting; the empty text has no items and
// a final comma does not start another item. Items are compared without their leading whitespace.
#include "driver/util/comma_list.h"

#include <cstring>

#include "kernel/string.h"

const u32 input_types_reg_values[kInputTypeIndexCount] = {4, 4, 5, 5, 1, 7, 7};

namespace {

constexpr size_t kItemBuffer = 4096;
constexpr size_t kNameBuffer = 64;

// The kernel's isspace: 0x09..0x0D, blank and the Latin-1 no-break space.
bool is_space(char c) {
    unsigned char u = static_cast<unsigned char>(c);
    return (u >= 0x09 && u <= 0x0D) || u == 0x20 || u == 0xA0;
}

// Walks the items of a comma list. next() copies the following item (cut to 4095 characters)
// into item and returns false when the list has no more items.
class ItemWalker {
public:
    explicit ItemWalker(const char* list) : m_pos(list) {}
    bool next(char* item) {
        if (!m_pos || *m_pos == '\0')
            return false;
        const char* end = strchr(m_pos, ',');
        size_t len = end ? static_cast<size_t>(end - m_pos) : strlen(m_pos);
        size_t kept = len < kItemBuffer - 1 ? len : kItemBuffer - 1;
        memcpy(item, m_pos, kept);
        item[kept] = '\0';
        m_pos = end ? end + 1 : nullptr;
        return true;
    }

private:
    const char* m_pos;
};

const char* skip_space(const char* s) {
    while (*s && is_space(*s))
        ++s;
    return s;
}

// A value item read as kstrtouint reads it; 0 when it does not read.
u32 value_of(const char* item) {
    unsigned int v = 0;
    if (kstrtouint(item, 10, &v) < 0)
        return 0;
    return v;
}

// The value item at position k, or 0 when the list is shorter.
u32 value_at(const char* values, size_t k) {
    char item[kItemBuffer];
    ItemWalker walk(values);
    for (size_t i = 0; walk.next(item); ++i) {
        if (i == k)
            return value_of(item);
    }
    return 0;
}

} // namespace

char* trim_string(const char* src, char* dst, size_t size) {
    if (size == 0 || !src || !dst)
        return const_cast<char*>(src);
    const char* start = skip_space(src);
    size_t len = strlen(start);
    // start[0] is not blank, so the walk back stops at it at the latest.
    while (len > 1 && is_space(start[len - 1]))
        --len;
    if (len >= size)
        len = size - 1;
    memcpy(dst, start, len);
    dst[len] = '\0';
    return dst;
}

int is_string_in_list(const char* list, const char* key) {
    char item[kItemBuffer];
    ItemWalker walk(list);
    while (walk.next(item)) {
        if (strcmp(skip_space(item), key) == 0)
            return 1;
    }
    return 0;
}

u32 string_in_list_return_index(const char* names, const char* values, const char* key) {
    char item[kItemBuffer];
    ItemWalker walk(names);
    for (size_t k = 0; walk.next(item); ++k) {
        if (strcmp(skip_space(item), key) == 0)
            return value_at(values, k);
    }
    return value_at(values, 0);
}

int index_in_list_return_name(const char* names, const char* values, char* dst, u32 code) {
    char item[kItemBuffer];
    size_t k = 0;
    ItemWalker values_walk(values);
    for (; values_walk.next(item); ++k) {
        // Values outside the table map to no code.
        u32 index = value_of(item);
        if (index < kInputTypeIndexCount && input_types_reg_values[index] == code)
            break;
    }

    ItemWalker names_walk(names);
    for (size_t i = 0; names_walk.next(item); ++i) {
        if (i == k) {
            memset(dst, 0, kNameBuffer);
            strlcpy(dst, skip_space(item), kNameBuffer);
            break;
        }
    }
    return static_cast<int>(strnlen(dst, kNameBuffer));
}
