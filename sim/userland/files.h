// File access of the simulated unit. Everything the userland touches on the unit's behalf goes
// through UnitRoot, which resolves unit paths beneath the unit root with the kernel's own
// confinement (".." above the root, absolute link targets and links climbing out are refused
// with -EXDEV), so a command can never reach a host file outside the root.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <sys/stat.h>

namespace sim::files {

enum class WriteMode { Truncate, Append, CreateOnly };
enum class FollowLast { Yes, No };

class UnitRoot {
public:
    // A root that cannot be opened makes every operation fail with -EBADF.
    explicit UnitRoot(const std::filesystem::path& root);
    ~UnitRoot();
    UnitRoot(const UnitRoot&) = delete;
    UnitRoot& operator=(const UnitRoot&) = delete;

    // Unit paths are absolute ("/tmp/time") or relative to the unit's "/". Each call returns 0 (or
    // a descriptor) on success and -errno on failure.
    int open(std::string_view unit_path, int flags, mode_t mode = 0644) const;
    int read(std::string_view unit_path, std::string& out, std::size_t limit = 16u << 20) const;
    int write(std::string_view unit_path, std::string_view text, WriteMode mode) const;
    int status(std::string_view unit_path, struct stat& st, FollowLast follow) const;
    // Removes a file or link (never what a link points to); a directory only when `recursive`,
    // with everything in it. The root itself is never removed (-EBUSY).
    int remove(std::string_view unit_path, bool recursive) const;
    // Creates the directory and any missing parents.
    int make_dirs(std::string_view unit_path) const;

    const std::filesystem::path& path() const { return m_path; }

private:
    // Opens the parent directory of `unit_path` (O_PATH) and gives the last component's name.
    int open_parent(std::string_view unit_path, std::string& name) const;

    std::filesystem::path m_path;
    int m_fd = -1;
};

} // namespace sim::files
