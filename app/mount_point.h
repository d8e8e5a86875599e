// Mount points of the file tree: the checks before a tree is mounted, the identity of a mount
// this daemon made (so that it alone is ever unmounted), and the mounts made while the units
// boot, which a stop signal during the start-up takes down before the daemon exits.
#pragma once

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

struct fuse;

namespace app {

// Why the file tree cannot be mounted on `dir`, or "": `dir` is one of `roots` (unit roots of
// this daemon and of other daemons), lies inside one or holds one; or it is a mount point
// already, or lies inside the tree of another tm2658-unit.
std::string mount_point_refusal(const std::filesystem::path& dir,
                                const std::vector<std::filesystem::path>& roots);

// Directories this daemon holds for its whole life: each is made when missing and locked (an
// exclusive flock on the directory itself, taken before any check looks at the others), so that
// of two daemons started together on one directory exactly one goes on, whatever the timing.
// The directories it made are removed again, when empty, once it is done with them (destruction,
// deepest first): a unit root or a mount point the daemon created is not left behind.
class HeldDirs {
public:
    HeldDirs() = default;
    HeldDirs(const HeldDirs&) = delete;
    HeldDirs& operator=(const HeldDirs&) = delete;
    ~HeldDirs();

    // Makes `dir` with its missing parents and locks it: "" or why not (`what` names it in the
    // reason: "unit root", "mount point"). Refused when another process holds the lock.
    std::string hold(const std::filesystem::path& dir, const char* what);
    // Makes `dir` with its missing parents, to be removed with the others (a fleet's --mount DIR).
    std::string make(const std::filesystem::path& dir);

private:
    std::vector<int> m_fds;                    // the locked directories, open
    std::vector<std::filesystem::path> m_made; // in the order they were made
};

// `dirs` without those a tm2658-unit's file tree is mounted on: other daemons lock their mount
// points as they lock their roots, and a mounted tree is told apart by its own check.
std::vector<std::filesystem::path> without_tree_mounts(std::vector<std::filesystem::path> dirs);

// A mount this process made, known by the kernel's mount id.
class OwnMount {
public:
    OwnMount() = default;
    // The mount on top of `dir` now: the one this process has just made there.
    static OwnMount on(const std::filesystem::path& dir);

    // Whether it is still the mount on top of its directory, so that unmounting the directory
    // takes down this mount and nothing else.
    bool on_top() const;
    // Unmounts it (lazily: a shell inside does not hold it up) while it is on top.
    void detach() const;
    // FUSE unmounts by the directory's path: the mount is unmounted with `fuse` only while it is
    // on top; one mounted over it, or in its place, is left alone and the connection just ends.
    void unmount(struct fuse* fuse) const;

private:
    std::filesystem::path m_dir;
    int m_id = -1;
};

// The trees mounted while the units boot, side by side. A stop during the start-up cannot wait
// for the boots, but takes down each tree mounted so far before the process exits.
class StartupMounts {
public:
    // A unit is about to mount its tree: false once the stop has begun (it must not mount then).
    bool begin();
    // The unit's mount ended, made on `dir` or not.
    void end(const std::filesystem::path& dir, bool mounted);
    // Refuses further mounts, waits for those under way and unmounts every one made.
    void stop();

private:
    std::mutex m_mutex; // guards the three below
    std::condition_variable m_done;
    bool m_stopping = false;
    int m_under_way = 0;
    std::vector<OwnMount> m_made;
};

} // namespace app
