// Linux errno numbering. The driver returns these negated through int / ssize_t.
#pragma once

#include <cerrno>

// The host C library uses Linux numbering; these checks keep that assumption visible.
static_assert(EPERM == 1 && ENOENT == 2 && EIO == 5 && ENXIO == 6 && EAGAIN == 11);
static_assert(ENOMEM == 12 && EACCES == 13 && EBUSY == 16 && ENODEV == 19 && EINVAL == 22);
static_assert(ERANGE == 34 && ENOSYS == 38 && ENODATA == 61 && EOVERFLOW == 75);
static_assert(EOPNOTSUPP == 95 && ETIMEDOUT == 110 && EXDEV == 18);
