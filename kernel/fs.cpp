// Kernel file access inside the unit root: every path the driver gives is resolved beneath the
// root directory, and a resolution that would leave it is refused.
#include "kernel/fs.h"

#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "kernel/errno.h"
#include "kernel/fs_internal.h"
#include "kernel/state.h"

struct file {
    int fd = -1;
    int flags = 0;
    mutable struct inode inode {};
};

namespace kernel {

namespace {

constexpr int kMaxSymlinks = 40; // as the kernel's path walk

// Splits a path into its components, dropping empty ones; stored last first so that the next
// component is at the back and a link target can be spliced in front of the rest.
void push_components(std::vector<std::string>& todo, const std::string& path) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string::npos)
            end = path.size();
        if (end > start)
            parts.emplace_back(path, start, end - start);
        start = end + 1;
    }
    for (auto it = parts.rbegin(); it != parts.rend(); ++it)
        todo.push_back(std::move(*it));
}

// Reads the target of the symbolic link open (O_PATH | O_NOFOLLOW) at link_fd.
int read_link(int link_fd, std::string* target) {
    char buf[4096];
    const ssize_t n = ::readlinkat(link_fd, "", buf, sizeof(buf));
    if (n < 0)
        return -errno;
    if (static_cast<std::size_t>(n) >= sizeof(buf))
        return -ENAMETOOLONG;
    target->assign(buf, static_cast<std::size_t>(n));
    return 0;
}

// The directories walked so far, each open and under its name.
class DirStack {
public:
    explicit DirStack(int root_fd) : m_root(root_fd) {}
    ~DirStack() {
        for (int fd : m_fds)
            ::close(fd);
    }
    DirStack(const DirStack&) = delete;
    DirStack& operator=(const DirStack&) = delete;

    int top() const { return m_fds.empty() ? m_root : m_fds.back(); }
    bool at_root() const { return m_fds.empty(); }
    void push(int fd, std::string name) {
        m_fds.push_back(fd);
        m_names.push_back(std::move(name));
    }
    void pop() {
        ::close(m_fds.back());
        m_fds.pop_back();
        m_names.pop_back();
    }
    // "/a/b" plus "/last" when given; "/" for the root itself.
    std::string path(const std::string& last) const {
        std::string out;
        for (const std::string& name : m_names)
            out += "/" + name;
        if (!last.empty())
            out += "/" + last;
        return out.empty() ? "/" : out;
    }

private:
    int m_root;
    std::vector<int> m_fds;
    std::vector<std::string> m_names;
};

// The component walk of open_beneath_walk and resolve_beneath. With `resolved` set nothing is
// opened at the end: the path the walk arrived at goes there instead (its last component need
// not exist), and 0 is returned.
int walk_beneath(int root_fd, const char* path, int flags, mode_t mode, std::string* resolved) {
    std::vector<std::string> todo;
    push_components(todo, path);
    DirStack dirs(root_fd);
    int links = 0;
    const bool follow_last = !(flags & O_NOFOLLOW);

    // Splices the target of the link open at link_fd in front of the remaining components.
    auto follow = [&](int link_fd) -> int {
        std::string target;
        int ret = read_link(link_fd, &target);
        ::close(link_fd);
        if (ret < 0)
            return ret;
        if (++links > kMaxSymlinks)
            return -ELOOP;
        if (target.empty())
            return -ENOENT;
        if (target[0] == '/')
            return -EXDEV;
        push_components(todo, target);
        return 0;
    };

    while (!todo.empty()) {
        std::string comp = std::move(todo.back());
        todo.pop_back();
        const bool last = todo.empty();
        if (comp == ".")
            continue;
        if (comp == "..") {
            if (dirs.at_root())
                return -EXDEV;
            dirs.pop();
            continue;
        }
        if (!last) {
            int fd = ::openat(dirs.top(), comp.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
            if (fd < 0)
                return -errno;
            struct stat st;
            if (::fstat(fd, &st) < 0) {
                int err = -errno;
                ::close(fd);
                return err;
            }
            if (S_ISLNK(st.st_mode)) {
                int ret = follow(fd);
                if (ret < 0)
                    return ret;
                continue;
            }
            if (!S_ISDIR(st.st_mode)) {
                ::close(fd);
                return -ENOTDIR;
            }
            dirs.push(fd, std::move(comp));
            continue;
        }
        if (resolved) {
            int fd = ::openat(dirs.top(), comp.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
            if (fd < 0 && errno != ENOENT)
                return -errno;
            struct stat st;
            if (fd >= 0 && follow_last && ::fstat(fd, &st) == 0 && S_ISLNK(st.st_mode)) {
                int ret = follow(fd);
                if (ret < 0)
                    return ret;
                continue;
            }
            if (fd >= 0)
                ::close(fd);
            *resolved = dirs.path(comp);
            return 0;
        }
        int fd = ::openat(dirs.top(), comp.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd >= 0)
            return fd;
        const int err = errno;
        // Under O_NOFOLLOW a last component that is a link fails with ELOOP (ENOTDIR with
        // O_DIRECTORY); when the caller follows links, follow it in place.
        if ((err != ELOOP && err != ENOTDIR) || !follow_last)
            return -err;
        int link_fd = ::openat(dirs.top(), comp.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
        if (link_fd < 0)
            return -err;
        struct stat st;
        if (::fstat(link_fd, &st) < 0 || !S_ISLNK(st.st_mode)) {
            ::close(link_fd);
            return -err;
        }
        int ret = follow(link_fd);
        if (ret < 0)
            return ret;
    }
    // The path named a directory already walked ("/", "a/.."): open it with the caller's flags.
    if (resolved) {
        *resolved = dirs.path("");
        return 0;
    }
    int fd = ::openat(dirs.top(), ".", flags | O_CLOEXEC, mode);
    return fd >= 0 ? fd : -errno;
}

} // namespace

int open_beneath_walk(int root_fd, const char* path, int flags, mode_t mode) {
    return walk_beneath(root_fd, path, flags, mode, nullptr);
}

int resolve_beneath(int root_fd, const char* path, std::string* resolved) {
    if (root_fd < 0)
        return -ENOENT;
    return walk_beneath(root_fd, path, 0, 0, resolved);
}

int open_beneath(int root_fd, const char* path, int flags, mode_t mode) {
    if (root_fd < 0)
        return -ENOENT;
    while (*path == '/')
        ++path;
    const char* rel = *path ? path : ".";
    struct open_how how;
    std::memset(&how, 0, sizeof(how));
    how.flags = static_cast<u64>(flags | O_CLOEXEC);
    how.mode = (flags & O_CREAT) ? mode : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    // EAGAIN: a ".." met while something was renamed or mounted anywhere on the host, which the
    // host kernel cannot tell from an escape; it asks for a retry, and a path that keeps meeting
    // such moments is left to the walk.
    for (int tries = 0; tries < 8; ++tries) {
        const long fd = ::syscall(SYS_openat2, root_fd, rel, &how, sizeof(how));
        if (fd >= 0)
            return static_cast<int>(fd);
        if (errno == EAGAIN)
            continue;
        // ENOSYS: a host kernel without openat2. EPERM: a syscall filter (container runtimes)
        // that refuses calls it does not know; the walk then gives the authoritative answer.
        if (errno != ENOSYS && errno != EPERM)
            return -errno;
        break;
    }
    return open_beneath_walk(root_fd, rel, flags, mode);
}

} // namespace kernel

namespace {

void refresh_inode(const struct file* f) {
    struct stat st;
    if (::fstat(f->fd, &st) == 0) {
        f->inode.i_size = st.st_size;
        f->inode.i_mode = static_cast<umode_t>(st.st_mode);
        f->inode.i_uid = st.st_uid;
        f->inode.i_gid = st.st_gid;
    }
}

// Files the driver creates with mode 0 are made owner-readable and -writable, so that the unit
// (and the driver itself) can read back what it wrote.
constexpr mode_t kDefaultCreateMode = 0600;

} // namespace

struct file* filp_open(const char* filename, int flags, umode_t mode) {
    if (!filename)
        return static_cast<struct file*>(ERR_PTR(-EINVAL));
    kernel::Kernel& k = kernel::current();
    mode_t create_mode = 0;
    if (flags & O_CREAT)
        create_mode = mode ? mode : kDefaultCreateMode;
    const int fd = kernel::open_beneath(k.state().root_fd, filename, flags, create_mode);
    if (fd < 0)
        return static_cast<struct file*>(ERR_PTR(fd));
    // The inode is fetched when someone asks for it (file_inode), not at every open.
    auto* f = new struct file;
    f->fd = fd;
    f->flags = flags;
    return f;
}

int filp_close(struct file* filp, void* /*id*/) {
    if (IS_ERR_OR_NULL(filp))
        return -EBADF;
    const int ret = ::close(filp->fd) < 0 ? -errno : 0;
    delete filp;
    return ret;
}

namespace {

// A read is one transfer, as one read of the kernel is (a regular file gives less than asked only
// at its end); a write resumes after short transfers until everything is written.
enum class Resume { Never, UntilDone };

// Transfers count bytes at pos with pread or pwrite, resuming after signals (and, for writes, after
// short transfers). Returns the bytes moved (a short count at end of file or on a later error) or
// -errno.
template <class Buf, class Op>
ssize_t transfer_at(int fd, Buf* buf, size_t count, loff_t pos, Op op, Resume resume) {
    size_t done = 0;
    while (done < count) {
        const ssize_t n = op(fd, buf + done, count - done, pos + static_cast<loff_t>(done));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (done > 0)
                break;
            return -errno;
        }
        if (n == 0)
            break;
        done += static_cast<size_t>(n);
        if (resume == Resume::Never)
            break;
    }
    return static_cast<ssize_t>(done);
}

} // namespace

ssize_t kernel_read(struct file* file, void* buf, size_t count, loff_t* pos) {
    if (IS_ERR_OR_NULL(file) || !pos || *pos < 0)
        return -EINVAL;
    const ssize_t n = transfer_at(file->fd, static_cast<char*>(buf), count, *pos, ::pread, Resume::Never);
    if (n > 0)
        *pos += n;
    return n;
}

ssize_t kernel_write(struct file* file, const void* buf, size_t count, loff_t* pos) {
    if (IS_ERR_OR_NULL(file) || !pos || *pos < 0)
        return -EINVAL;
    const ssize_t done =
        transfer_at(file->fd, static_cast<const char*>(buf), count, *pos, ::pwrite, Resume::UntilDone);
    if (done < 0)
        return done;
    refresh_inode(file);
    // An append goes to the end of the file whatever the position; the position follows it.
    if (file->flags & O_APPEND)
        *pos = file->inode.i_size;
    else
        *pos += static_cast<loff_t>(done);
    return static_cast<ssize_t>(done);
}

struct inode* file_inode(const struct file* f) {
    if (IS_ERR_OR_NULL(f))
        return nullptr;
    refresh_inode(f);
    return &f->inode;
}

loff_t i_size_read(const struct inode* inode) {
    return inode ? inode->i_size : 0;
}

namespace {

struct linux_dirent64 {
    u64 d_ino;
    s64 d_off;
    unsigned short d_reclen;
    unsigned char d_type;
    char d_name[];
};

} // namespace

int iterate_dir(struct file* file, struct dir_context* ctx) {
    if (IS_ERR_OR_NULL(file) || !ctx || !ctx->actor)
        return -EINVAL;
    struct stat st;
    if (::fstat(file->fd, &st) < 0)
        return -errno;
    if (!S_ISDIR(st.st_mode))
        return -ENOTDIR;
    off_t entry_pos = ::lseek(file->fd, 0, SEEK_CUR);
    if (entry_pos < 0)
        return -errno;
    alignas(linux_dirent64) char buf[8192];
    for (;;) {
        const long n = ::syscall(SYS_getdents64, file->fd, buf, sizeof(buf));
        if (n < 0)
            return -errno;
        if (n == 0)
            break;
        for (long off = 0; off < n;) {
            const auto* d = reinterpret_cast<const linux_dirent64*>(buf + off);
            ctx->pos = entry_pos;
            const int namelen = static_cast<int>(std::strlen(d->d_name));
            if (ctx->actor(ctx, d->d_name, namelen, entry_pos, d->d_ino, d->d_type) != 0) {
                // The entry the actor refused is delivered again by the next walk.
                ::lseek(file->fd, entry_pos, SEEK_SET);
                return 0;
            }
            entry_pos = d->d_off;
            off += d->d_reclen;
        }
    }
    ctx->pos = entry_pos;
    return 0;
}

int vfs_fsync(struct file* file, int datasync) {
    if (IS_ERR_OR_NULL(file))
        return -EINVAL;
    const int ret = datasync ? ::fdatasync(file->fd) : ::fsync(file->fd);
    return ret < 0 ? -errno : 0;
}

namespace {

// The directory holding a path's last component, opened beneath the unit root, and that
// component. The component must name an entry: not empty, ".", or "..".
class ParentDir {
public:
    explicit ParentDir(const char* pathname) {
        if (!pathname)
            return;
        std::string path(pathname);
        while (path.size() > 1 && path.back() == '/')
            path.pop_back();
        const std::size_t slash = path.rfind('/');
        m_name = slash == std::string::npos ? path : path.substr(slash + 1);
        if (m_name.empty() || m_name == "." || m_name == "..") {
            m_fd = -EINVAL;
            return;
        }
        const std::string dir = slash == std::string::npos ? std::string(".") : path.substr(0, slash + 1);
        m_fd = kernel::open_beneath(kernel::current().state().root_fd, dir.c_str(), O_PATH | O_DIRECTORY, 0);
    }
    ~ParentDir() {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    ParentDir(const ParentDir&) = delete;
    ParentDir& operator=(const ParentDir&) = delete;

    int fd() const { return m_fd; } // or -errno
    const char* name() const { return m_name.c_str(); }

private:
    int m_fd = -EINVAL;
    std::string m_name;
};

} // namespace

int kernel_rename(const char* oldname, const char* newname) {
    ParentDir from(oldname);
    if (from.fd() < 0)
        return from.fd();
    ParentDir to(newname);
    if (to.fd() < 0)
        return to.fd();
    return ::renameat(from.fd(), from.name(), to.fd(), to.name()) < 0 ? -errno : 0;
}

int kernel_unlink(const char* pathname) {
    ParentDir parent(pathname);
    if (parent.fd() < 0)
        return parent.fd();
    return ::unlinkat(parent.fd(), parent.name(), 0) < 0 ? -errno : 0;
}

int kernel_realpath(const char* filename, char* buf, size_t size) {
    if (!filename || !buf || size == 0)
        return -EINVAL;
    std::string resolved;
    const int ret = kernel::resolve_beneath(kernel::current().state().root_fd, filename, &resolved);
    if (ret < 0)
        return ret;
    if (resolved.size() >= size)
        return -ENAMETOOLONG;
    std::memcpy(buf, resolved.c_str(), resolved.size() + 1);
    return 0;
}

int vfs_fchown(struct file* file, uid_t uid, gid_t gid) {
    if (IS_ERR_OR_NULL(file))
        return -EINVAL;
    return ::fchown(file->fd, uid, gid) < 0 ? -errno : 0;
}

int vfs_fchmod(struct file* file, umode_t mode) {
    if (IS_ERR_OR_NULL(file))
        return -EINVAL;
    return ::fchmod(file->fd, mode & 07777) < 0 ? -errno : 0;
}
