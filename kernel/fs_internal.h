// Private to the kernel stand-in: opening a path beneath a directory descriptor without leaving it.
#pragma once

#include <sys/types.h>

namespace kernel {

// Opens `path` (components separated by "/", leading "/" meaning the directory itself) beneath
// the directory root_fd. Returns the descriptor or -errno; -EXDEV when the resolution would leave
// the directory ("..", absolute symbolic links, relative links climbing out).
// Uses openat2(2) with RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS, and open_beneath_walk where the
// host kernel lacks openat2 (or a syscall filter refuses it).
int open_beneath(int root_fd, const char* path, int flags, mode_t mode);

// The same confinement done one component at a time with openat(2) and O_NOFOLLOW: ".." never
// climbs above root_fd, absolute link targets are refused, relative ones are followed in place.
int open_beneath_walk(int root_fd, const char* path, int flags, mode_t mode);

} // namespace kernel
