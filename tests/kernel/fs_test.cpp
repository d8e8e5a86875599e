// File access confined to the unit root: escapes refused by both resolvers, reads and writes at
// explicit positions, creation modes and directory walks.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kernel/errno.h"
#include "kernel/fs.h"
#include "kernel/fs_internal.h"
#include "tests/support/temp_dir.h"
#include "unit_fixture.h"

namespace fs = std::filesystem;

namespace {

// Opens, resolves, renames, removes and lists files in a temporary tree, comparing results with
// exact errno values and with what the host file system then holds. The confinement fixture builds
// links that stay inside, leave or loop, and one path table drives open_beneath, open_beneath_walk
// and filp_open over them. Random paths then hold the two resolvers and resolve_beneath to one
// another. The later tests mostly work through file pointers, where a failed open is an error
// pointer and the caller owns the position; directory walks feed an actor that records entries in
// a Walk.
struct PathCase {
    const char* name;
    const char* path;
    int result; // 0 = opens the inside file, else -errno
};

// Climbing is judged step by step: "/etc/../../secret.txt" enters etc, returns to the root, then
// tries to go above it and gets -EXDEV. An absolute link is refused even when its target lies
// inside the root, as link_abs_root shows.
const PathCase kPathCases[] = {
    {"plain", "/etc/daq/adc/factory.ini", 0},
    {"relative_form", "etc/daq/adc/factory.ini", 0},
    {"repeated_slashes", "//etc///daq/adc//factory.ini", 0},
    {"dot_dot_inside", "/etc/daq/../daq/./adc/factory.ini", 0},
    {"symlink_inside", "/etc/daq/ok", 0},
    {"symlink_up_but_inside", "/etc/daq/up_in", 0},
    {"directory_symlink_inside", "/dirlink/adc/factory.ini", 0},
    {"missing", "/etc/daq/adc/missing.ini", -ENOENT},
    {"file_as_directory", "/etc/daq/adc/factory.ini/x", -ENOTDIR},
    {"dot_dot_above_root", "/../secret.txt", -EXDEV},
    {"dot_dot_climbing_out", "/etc/../../secret.txt", -EXDEV},
    {"absolute_symlink", "/etc/link_abs", -EXDEV},
    {"absolute_symlink_naming_root", "/etc/link_abs_root", -EXDEV},
    {"relative_symlink_out", "/etc/up", -EXDEV},
    {"directory_symlink_out", "/escape_dir/secret.txt", -EXDEV},
    {"symlink_loop", "/loop1", -ELOOP},
};

// SetUp must not call GetParam: the TEST_F tests below share this fixture and run without a
// parameter.
class Confinement : public ktest::UnitTest, public ::testing::WithParamInterface<PathCase> {
protected:
    void SetUp() override {
        ktest::UnitTest::SetUp();
        tmtest::write_file(dir() / "secret.txt", "outside");
        tmtest::write_file(root() / "etc/daq/adc/factory.ini", "inside");
        fs::create_symlink("/etc/passwd", root() / "etc/link_abs");
        fs::create_symlink(root() / "etc/daq/adc/factory.ini", root() / "etc/link_abs_root");
        // A relative target starts from the link's own directory: from etc, the first ".." reaches
        // the root and the second leaves it for the directory holding secret.txt.
        fs::create_symlink("../../secret.txt", root() / "etc/up");
        fs::create_symlink("adc/factory.ini", root() / "etc/daq/ok");
        fs::create_symlink("../daq/adc/factory.ini", root() / "etc/daq/up_in");
        fs::create_symlink("etc/daq", root() / "dirlink");
        fs::create_symlink("..", root() / "escape_dir");
        // Creating a link does not need its target to exist, so loop1 can point at loop2 before
        // that is made.
        fs::create_symlink("loop2", root() / "loop1");
        fs::create_symlink("loop1", root() / "loop2");
        // O_PATH gives a descriptor that serves as the starting point for lookups but cannot be
        // read itself.
        m_root_fd = ::open(root().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(m_root_fd, 0);
    }
    void TearDown() override {
        ::close(m_root_fd);
        ktest::UnitTest::TearDown();
    }

    // Checks one resolver's answer for the row.
    void check(int fd, const PathCase& c, const char* resolver) {
        if (c.result < 0) {
            EXPECT_EQ(fd, c.result) << resolver;
            // An open that should have failed but succeeded still hands over a descriptor, which
            // is closed so that later rows do not run with it leaked.
            if (fd >= 0)
                ::close(fd);
            return;
        }
        ASSERT_GE(fd, 0) << resolver;
        // Zero filling plus a read of at most 15 bytes keeps the text terminated for the string
        // comparison.
        char buf[16] = {};
        EXPECT_EQ(::read(fd, buf, sizeof(buf) - 1), 6) << resolver;
        EXPECT_STREQ(buf, "inside") << resolver;
        ::close(fd);
    }

    int m_root_fd = -1;
};

TEST_P(Confinement, Openat2) {
    const PathCase& c = GetParam();
    check(kernel::open_beneath(m_root_fd, c.path, O_RDONLY, 0), c, "openat2");
}

TEST_P(Confinement, ComponentWalk) {
    const PathCase& c = GetParam();
    check(kernel::open_beneath_walk(m_root_fd, c.path, O_RDONLY, 0), c, "walk");
}

TEST_P(Confinement, FilpOpen) {
    const PathCase& c = GetParam();
    // No root descriptor is passed here, and an error arrives encoded in the pointer, so IS_ERR
    // has to come before any use of the file.
    struct file* f = filp_open(c.path, O_RDONLY, 0);
    if (c.result < 0) {
        ASSERT_TRUE(IS_ERR(f));
        EXPECT_EQ(PTR_ERR(f), c.result);
        return;
    }
    ASSERT_FALSE(IS_ERR_OR_NULL(f));
    char buf[16] = {};
    loff_t pos = 0;
    EXPECT_EQ(kernel_read(f, buf, sizeof(buf) - 1, &pos), 6);
    EXPECT_STREQ(buf, "inside");
    EXPECT_EQ(filp_close(f, nullptr), 0);
}

// A ".." met while anything is renamed on the host makes the host kernel ask for a retry (EAGAIN):
// the open still succeeds, however busy the host is.
TEST_F(Confinement, AParentStepOpensWhileTheHostRenamesElsewhere) {
    // Both names lie outside the unit root, so the renames never touch a component of the path
    // being opened.
    const fs::path a = dir() / "renamed.a", b = dir() / "renamed.b";
    tmtest::write_file(a, "x");
    std::atomic<bool> stop{false};
    std::atomic<long> renames{0};
    std::thread renamer([&] {
        while (!stop.load()) {
            ::rename(a.c_str(), b.c_str());
            ::rename(b.c_str(), a.c_str());
            // Counts attempts, since the rename results are ignored; the total just gives context
            // to a failure message.
            renames += 2;
        }
    });
    int failed = 0, last = 0;
    // Ten failures end the loop early, so a persistent error does not cost all 20000 rounds.
    for (int i = 0; i < 20000 && failed < 10; ++i) {
        const int fd = kernel::open_beneath(m_root_fd, "etc/daq/../daq/adc/../adc/factory.ini", O_RDONLY, 0);
        if (fd < 0) {
            ++failed;
            last = fd;
        } else {
            ::close(fd);
        }
    }
    stop = true;
    // The thread uses locals by reference and must be joined before they go away; destroying a
    // joinable std::thread would also terminate the program.
    renamer.join();
    EXPECT_EQ(failed, 0) << "last error " << last << " beside " << renames.load() << " renames";
}

// The walk must give the answer openat2 gives, for any mix of names, dots and links.
TEST_F(Confinement, WalkAgreesWithOpenat2OnRandomPaths) {
    // The empty part produces doubled or trailing slashes: "etc", "", "daq" joins to "etc//daq".
    const char* const parts[] = {"etc", "daq", "adc",   "factory.ini", "..",         ".",     "",
                                 "up",  "ok",  "up_in", "dirlink",     "escape_dir", "loop1", "missing"};
    // The fixed seed gives the same paths on each run, so a reported mismatch can be reproduced.
    std::mt19937 rng(2658);
    for (int round = 0; round < 3000; ++round) {
        std::string path = rng() % 2 ? "/" : "";
        const int n = 1 + static_cast<int>(rng() % 6);
        for (int i = 0; i < n; ++i) {
            if (i)
                path += '/';
            path += parts[rng() % std::size(parts)];
        }
        const int a = kernel::open_beneath(m_root_fd, path.c_str(), O_RDONLY, 0);
        const int b = kernel::open_beneath_walk(m_root_fd, path.c_str(), O_RDONLY, 0);
        if (a < 0 || b < 0) {
            // A success counts as 0 here, because descriptor numbers carry no meaning: results 7
            // and -ENOENT compare as 0 against -ENOENT and fail.
            EXPECT_EQ(a < 0 ? a : 0, b < 0 ? b : 0) << path;
        } else {
            struct stat sa, sb;
            ASSERT_EQ(::fstat(a, &sa), 0);
            ASSERT_EQ(::fstat(b, &sb), 0);
            // Two successful opens must also have reached the same file, which matching success
            // alone would not show.
            EXPECT_EQ(sa.st_ino, sb.st_ino) << path;
        }
        // The resolver arrives where the open does, at a path without links, or fails alike.
        std::string resolved;
        const int r = kernel::resolve_beneath(m_root_fd, path.c_str(), &resolved);
        if (a >= 0) {
            ASSERT_EQ(r, 0) << path;
            // The leading slash is dropped because std::filesystem discards the left side when an
            // absolute path is appended: root() / "/etc" would be the host's /etc.
            const fs::path at = root() / resolved.substr(1);
            // The root is a separate case, since appending an empty path would add a trailing
            // slash and spoil the comparison. Otherwise the two sides differ if resolved still
            // passes through a link.
            const fs::path plain =
                resolved == "/" ? fs::canonical(root()) : fs::canonical(root()) / resolved.substr(1);
            EXPECT_EQ(fs::canonical(at), plain) << path << " " << resolved;
            struct stat sa, sr;
            ASSERT_EQ(::fstat(a, &sa), 0);
            ASSERT_EQ(::stat(at.c_str(), &sr), 0);
            EXPECT_EQ(sa.st_ino, sr.st_ino) << path << " " << resolved;
        } else if (a == -EXDEV || a == -ELOOP) {
            EXPECT_EQ(r, a) << path;
        }
        if (a >= 0)
            ::close(a);
        if (b >= 0)
            ::close(b);
    }
}

TEST_F(Confinement, RealpathNamesWhereLinksLead) {
    struct Row {
        const char* path;
        int result;
        const char* resolved;
    };
    fs::create_symlink("../daq/adc/new.ini", root() / "etc/daq/dangling");
    const Row rows[] = {
        {"/etc/daq/ok", 0, "/etc/daq/adc/factory.ini"},
        {"etc/daq/up_in", 0, "/etc/daq/adc/factory.ini"},
        {"/dirlink/adc/factory.ini", 0, "/etc/daq/adc/factory.ini"},
        {"/etc/daq/adc/new.ini", 0, "/etc/daq/adc/new.ini"}, // a file still to be made
        {"/etc/daq/dangling", 0, "/etc/daq/adc/new.ini"},    // a link to one
        {"/etc/daq/adc/..", 0, "/etc/daq"},
        {"/", 0, "/"},
        {"/etc/up", -EXDEV, ""},
        {"/etc/link_abs", -EXDEV, ""},
        {"/escape_dir/x.ini", -EXDEV, ""},
        {"/missing/x.ini", -ENOENT, ""},
        {"/loop1", -ELOOP, ""},
    };
    for (const Row& row : rows) {
        // The marker text shows that a failed call leaves the caller's buffer alone.
        char buf[256] = "unchanged";
        EXPECT_EQ(kernel_realpath(row.path, buf, sizeof(buf)), row.result) << row.path;
        EXPECT_STREQ(buf, row.result == 0 ? row.resolved : "unchanged") << row.path;
    }
    // The resolved path has 24 characters plus the terminator, so 8 bytes cannot hold it and the
    // call reports an error instead of cutting it short.
    char small[8];
    EXPECT_EQ(kernel_realpath("/etc/daq/ok", small, sizeof(small)), -ENAMETOOLONG);
}

// This supplies rows to the TEST_P tests; the TEST_F ones run once. Row names become test names,
// so they must be unique and use letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Paths, Confinement, ::testing::ValuesIn(kPathCases),
                         [](const auto& info) { return std::string(info.param.name); });

using Files = ktest::UnitTest;

TEST_F(Files, BothResolversFollowFinalLinksForDirectoriesAndCreation) {
    fs::create_directories(root() / "etc/daq");
    fs::create_symlink("etc/daq", root() / "dirlink");
    fs::create_symlink("daq/new.ini", root() / "etc/dangling");
    const int root_fd = ::open(root().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(root_fd, 0);
    using Resolver = int (*)(int, const char*, int, mode_t);
    // The casts give both functions one pointer type, so the same steps run against either
    // resolver.
    for (Resolver resolve : {Resolver(kernel::open_beneath), Resolver(kernel::open_beneath_walk)}) {
        int fd = resolve(root_fd, "/dirlink", O_RDONLY | O_DIRECTORY, 0);
        EXPECT_GE(fd, 0);
        ::close(fd);
        fd = resolve(root_fd, "/etc/dangling", O_WRONLY | O_CREAT, 0600);
        EXPECT_GE(fd, 0) << "creation through a link whose target is inside";
        ::close(fd);
        EXPECT_TRUE(fs::exists(root() / "etc/daq/new.ini"));
        // Removing the file makes the link dangle again, so the second resolver has to create the
        // target too instead of finding the first one's.
        fs::remove(root() / "etc/daq/new.ini");
        // With O_NOFOLLOW a link as the last component is itself the error, whether or not its
        // target exists.
        EXPECT_EQ(resolve(root_fd, "/etc/dangling", O_RDONLY | O_NOFOLLOW, 0), -ELOOP);
        fd = resolve(root_fd, "/", O_RDONLY | O_DIRECTORY, 0);
        EXPECT_GE(fd, 0);
        ::close(fd);
    }
    ::close(root_fd);
}

TEST_F(Files, CreationOutsideTheRootIsRefusedAndLeavesNothing) {
    // Seen from the root, this link and "/../made_outside" name the same outside file, so one
    // existence check at the end covers both attempts.
    fs::create_symlink("../made_outside", root() / "out");
    for (const char* path : {"/../made_outside", "/out"}) {
        struct file* f = filp_open(path, O_WRONLY | O_CREAT | O_TRUNC, 0);
        ASSERT_TRUE(IS_ERR(f)) << path;
        EXPECT_EQ(PTR_ERR(f), -EXDEV) << path;
    }
    EXPECT_FALSE(fs::exists(dir() / "made_outside"));
}

TEST_F(Files, WriteThenReadAtExplicitPositions) {
    fs::create_directories(root() / "tmp");
    struct file* f = filp_open("/tmp/data", O_RDWR | O_CREAT | O_TRUNC, 0);
    ASSERT_FALSE(IS_ERR_OR_NULL(f));
    loff_t pos = 0;
    EXPECT_EQ(kernel_write(f, "hello ", 6, &pos), 6);
    EXPECT_EQ(kernel_write(f, "world", 5, &pos), 5);
    EXPECT_EQ(pos, 11);
    EXPECT_EQ(i_size_read(file_inode(f)), 11);

    // Reading 3 bytes from 6 gives "wor" and moves to 9. Two of the 11 bytes remain, so the next
    // read returns 2 and the one after it 0.
    pos = 6;
    char buf[16] = {};
    EXPECT_EQ(kernel_read(f, buf, 3, &pos), 3);
    EXPECT_STREQ(buf, "wor");
    EXPECT_EQ(pos, 9);
    EXPECT_EQ(kernel_read(f, buf, sizeof(buf), &pos), 2) << "short read at the end";
    EXPECT_EQ(kernel_read(f, buf, sizeof(buf), &pos), 0);

    pos = 2;
    // Overwrites bytes 2 and 3 in place; the rest of the file and its length stay as they were.
    EXPECT_EQ(kernel_write(f, "LL", 2, &pos), 2);
    EXPECT_EQ(filp_close(f, nullptr), 0);
    EXPECT_EQ(tmtest::read_file(root() / "tmp/data"), "heLLo world");
}

TEST_F(Files, ModeZeroCreatesAnOwnerReadableFile) {
    struct file* f = filp_open("/made", O_WRONLY | O_CREAT | O_TRUNC, 0);
    ASSERT_FALSE(IS_ERR_OR_NULL(f));
    filp_close(f, nullptr);
    struct stat st;
    ASSERT_EQ(::stat((root() / "made").c_str(), &st), 0);
    // A requested mode of 0 ends up as 0600, since the file would otherwise have no permission
    // bits at all.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    f = filp_open("/made_0640", O_WRONLY | O_CREAT, 0640);
    ASSERT_FALSE(IS_ERR_OR_NULL(f));
    filp_close(f, nullptr);
    ASSERT_EQ(::stat((root() / "made_0640").c_str(), &st), 0);
    // Just the owner bits are compared, because the host's umask may clear the group bit: 0640
    // under umask 077 becomes 0600.
    EXPECT_EQ(st.st_mode & 0700, 0600u);
}

TEST_F(Files, ReadOnlyWithCreateReadsAnExistingFile) {
    // The command-output reads open with O_RDONLY | O_CREAT and mode 0.
    tmtest::write_file(root() / "tmp/out.txt", "1.2.3\n");
    // O_CREAT without O_TRUNC leaves existing content alone, so the size is still the 6 bytes
    // written above.
    struct file* f = filp_open("/tmp/out.txt", O_RDONLY | O_CREAT, 0);
    ASSERT_FALSE(IS_ERR_OR_NULL(f));
    const loff_t size = i_size_read(file_inode(f));
    EXPECT_EQ(size, 6);
    char buf[16] = {};
    loff_t pos = 0;
    EXPECT_EQ(kernel_read(f, buf, static_cast<size_t>(size), &pos), size);
    filp_close(f, nullptr);
}

TEST_F(Files, AppendAdvancesToTheEnd) {
    tmtest::write_file(root() / "log", "abc");
    struct file* f = filp_open("/log", O_WRONLY | O_APPEND, 0);
    ASSERT_FALSE(IS_ERR_OR_NULL(f));
    loff_t pos = 0;
    EXPECT_EQ(kernel_write(f, "de", 2, &pos), 2);
    // Appending ignores the position passed in: 2 bytes land after the existing 3, and pos becomes
    // 5, not 2.
    EXPECT_EQ(pos, 5);
    filp_close(f, nullptr);
    EXPECT_EQ(tmtest::read_file(root() / "log"), "abcde");
}

TEST_F(Files, OpenErrorsComeBackAsErrorPointers) {
    fs::create_directories(root() / "dir");
    struct Row {
        const char* path;
        int flags;
        int error;
    };
    // O_CREAT makes just the last name, so a missing parent directory still gives -ENOENT.
    const Row rows[] = {
        {"/nothing", O_RDONLY, -ENOENT},
        {"/dir", O_WRONLY, -EISDIR},
        {"/nodir/file", O_WRONLY | O_CREAT, -ENOENT},
    };
    for (const Row& r : rows) {
        struct file* f = filp_open(r.path, r.flags, 0);
        ASSERT_TRUE(IS_ERR(f)) << r.path;
        EXPECT_EQ(PTR_ERR(f), r.error) << r.path;
    }
    // Closing an error pointer is answered with -EBADF, so it must not be followed as if it were a
    // file.
    EXPECT_EQ(filp_close(static_cast<struct file*>(ERR_PTR(-ENOENT)), nullptr), -EBADF);
}

struct Walk {
    // Must stay the first member: collect receives a pointer to this context and casts it back to
    // the whole Walk.
    dir_context ctx;
    std::vector<std::string> names;
    std::vector<unsigned> types;
    size_t stop_after = SIZE_MAX;
};

// A nonzero return stops the walk. The limit is tested before recording, so with stop_after 3 the
// fourth entry is refused and not stored.
int collect(dir_context* ctx, const char* name, int namelen, loff_t, u64, unsigned int d_type) {
    auto* w = reinterpret_cast<Walk*>(ctx);
    if (w->names.size() >= w->stop_after)
        return 1;
    // Copies by the given length and so does not rely on the name being terminated.
    w->names.emplace_back(name, static_cast<size_t>(namelen));
    w->types.push_back(d_type);
    return 0;
}

TEST_F(Files, RenameReplacesWithinTheRootOnly) {
    tmtest::write_file(root() / "etc/new", "new");
    tmtest::write_file(root() / "etc/old", "old");
    tmtest::write_file(dir() / "secret.txt", "outside");
    EXPECT_EQ(kernel_rename("/etc/new", "/etc/old"), 0);
    EXPECT_EQ(tmtest::read_file(root() / "etc/old"), "new");
    EXPECT_FALSE(fs::exists(root() / "etc/new"));
    // Escapes are tried in both directions, as target and as source. The final read of secret.txt
    // shows that neither replaced nor moved it.
    EXPECT_EQ(kernel_rename("/etc/old", "/../secret.txt"), -EXDEV);
    EXPECT_EQ(kernel_rename("/../secret.txt", "/etc/stolen"), -EXDEV);
    EXPECT_EQ(kernel_rename("/etc/old", "/etc/.."), -EINVAL);
    EXPECT_EQ(kernel_rename("/etc/missing", "/etc/x"), -ENOENT);
    EXPECT_EQ(tmtest::read_file(dir() / "secret.txt"), "outside");
}

TEST_F(Files, UnlinkRemovesALinkNotItsTarget) {
    tmtest::write_file(root() / "etc/target", "x");
    fs::create_symlink("target", root() / "etc/link");
    EXPECT_EQ(kernel_unlink("/etc/link"), 0);
    EXPECT_TRUE(fs::exists(root() / "etc/target"));
    EXPECT_EQ(kernel_unlink("/etc/link"), -ENOENT);
    EXPECT_EQ(kernel_unlink("/etc"), -EISDIR);
    // The path is refused with -EXDEV although this test creates no such file, so the answer does
    // not depend on what exists outside.
    EXPECT_EQ(kernel_unlink("/../secret.txt"), -EXDEV);
}

TEST_F(Files, FsyncFlushesAnOpenFile) {
    struct file* f = filp_open("/synced", O_WRONLY | O_CREAT, 0644);
    ASSERT_FALSE(IS_ERR(f));
    loff_t pos = 0;
    ASSERT_EQ(kernel_write(f, "abc", 3, &pos), 3);
    EXPECT_EQ(vfs_fsync(f, 0), 0);
    // The second argument asks for a data-only sync; both forms must succeed on an open file.
    EXPECT_EQ(vfs_fsync(f, 1), 0);
    filp_close(f, nullptr);
    EXPECT_EQ(vfs_fsync(nullptr, 0), -EINVAL);
}

TEST_F(Files, IterateDirDeliversEveryEntryWithItsType) {
    tmtest::write_file(root() / "media/a.txt", "x");
    fs::create_directories(root() / "media/sub");
    fs::create_symlink("a.txt", root() / "media/ln");
    struct file* d = filp_open("/media", O_RDONLY, 0);
    ASSERT_FALSE(IS_ERR_OR_NULL(d));
    Walk w{{collect, 0}, {}, {}};
    EXPECT_EQ(iterate_dir(d, &w.ctx), 0);
    filp_close(d, nullptr);

    // A set makes the host's listing order irrelevant but would hide duplicates, which the count
    // of 5 below catches. The link is expected as DT_LNK, not as the type of its target.
    std::set<std::pair<std::string, unsigned>> got;
    for (size_t i = 0; i < w.names.size(); ++i)
        got.insert({w.names[i], w.types[i]});
    const std::set<std::pair<std::string, unsigned>> want{
        {".", DT_DIR}, {"..", DT_DIR}, {"a.txt", DT_REG}, {"sub", DT_DIR}, {"ln", DT_LNK}};
    EXPECT_EQ(got, want);
    EXPECT_EQ(w.names.size(), 5u);
}

TEST_F(Files, IterateDirStopsWhenTheActorSaysSo) {
    for (int i = 0; i < 6; ++i)
        tmtest::write_file(root() / "d" / ("f" + std::to_string(i)), "");
    struct file* d = filp_open("/d", O_RDONLY, 0);
    ASSERT_FALSE(IS_ERR_OR_NULL(d));
    // Six files plus "." and ".." make 8 entries: this walk takes 3 and the next must deliver the
    // other 5. Being stopped by the actor still counts as success.
    Walk first{{collect, 0}, {}, {}, 3};
    EXPECT_EQ(iterate_dir(d, &first.ctx), 0);
    EXPECT_EQ(first.names.size(), 3u);
    // A second walk of the same open directory carries on with the entry that was refused.
    Walk rest{{collect, 0}, {}, {}};
    EXPECT_EQ(iterate_dir(d, &rest.ctx), 0);
    filp_close(d, nullptr);
    // The multiset keeps repeats, so its size counts deliveries; the set built from it counts
    // distinct names. Both being 8 rules out losses and repeats.
    std::multiset<std::string> all(first.names.begin(), first.names.end());
    all.insert(rest.names.begin(), rest.names.end());
    EXPECT_EQ(all.size(), 8u);
    EXPECT_EQ(std::set<std::string>(all.begin(), all.end()).size(), 8u) << "no entry twice";
}

TEST_F(Files, IterateDirOnAFileIsNotADirectory) {
    tmtest::write_file(root() / "plain", "x");
    struct file* f = filp_open("/plain", O_RDONLY, 0);
    ASSERT_FALSE(IS_ERR_OR_NULL(f));
    Walk w{{collect, 0}, {}, {}};
    EXPECT_EQ(iterate_dir(f, &w.ctx), -ENOTDIR);
    // The refusal comes before the actor has been given any entry.
    EXPECT_TRUE(w.names.empty());
    filp_close(f, nullptr);
}

TEST_F(Files, TheRootItselfOpensAsADirectory) {
    tmtest::write_file(root() / "top", "x");
    struct file* d = filp_open("/", O_RDONLY | O_DIRECTORY, 0);
    ASSERT_FALSE(IS_ERR_OR_NULL(d));
    Walk w{{collect, 0}, {}, {}};
    EXPECT_EQ(iterate_dir(d, &w.ctx), 0);
    EXPECT_NE(std::find(w.names.begin(), w.names.end(), "top"), w.names.end());
    filp_close(d, nullptr);
}

TEST(FilesWithoutRoot, MissingRootRefusesEveryOpen) {
    kernel::KernelOptions options;
    // Building the kernel over a missing directory does not fail here; the error appears at the
    // open. -ENOENT for a path that hosts normally have also shows there is no fallback to the
    // host's own root.
    options.root = "/nonexistent-tm2658-root";
    options.clock = std::make_unique<kernel::FastClock>();
    kernel::Kernel k(std::move(options));
    // Declared after the kernel, so it is destroyed first and does not outlive the kernel it
    // refers to.
    kernel::Scope scope(k);
    struct file* f = filp_open("/etc/passwd", O_RDONLY, 0);
    ASSERT_TRUE(IS_ERR(f));
    EXPECT_EQ(PTR_ERR(f), -ENOENT);
}

} // namespace
