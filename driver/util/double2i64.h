// Decimal text to a signed 64-bit integer scaled by a power of ten, without floating point.
#pragma once

#include "kernel/types.h"

// Parses `text` (NUL-terminated, one trailing newline allowed) as a decimal number and stores it
// multiplied by 10^frac_digits in *value, cutting surplus fraction digits (no rounding).
// 0 on success; -EINVAL for text that is not a number, -ENOMEM when the working copy cannot be
// allocated, -ERANGE when the scaled value does not fit. *value is written only on success.
int double2i64(const char* text, s64* value, unsigned int frac_digits);
