// Unit roots in use by other daemons, found through the locks they hold.
#include "app/unit_roots.h"

#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>
#include <tuple>

namespace app {

namespace fs = std::filesystem;

fs::path resolved(const fs::path& path) {
    std::error_code ec;
    fs::path out = fs::weakly_canonical(fs::absolute(path, ec), ec);
    if (ec)
        return fs::absolute(path, ec).lexically_normal();
    // "DIR/" resolves as "DIR/": the comparisons take it without the empty last part.
    if (!out.has_filename() && out.has_parent_path() && out != out.root_path())
        out = out.parent_path();
    return out;
}

bool within(const fs::path& inner, const fs::path& outer) {
    auto i = inner.begin();
    for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
        if (o->empty() && std::next(o) == outer.end())
            break; // a trailing separator
        if (i == inner.end() || *i != *o)
            return false;
    }
    return true;
}

namespace {

// Entries looked at in one tree before giving up the search (a unit root holds a few hundred).
constexpr int kMaxTreeEntries = 200000;
constexpr long kFuseMagic = 0x65735546; // statfs's f_type of a FUSE file system

bool dir_id(const fs::path& path, struct stat* st) {
    return ::stat(path.c_str(), st) == 0 && S_ISDIR(st->st_mode);
}

bool same_id(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

} // namespace

bool same_dir(const fs::path& a, const fs::path& b) {
    struct stat sa, sb;
    return dir_id(a, &sa) && dir_id(b, &sb) && same_id(sa, sb);
}

bool lies_in(const fs::path& inner, const fs::path& outer) {
    const fs::path in = resolved(inner);
    const fs::path out = resolved(outer);
    if (within(in, out))
        return true;
    struct stat target, o;
    if (!dir_id(in, &target) || !dir_id(out, &o))
        return false;
    for (fs::path p = in;; p = p.parent_path()) {
        struct stat st;
        if (dir_id(p, &st) && same_id(st, o))
            return true;
        if (p == p.parent_path())
            break;
    }
    // The walk stays on the file system of `outer`: another mount in it (a daemon's file tree, say)
    // is not entered, so that no daemon ever holds a directory of another's tree open.
    struct statfs fs_of_outer;
    if (::statfs(out.c_str(), &fs_of_outer) != 0 || fs_of_outer.f_type == kFuseMagic)
        return false;
    std::error_code ec;
    int seen = 0;
    for (fs::recursive_directory_iterator it(out, fs::directory_options::skip_permission_denied, ec), end;
         !ec && it != end && seen < kMaxTreeEntries; it.increment(ec), ++seen) {
        if (!it->is_directory(ec) || it->is_symlink(ec))
            continue;
        struct stat st;
        if (::lstat(it->path().c_str(), &st) != 0 || st.st_dev != o.st_dev) {
            it.disable_recursion_pending();
            continue;
        }
        if (same_id(st, target))
            return true;
    }
    return false;
}

namespace {

constexpr const char* kProgram = "tm2658-unit";

// A lock of /proc/locks: the process and the locked file's device and inode.
struct HeldLock {
    long pid = 0;
    unsigned major = 0;
    unsigned minor = 0;
    unsigned long inode = 0;
};

// The whole-file exclusive locks (flock) that processes hold now; waiters ("->") are left out.
std::vector<HeldLock> exclusive_flocks() {
    std::vector<HeldLock> out;
    std::ifstream in("/proc/locks");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string number, kind, mode, access, where;
        HeldLock lock;
        if (!(words >> number >> kind >> mode >> access >> lock.pid >> where))
            continue;
        if (kind != "FLOCK" || access != "WRITE")
            continue;
        // MAJOR:MINOR:INODE, the device numbers in hexadecimal.
        char sep1 = 0, sep2 = 0;
        std::istringstream id(where);
        if (!(id >> std::hex >> lock.major >> sep1 >> lock.minor >> sep2 >> std::dec >> lock.inode) ||
            sep1 != ':' || sep2 != ':')
            continue;
        out.push_back(lock);
    }
    return out;
}

std::string command_of(long pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
    std::string comm;
    std::getline(in, comm);
    return comm;
}

} // namespace

std::vector<fs::path> roots_of_other_daemons() {
    std::vector<fs::path> roots;
    std::set<std::tuple<unsigned, unsigned, unsigned long>> seen;
    const long self = static_cast<long>(::getpid());
    for (const HeldLock& lock : exclusive_flocks()) {
        if (lock.pid == self || command_of(lock.pid) != kProgram)
            continue;
        // The locked directory is one of the process's open descriptors.
        std::error_code ec;
        const fs::path fds = "/proc/" + std::to_string(lock.pid) + "/fd";
        for (const fs::directory_entry& fd : fs::directory_iterator(fds, ec)) {
            struct stat st;
            if (::stat(fd.path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_ino != lock.inode ||
                ::major(st.st_dev) != lock.major || ::minor(st.st_dev) != lock.minor)
                continue;
            fs::path target = fs::read_symlink(fd.path(), ec);
            if (!ec && target.is_absolute() && seen.insert({lock.major, lock.minor, lock.inode}).second)
                roots.push_back(target);
            break;
        }
    }
    return roots;
}

std::string root_refusal(const fs::path& root, const std::vector<fs::path>& in_use) {
    const fs::path mine = resolved(root);
    for (const fs::path& other : in_use) {
        const std::string where =
            mine == other || same_dir(mine, other) ? " is in use by another "
            : lies_in(mine, other) ? " lies in " + other.string() + ", the unit root of another "
            : lies_in(other, mine) ? " holds " + other.string() + ", the unit root of another "
                                   : "";
        if (!where.empty())
            return "the unit root " + root.string() + where + kProgram;
    }
    return "";
}

} // namespace app
