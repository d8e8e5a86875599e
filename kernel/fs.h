// Kernel file access, confined to the current unit's root directory.
//
// The driver's absolute paths ("/etc/daq/adc/factory.ini") resolve inside the unit root. A path
// whose resolution would leave the root (through "..", or a symbolic link pointing outside) is
// refused with -EXDEV; nothing outside the unit root is ever opened.
#pragma once

#include <fcntl.h>
#include <sys/types.h>

#include "kernel/types.h"

struct file; // opaque open file or directory
struct inode {
    loff_t i_size;
    umode_t i_mode;
    uid_t i_uid;
    gid_t i_gid;
};

// flags: O_RDONLY, O_WRONLY, O_RDWR, O_CREAT, O_TRUNC, O_APPEND, O_DIRECTORY; mode for creation.
// A creation mode of 0 (what the driver passes) makes the file 0600, so that the unit can read back
// what it wrote; the host umask applies as usual. Symbolic links inside the root are followed when
// their target is relative and stays inside; absolute link targets are refused with -EXDEV, so a
// unit root uses relative links only.
// Returns the file or ERR_PTR(-errno) (-ENOENT, -EACCES, -EISDIR, -EXDEV, ...). Opening a directory
// read-only succeeds and allows iterate_dir.
struct file* filp_open(const char* filename, int flags, umode_t mode);
int filp_close(struct file* filp, void* id);

// Read / write at *pos, advancing it; return bytes transferred or -errno.
ssize_t kernel_read(struct file* file, void* buf, size_t count, loff_t* pos);
ssize_t kernel_write(struct file* file, const void* buf, size_t count, loff_t* pos);

// Flushes the file's data (and, unless datasync, its metadata) to the storage; 0 or -errno.
int vfs_fsync(struct file* file, int datasync);

// Renames a file within the unit root, replacing newname when it exists (atomically, as
// rename(2)); removes a file (never a directory). Both paths resolve beneath the root as
// filp_open does, and the last component itself is never followed. 0 or -errno.
int kernel_rename(const char* oldname, const char* newname);
int kernel_unlink(const char* pathname);

// Follows the symbolic links of filename as filp_open does (inside the unit root only) and writes
// the absolute unit path they lead to ("/data/factory.ini") into buf. The last component need not
// exist: a file still to be made resolves to its own path. 0, or -errno: -EXDEV for a link that
// leads out of the root, -ENOENT or -ENOTDIR for a missing directory, -ENAMETOOLONG when the path
// does not fit buf.
int kernel_realpath(const char* filename, char* buf, size_t size);

// Sets the owner or the permission bits (07777) of an open file; 0 or -errno.
int vfs_fchown(struct file* file, uid_t uid, gid_t gid);
int vfs_fchmod(struct file* file, umode_t mode);

// The file's inode; its size, mode and owner are fetched again on every call.
struct inode* file_inode(const struct file* f);
loff_t i_size_read(const struct inode* inode);

// d_type values: the host's <dirent.h> uses the kernel's numbering (taken from there so that
// either header may be included first).
#include <dirent.h>
static_assert(DT_UNKNOWN == 0 && DT_DIR == 4 && DT_REG == 8 && DT_LNK == 10);

struct dir_context;
// Returns 0 to go on, non-zero to stop the walk.
typedef int (*filldir_t)(struct dir_context*, const char* name, int namelen, loff_t offset, u64 ino,
                         unsigned int d_type);
struct dir_context {
    filldir_t actor;
    loff_t pos;
};

// Calls ctx->actor once per entry (including "." and ".."), in directory order, until it returns
// non-zero. Returns 0 or -errno (-ENOTDIR for a file). The walk continues from the open
// directory's position: the entry the actor refused is delivered first by the next walk.
int iterate_dir(struct file* file, struct dir_context* ctx);

namespace kernel {

// For the layers above the kernel (simulated unit, server) that open files of a unit root
// themselves: opens `path` (components separated by "/", a leading "/" meaning the directory
// itself) beneath the directory root_fd, with O_CLOEXEC added. Returns the descriptor or -errno;
// -EXDEV when the resolution would leave the directory ("..", absolute symbolic links, relative
// links climbing out). mode applies with O_CREAT only. filp_open resolves through the same call.
int open_beneath(int root_fd, const char* path, int flags, mode_t mode);

} // namespace kernel
