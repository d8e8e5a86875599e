// Private to the kernel stand-in: the component walk behind open_beneath (kernel/fs.h).
#pragma once

#include <sys/types.h>

#include <string>

#include "kernel/fs.h"

namespace kernel {

// open_beneath uses openat2(2) with RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS, and this walk where
// the host kernel lacks openat2 (or a syscall filter refuses it): the same confinement done one
// component at a time with openat(2) and O_NOFOLLOW: ".." never climbs above root_fd, absolute
// link targets are refused, relative ones are followed in place.
int open_beneath_walk(int root_fd, const char* path, int flags, mode_t mode);

// The same walk without the open: the path beneath root_fd ("/a/b") that path leads to once its
// links are followed; the last component need not exist. 0 or -errno, as open_beneath_walk.
int resolve_beneath(int root_fd, const char* path, std::string* resolved);

} // namespace kernel
