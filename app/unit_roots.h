// Unit roots that other running daemons hold, so that no root is put inside another or around
// it, and the path comparisons that the checks of roots and mount points share.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace app {

// `path` made absolute with every link and "." or ".." resolved, as far as it exists; the rest
// (a directory still to be created) is kept as written.
std::filesystem::path resolved(const std::filesystem::path& path);
// Whether `inner` is `outer` or lies below it (both resolved).
bool within(const std::filesystem::path& inner, const std::filesystem::path& outer);

// Whether directory `inner` is `outer` or lies beneath it, whatever path leads to either: the
// directories are compared by device and inode, along the ancestors of `inner` and, for a path
// that reaches it through a bind mount, through the tree of `outer` (up to a bound of entries).
bool lies_in(const std::filesystem::path& inner, const std::filesystem::path& outer);
// Whether two paths lead to one directory (device and inode).
bool same_dir(const std::filesystem::path& a, const std::filesystem::path& b);

// The unit roots of other running tm2658-unit processes: the directories they hold their
// exclusive lock on, as /proc shows them (only processes this user may look at).
std::vector<std::filesystem::path> roots_of_other_daemons();

// Why `root` cannot be a unit root beside the roots in `in_use`, or "": it is one of them, lies
// inside one or contains one.
std::string root_refusal(const std::filesystem::path& root, const std::vector<std::filesystem::path>& in_use);

} // namespace app
