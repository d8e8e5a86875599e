// Mount points of the file tree, as /proc/self/mountinfo shows the mounts.
#define FUSE_USE_VERSION 31
#include "app/mount_point.h"

#include <fuse.h>
#include <fuse_lowlevel.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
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
        const char* how = point == r         ? " is"
                          : within(point, r) ? " lies in"
                          : within(r, point) ? " holds"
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
