// Comma-list text helpers: trimming a written value, membership, and translation between a list
// of names and a parallel list of input type indexes.
#pragma once

#include <cstddef>

#include "kernel/types.h"

// Input type index (the numbers of a channel's value list) to the 3-bit front-end type code.
inline constexpr size_t kInputTypeIndexCount = 7;
extern const u32 input_types_reg_values[kInputTypeIndexCount];

// Copies src without leading and trailing whitespace into dst (cut to size - 1 characters) and
// returns dst; with size 0 or a null pointer nothing is written and src is returned.
char* trim_string(const char* src, char* dst, size_t size);
// 1 when an item of the list (leading whitespace skipped) equals key, else 0.
int is_string_in_list(const char* list, const char* key);
// The value item at the key's position in the name list, read as an unsigned number (0 when it is
// missing or does not read); for a key not in the list, the first value item.
u32 string_in_list_return_index(const char* names, const char* values, const char* key);
// Writes into dst (64 bytes) the name whose value item maps to `code` through
// input_types_reg_values (one past the last value when none maps; dst unchanged when the name
// list has no such item) and returns the length of the text dst holds.
int index_in_list_return_name(const char* names, const char* values, char* dst, u32 code);
