// Mount points of the file tree, as /proc/self/mountinfo shows the mounts.
#define FUSE_USE_VERSION 31
#include "app/mount_point.h"

#include <fcntl.h>
#include <fuse.h>
#include <fuse_lowlevel.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>

#include "app/unit_roots.h"

extern char** environ;

namespace app {

namespace fs = std::filesystem;

namespace {

constexpr const char* kTreeType = "fuse.tm2658"; // fuse. and the tree's subtype
constexpr auto kMountWait = std::chrono::seconds(2);

struct MountEntry {
    int id = -1;
    int parent = -1;
    fs::path point;
    std::string type;
};

// Mount points are written with octal escapes for blanks and backslashes.
std::string unescaped(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 3 < text.size()) {
            const std::string digits = text.substr(i + 1, 3);
            if (digits.find_first_not_of("01234567") == std::string::npos) {
                out += static_cast<char>(std::stoi(digits, nullptr, 8));
                i += 3;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

// This process's mounts, oldest first.
std::vector<MountEntry> mounts() {
    std::vector<MountEntry> out;
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    while (std::getline(in, line)) {
        // ID PARENT MAJ:MIN ROOT POINT OPTIONS [OPTIONAL...] - TYPE SOURCE SUPER_OPTIONS
        std::istringstream words(line);
        MountEntry m;
        std::string dev, root, point, word;
        if (!(words >> m.id >> m.parent >> dev >> root >> point))
            continue;
        while (words >> word && word != "-") {
        }
        if (!(words >> m.type))
            continue;
        m.point = unescaped(point);
        out.push_back(std::move(m));
    }
    return out;
}

// The mount on top of `point` (the last of those stacked there), or null.
const MountEntry* top_at(const std::vector<MountEntry>& all, const fs::path& point) {
    const MountEntry* top = nullptr;
    for (const MountEntry& m : all)
        if (m.point == point && (!top || m.parent == top->id))
            top = &m;
    return top;
}

// Lazily unmounts what is on `dir`; without the privilege, through FUSE's own unmount helper.
void unmount_path(const fs::path& dir) {
    if (::umount2(dir.c_str(), MNT_DETACH) == 0 || errno != EPERM)
        return;
    const char* argv[] = {"fusermount3", "-u", "-q", "-z", "--", dir.c_str(), nullptr};
    pid_t pid;
    if (::posix_spawnp(&pid, "fusermount3", nullptr, nullptr, const_cast<char**>(argv), environ) == 0) {
        int status;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
}

} // namespace

std::string mount_point_refusal(const fs::path& dir, const std::vector<fs::path>& roots) {
    const fs::path point = resolved(dir);
    for (const fs::path& root : roots) {
        const fs::path r = resolved(root);
        const char* how = point == r || same_dir(point, r) ? " is"
                          : lies_in(point, r)              ? " lies in"
                          : lies_in(r, point)              ? " holds"
                                                           : nullptr;
        if (how)
            return "the mount point " + dir.string() + how + " the unit root " + root.string() +
                   ": the tree would hide the unit's files";
    }
    for (const MountEntry& m : mounts()) {
        if (m.point == point) {
            if (m.type == kTreeType)
                return dir.string() +
                       " is already the mount of a tm2658-unit (one that did not stop leaves it: " +
                       "unmount it with fusermount3 -u " + dir.string() + ")";
            return dir.string() + " is already a mount point (" + m.type +
                   "); the tree takes a directory of its own";
        }
        if (m.type == kTreeType && within(point, m.point))
            return "the mount point " + dir.string() + " lies in the tree of a tm2658-unit on " +
                   m.point.string();
    }
    return "";
}

std::vector<fs::path> without_tree_mounts(std::vector<fs::path> dirs) {
    const std::vector<MountEntry> all = mounts();
    std::erase_if(dirs, [&](const fs::path& dir) {
        const fs::path point = resolved(dir);
        return std::any_of(all.begin(), all.end(),
                           [&](const MountEntry& m) { return m.type == kTreeType && m.point == point; });
    });
    return dirs;
}

HeldDirs::~HeldDirs() {
    for (int fd : m_fds)
        ::close(fd);
    for (auto it = m_made.rbegin(); it != m_made.rend(); ++it)
        ::rmdir(it->c_str()); // only an empty one goes
}

std::string HeldDirs::make(const fs::path& dir) {
    // The missing parents, outermost first, are the ones made here.
    std::vector<fs::path> missing;
    std::error_code ec;
    for (fs::path p = fs::absolute(dir, ec).lexically_normal(); !p.empty() && !fs::exists(p, ec);
         p = p.parent_path()) {
        missing.insert(missing.begin(), p);
        if (p == p.parent_path())
            break;
    }
    fs::create_directories(dir, ec);
    if (ec)
        return "cannot create " + dir.string() + ": " + ec.message();
    m_made.insert(m_made.end(), missing.begin(), missing.end());
    return "";
}

std::string HeldDirs::hold(const fs::path& dir, const char* what) {
    struct stat st;
    if (::stat(dir.c_str(), &st) != 0 && errno == ENOTCONN)
        return dir.string() +
               " is still the mount of a daemon that did not stop; unmount it with fusermount3 -u " +
               dir.string();
    if (std::string error = make(dir); !error.empty())
        return "cannot prepare the " + std::string(what) + " " + dir.string() + ": " + error;
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return "cannot open the " + std::string(what) + " " + dir.string() + ": " + std::strerror(errno);
    if (::flock(fd, LOCK_EX | LOCK_NB) < 0) {
        const int err = errno;
        ::close(fd);
        if (err == EWOULDBLOCK)
            return "the " + std::string(what) + " " + dir.string() +
                   " is in use by another tm2658-unit (as its unit root or its mount point)";
        return "cannot lock the " + std::string(what) + " " + dir.string() + ": " + std::strerror(err);
    }
    m_fds.push_back(fd); // the lock goes with the descriptor, at the daemon's end
    return "";
}

OwnMount OwnMount::on(const fs::path& dir) {
    OwnMount own;
    own.m_dir = resolved(dir);
    const std::vector<MountEntry> all = mounts();
    if (const MountEntry* top = top_at(all, own.m_dir))
        own.m_id = top->id;
    return own;
}

bool OwnMount::on_top() const {
    if (m_id < 0)
        return false;
    const std::vector<MountEntry> all = mounts();
    const MountEntry* top = top_at(all, m_dir);
    return top && top->id == m_id;
}

void OwnMount::detach() const {
    if (on_top())
        unmount_path(m_dir);
}

void OwnMount::unmount(struct fuse* fuse) const {
    if (!on_top()) {
        // libfuse takes a connection whose device polls as an error for already unmounted and
        // unmounts nothing: the device is replaced by the write end of a pipe without a reader,
        // which polls so, and closing the device ends the connection.
        int pipe_fds[2];
        if (::pipe2(pipe_fds, O_CLOEXEC) != 0)
            return; // the device is closed with the session
        ::close(pipe_fds[0]);
        ::dup2(pipe_fds[1], fuse_session_fd(fuse_get_session(fuse)));
        ::close(pipe_fds[1]);
    }
    fuse_unmount(fuse);
}

bool StartupMounts::begin() {
    std::lock_guard<std::mutex> guard(m_mutex);
    if (m_stopping)
        return false;
    ++m_under_way;
    return true;
}

void StartupMounts::end(const fs::path& dir, bool mounted) {
    std::lock_guard<std::mutex> guard(m_mutex);
    if (mounted)
        m_made.push_back(OwnMount::on(dir));
    --m_under_way;
    m_done.notify_all();
}

void StartupMounts::stop() {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_stopping = true;
    // A mount is a moment's work; one that hangs does not keep the daemon from stopping.
    m_done.wait_for(lock, kMountWait, [this] { return m_under_way == 0; });
    for (const OwnMount& m : m_made)
        m.detach();
}

} // namespace app
