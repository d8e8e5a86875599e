// Shell commands and the read-back of their output files, on a booted unit's userland.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "driver/system/shell.h"
#include "kernel/errno.h"
#include "kernel/slab.h"
#include "sim/userland/userland.h"
#include "tests/support/booted_unit.h"

namespace {

using tmtest::BootedUnit;

// Calls the driver's shell helpers directly and checks both the commands they run and the text
// they read back. The commands execute in the simulated userland, which journals them, and their
// output files lie under the unit's root directory on the host. Because these calls do not pass
// through an attribute, each test first opens a kernel::Scope on the unit's kernel. The read-back
// must fit one page together with its terminator, and the size cases probe that limit.
std::string unit_file(BootedUnit& u, const std::string& path) {
    // The leading slash is cut off because joining an absolute path would discard the root and
    // reach into the host's own file system. A file that cannot be opened reads as an empty
    // string.
    std::ifstream in(u.root() / path.substr(1));
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void put_unit_file(BootedUnit& u, const std::string& path, const std::string& text) {
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // driver opens the file.
    std::ofstream(u.root() / path.substr(1)) << text;
}

TEST(ShellCommand, RunsTheShellWithTheTextAndNoEnvironment) {
    BootedUnit u;
    kernel::Scope scope(u.kernel());
    // The result is a wait status with the exit code in its second byte, so exit code 1 comes back
    // as 256. The last command, false, decides it.
    EXPECT_EQ(execute_shell_command("echo one; false", UMH_WAIT_PROC), 1 << 8);
    EXPECT_EQ(execute_shell_command("true", UMH_WAIT_PROC), 0);

    // The unit's own threads run commands too: look for these two.
    std::vector<sim::JournalEntry> journal = u.unit().userland().journal();
    // The size test comes first, so that argv[2] is never read from a shorter entry.
    std::erase_if(journal, [](const sim::JournalEntry& e) {
        return e.argv.size() != 3 || (e.argv[2] != "echo one; false" && e.argv[2] != "true");
    });
    ASSERT_EQ(journal.size(), 2u);
    EXPECT_EQ(journal[0].path, "/bin/sh");
    EXPECT_EQ(journal[0].argv, (std::vector<std::string>{"/bin/sh", "-c", "echo one; false"}));
    EXPECT_TRUE(journal[0].envp.empty());
    EXPECT_EQ(journal[0].wait, UMH_WAIT_PROC);
    // One shell command can run several programs, and the journal lists them in order: echo, then
    // false.
    ASSERT_EQ(journal[0].programs.size(), 2u);
    EXPECT_EQ(journal[0].programs[1].argv, (std::vector<std::string>{"false"}));
    EXPECT_EQ(journal[1].argv[2], "true");
}

TEST(ShellCommand, OutputFileReadsBackAsText) {
    BootedUnit u;
    kernel::Scope scope(u.kernel());
    execute_shell_command("/usr/bin/echo hello > /tmp/out", UMH_WAIT_PROC);
    // The page starts full of 'x', so a missing terminator would show up in the string comparison.
    std::string page(PAGE_SIZE, 'x');
    ASSERT_EQ(read_command_output("/tmp/out", page.data(), true), 6);
    EXPECT_STREQ(page.c_str(), "hello\n");
}

// A file size and the result expected from reading it back; name becomes part of the test's name.
struct OutputCase {
    const char* name;
    std::size_t size; // bytes of output; 0: an empty file
    ssize_t result;
};

class CommandOutput : public ::testing::TestWithParam<OutputCase> {};

TEST_P(CommandOutput, FitsThePageWithItsTerminatorOrFails) {
    BootedUnit u;
    put_unit_file(u, "/tmp/out", std::string(GetParam().size, 'a'));
    kernel::Scope scope(u.kernel());
    // The extra byte past the page stays 0 unless the read writes too far.
    std::string page(PAGE_SIZE + 1, '\0');
    EXPECT_EQ(read_command_output("/tmp/out", page.data(), true), GetParam().result);
    EXPECT_EQ(page[PAGE_SIZE], '\0'); // nothing written past the page
    if (GetParam().result > 0) {
        EXPECT_EQ(std::string(page.c_str()), std::string(GetParam().size, 'a'));
    }
}

// The terminator needs one byte, so 4095 bytes just fit in a page of 4096 and 4096 do not. An
// empty file fails with the same code as one that is too long.
INSTANTIATE_TEST_SUITE_P(Sizes, CommandOutput,
                         ::testing::Values(OutputCase{"empty", 0, -EPERM}, OutputCase{"one_byte", 1, 1},
                                           OutputCase{"page_less_one", 4095, 4095},
                                           OutputCase{"whole_page", 4096, -EPERM},
                                           OutputCase{"beyond_page", 10000, -EPERM}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ShellCommand, MissingOutputFileIsCreatedEmptyAndFails) {
    BootedUnit u;
    kernel::Scope scope(u.kernel());
    std::string page(PAGE_SIZE, '\0');
    // Opening creates the file, so the failure comes from its being empty. That is why no open
    // error is logged even though logging was asked for.
    EXPECT_EQ(read_command_output("/tmp/never-written", page.data(), true), -EPERM);
    EXPECT_TRUE(std::filesystem::exists(u.root() / "tmp/never-written"));
    EXPECT_FALSE(u.logged("filp_open: /tmp/never-written"));
}

TEST(ShellCommand, OpenFailureIsLoggedWhenAsked) {
    BootedUnit u;
    kernel::Scope scope(u.kernel());
    std::string page(PAGE_SIZE, '\0');
    // The silent call must come first: once the second call has logged the message, its absence
    // could no longer be checked.
    EXPECT_EQ(read_command_output("/no-such-dir/out", page.data(), false), -EPERM);
    EXPECT_FALSE(u.logged("filp_open: /no-such-dir/out"));
    EXPECT_EQ(read_command_output("/no-such-dir/out", page.data(), true), -EPERM);
    EXPECT_EQ(u.log_level("filp_open: /no-such-dir/out"), kernel::LogLevel::Err);
    // A path that climbs out of the unit's root must fail like one that cannot be opened.
    EXPECT_EQ(read_command_output("/../outside", page.data(), true), -EPERM);
    EXPECT_EQ(unit_file(u, "/tmp/out"), "");
}

} // namespace
