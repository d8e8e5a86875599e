// Confined file access beneath a unit root, built on the kernel's beneath-the-root open.
#include "sim/userland/files.h"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <system_error>
#include <unistd.h>

#include "kernel/fs.h"
#include "sim/userland/text.h"

namespace sim::files {

namespace fs = std::filesystem;

namespace {

// Continues from offset `done` until the whole text is out, since write() may take only part of
// it; a call that a signal interrupted is repeated. Empty text makes no call and returns 0, so
// UnitRoot::write with "" just creates or truncates the file.
int write_all(int fd, std::string_view text) {
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return -errno;
        }
        done += static_cast<std::size_t>(n);
    }
    return 0;
}

// Each mode creates a missing file. CreateOnly adds O_EXCL, so an existing name gives -EEXIST
// instead of being overwritten.
int write_flags(WriteMode mode) {
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC;
    if (mode == WriteMode::Truncate)
        return flags | O_TRUNC;
    if (mode == WriteMode::Append)
        return flags | O_APPEND;
    return flags | O_EXCL;
}

// Closes fd and chooses the result: an earlier error in ret wins over a failing close, and a close
// error replaces success, because some file systems report a lost write only there. Callers pass
// -errno as an argument, so it is taken before close() can change errno.
int close_with(int fd, int ret) {
    int closed = ::close(fd) == 0 ? 0 : -errno;
    return ret < 0 ? ret : closed;
}

bool has_nul(std::string_view text) {
    return text.find('\0') != std::string_view::npos;
}

// Removes the entry `name` of the directory dir_fd and, for a directory, all it holds; links are
// removed, never followed.
int remove_tree(int dir_fd, const std::string& name) {
    struct stat st {};
    if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) < 0)
        return -errno;
    if (!S_ISDIR(st.st_mode))
        return ::unlinkat(dir_fd, name.c_str(), 0) == 0 ? 0 : -errno;
    // O_NOFOLLOW is needed again: a directory replaced by a link since the fstatat makes this open
    // fail instead of leading the removal elsewhere.
    int fd = ::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return -errno;
    DIR* dir = ::fdopendir(fd);
    if (!dir)
        return close_with(fd, -errno);
    int ret = 0;
    while (struct dirent* entry = ::readdir(dir)) {
        std::string child = entry->d_name;
        if (child == "." || child == "..")
            continue;
        // A failing child does not stop the loop: its siblings are still tried, and the first
        // error is the one returned.
        int r = remove_tree(::dirfd(dir), child);
        if (r < 0 && ret == 0)
            ret = r;
    }
    ::closedir(dir);
    // With a child left behind the directory is not empty, and removing it would hide the real
    // cause behind -ENOTEMPTY.
    if (ret < 0)
        return ret;
    return ::unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR) == 0 ? 0 : -errno;
}

} // namespace

UnitRoot::UnitRoot(const fs::path& root) : m_path(root) {
    // A root that cannot be opened leaves no descriptor: every file operation then fails with
    // -EBADF, which the programs report as their own failure.
    m_fd = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
}

UnitRoot::~UnitRoot() {
    if (m_fd >= 0)
        ::close(m_fd);
}

int UnitRoot::open(std::string_view unit_path, int flags, mode_t mode) const {
    // c_str() ends at the first NUL for the kernel, so a path with one inside would open a
    // different, shorter path.
    if (has_nul(unit_path))
        return -EINVAL;
    if (unit_path.empty())
        return -ENOENT;
    return kernel::open_beneath(m_fd, std::string(unit_path).c_str(), flags | O_CLOEXEC, mode);
}

int UnitRoot::read(std::string_view unit_path, std::string& out, std::size_t limit) const {
    int fd = open(unit_path, O_RDONLY);
    if (fd < 0)
        return fd;
    out.clear();
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return close_with(fd, -errno);
        }
        if (n == 0)
            break;
        // Tested before appending, so `out` never exceeds the limit: with a limit of 10, a file of
        // 10 bytes is read and one of 11 gives -EFBIG.
        if (out.size() + static_cast<std::size_t>(n) > limit)
            return close_with(fd, -EFBIG);
        out.append(buf, static_cast<std::size_t>(n));
    }
    return close_with(fd, 0);
}

int UnitRoot::write(std::string_view unit_path, std::string_view text, WriteMode mode) const {
    int fd = open(unit_path, write_flags(mode), 0644);
    if (fd < 0)
        return fd;
    return close_with(fd, write_all(fd, text));
}

int UnitRoot::status(std::string_view unit_path, struct stat& st, FollowLast follow) const {
    // With O_PATH and O_NOFOLLOW together a link is opened itself, so fstat describes the link and
    // not its target.
    int fd = open(unit_path, O_PATH | (follow == FollowLast::No ? O_NOFOLLOW : 0));
    if (fd < 0)
        return fd;
    return close_with(fd, ::fstat(fd, &st) == 0 ? 0 : -errno);
}

int UnitRoot::open_parent(std::string_view unit_path, std::string& name) const {
    std::string path(unit_path);
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    std::size_t slash = path.rfind('/');
    // "/tmp/time/" loses its trailing slash and splits into parent "/tmp/" and name "time"; a bare
    // "time" gets the parent "/". For "/" nothing follows the slash, so the name is empty and the
    // root is refused.
    name = slash == std::string::npos ? path : path.substr(slash + 1);
    std::string parent = slash == std::string::npos ? std::string("/") : path.substr(0, slash + 1);
    if (name.empty() || name == "/")
        return -EBUSY; // the root itself
    if (name == "." || name == "..")
        return -EINVAL;
    return open(parent, O_PATH | O_DIRECTORY);
}

int UnitRoot::remove(std::string_view unit_path, bool recursive) const {
    std::string name;
    int dir = open_parent(unit_path, name);
    if (dir < 0)
        return dir;
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) < 0)
        return close_with(dir, -errno);
    if (S_ISDIR(st.st_mode) && !recursive)
        return close_with(dir, -EISDIR);
    return close_with(dir, remove_tree(dir, name));
}

int UnitRoot::make_dirs(std::string_view unit_path) const {
    std::string prefix;
    for (std::string_view piece : text::split(unit_path, '/')) {
        if (piece.empty())
            continue;
        const std::string part(piece);
        // The parent is opened afresh from the unit root for each piece, so every step is resolved
        // under the same confinement. For "/a/b" this opens "/" to make a, then "/a" to make b.
        int dir = open(prefix.empty() ? "/" : prefix, O_PATH | O_DIRECTORY);
        if (dir < 0)
            return dir;
        int made = ::mkdirat(dir, part.c_str(), 0755) == 0 || errno == EEXIST ? 0 : -errno;
        ::close(dir);
        if (made < 0)
            return made;
        prefix += "/" + part;
    }
    // EEXIST was accepted above even if the existing entry is a plain file; opening the full path
    // with O_DIRECTORY turns that case into an error.
    int fd = open(prefix.empty() ? "/" : prefix, O_PATH | O_DIRECTORY);
    return fd < 0 ? fd : close_with(fd, 0);
}

} // namespace sim::files
