// The unit root's kern.log: the line format, appending across restarts, the move to kern.log.1 at
// the size limit, records dropped while the writer is behind, and confinement to the root.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kernel/errno.h"
#include "kernel/log_file.h"
#include "tests/support/temp_dir.h"
#include "unit_fixture.h"

namespace {

namespace fs = std::filesystem;
using kernel::LogFile;
using kernel::LogLevel;
using kernel::LogLine;
using tmtest::read_file;
using LogFileTest = ktest::UnitTest;

// Checks the log by appending records and reading the file back from disk as a list of lines. The
// fixture tests open a LogFile inside their temporary root and compare contents only after a flush
// or once the file object is gone, because a background writer does the disk work. Small rotation
// and queue limits bring on the edge cases with a handful of lines, and a parameterised fixture
// repeats one refusal over several symbolic links.
std::vector<std::string> lines_of(const fs::path& path) {
    std::vector<std::string> out;
    std::istringstream in(read_file(path));
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

TEST(LogLineFormat, UnitTimeLevelAndText) {
    // The last field counts nanoseconds: 1801337000 is 1.801337 s, with the seconds padded to five
    // columns.
    EXPECT_EQ(kernel::format_log_line({LogLevel::Err, "!!! connection_set  mode=0", 1801337000}),
              "[    1.801337] err: !!! connection_set  mode=0");
    // Digits past the microsecond are cut, not rounded: .012345678 prints as .012345. Longer
    // seconds simply widen the field.
    EXPECT_EQ(kernel::format_log_line({LogLevel::Info, "x", 123456789012345678}),
              "[123456789.012345] info: x");
}

TEST_F(LogFileTest, LinesAreAppendedAcrossReopeningsInTheUnitsVarLog) {
    const fs::path path = LogFile::path_in(root());
    for (const char* text : {"first boot", "second boot"}) {
        int error = 0;
        auto file = LogFile::open(unit(), &error);
        ASSERT_TRUE(file) << error;
        // No flush follows. The file object dies at the end of each pass, and its queued line must
        // have reached the disk by then for the check below to hold.
        file->append({LogLevel::Info, text, 2000000});
    }
    EXPECT_EQ(lines_of(path), (std::vector<std::string>{"[    0.002000] info: first boot",
                                                        "[    0.002000] info: second boot"}));
    EXPECT_EQ(fs::status(path).permissions(), fs::perms(0644));
}

TEST_F(LogFileTest, AFullFileMovesToKernLog1AndANewOneBegins) {
    kernel::LogFileOptions options;
    // With its newline a line takes 31 bytes, so three make 93 and a fourth would reach 124, past
    // the limit.
    options.rotate_bytes = 100; // three 30-byte lines to a file
    int error = 0;
    auto file = LogFile::open(unit(), &error, options);
    ASSERT_TRUE(file);
    std::vector<std::string> written;
    for (int i = 0; i < 10; ++i) {
        const LogLine line{LogLevel::Warning, "line " + std::to_string(i), 0};
        written.push_back(kernel::format_log_line(line));
        file->append(line);
    }
    file->flush();
    const fs::path dir = root() / LogFile::kDirectory;
    const auto current = lines_of(dir / LogFile::kName);
    const auto old = lines_of(dir / LogFile::kOldName);
    // 10 lines of 30 bytes, three to a file: 9 are moved aside in turn, the last one is current.
    EXPECT_EQ(current, (std::vector<std::string>{written[9]}));
    EXPECT_EQ(old, (std::vector<std::string>(written.begin() + 6, written.begin() + 9)));
    EXPECT_FALSE(fs::exists(dir / "kern.log.2"));
    EXPECT_LE(fs::file_size(dir / LogFile::kOldName), options.rotate_bytes);
}

TEST_F(LogFileTest, RecordsDroppedWhileTheQueueIsFullAreCounted) {
    kernel::LogFileOptions options;
    options.queue_bytes = 100;
    int error = 0;
    auto file = LogFile::open(unit(), &error, options);
    ASSERT_TRUE(file);
    file->append({LogLevel::Info, std::string(200, 'x'), 0}); // never fits the queue
    file->append({LogLevel::Info, std::string(200, 'y'), 0});
    file->append({LogLevel::Info, "after", 5000});
    file->flush();
    // The notice stands before the first record accepted after the loss and carries that record's
    // time, 5000 ns.
    EXPECT_EQ(lines_of(LogFile::path_in(root())),
              (std::vector<std::string>{
                  "[    0.000005] warning: kern.log: 2 lines dropped while the disk was behind",
                  "[    0.000005] info: after"}));
}

// The writer ends once a burst is over; the next line starts another, and nothing is lost across.
TEST_F(LogFileTest, TheWriterEndsAfterABurstAndTheNextLineStartsAnother) {
    int error = 0;
    auto file = LogFile::open(unit(), &error);
    ASSERT_TRUE(file);
    EXPECT_FALSE(file->writing()) << "no thread before the first line";
    for (const char* text : {"burst one", "burst two"})
        file->append({LogLevel::Info, text, 0});
    file->flush();
    for (int i = 0; i < 1000 && file->writing(); ++i) // a guard only: the writer lingers 200 ms
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // With the old writer still running, the next line would not start a new one, so the test
    // stops here.
    ASSERT_FALSE(file->writing());
    file->append({LogLevel::Info, "later", 0});
    file->flush();
    EXPECT_EQ(lines_of(LogFile::path_in(root())),
              (std::vector<std::string>{"[    0.000000] info: burst one", "[    0.000000] info: burst two",
                                        "[    0.000000] info: later"}));
}

struct EscapeCase {
    const char* name;
    const char* link;   // made inside the root
    const char* target; // what it points to
};

class LogFileEscape : public LogFileTest, public ::testing::WithParamInterface<EscapeCase> {};

TEST_P(LogFileEscape, ALogThatLeadsOutOfTheRootIsRefused) {
    const EscapeCase& c = GetParam();
    fs::create_directories(root() / "var/log");
    fs::create_directories(dir() / "outside");
    // A link cannot be created over an existing name, so the empty var/log goes first. In the
    // kern.log case a missing file is no error.
    fs::remove(root() / c.link);
    // A relative target is resolved from the link's own directory: from root/var, "../../outside"
    // climbs to the directory that holds the root.
    fs::create_symlink(c.target, root() / c.link);
    int error = 0;
    EXPECT_FALSE(LogFile::open(unit(), &error));
    EXPECT_EQ(error, -EXDEV);
    EXPECT_TRUE(fs::is_empty(dir() / "outside"));
}

const EscapeCase kEscapes[] = {
    {"directory_link_up", "var/log", "../../outside"},
    {"directory_link_absolute", "var/log", "/tmp"},
    {"file_link_up", "var/log/kern.log", "../../../outside/kern.log"},
};

INSTANTIATE_TEST_SUITE_P(Links, LogFileEscape, ::testing::ValuesIn(kEscapes),
                         [](const ::testing::TestParamInfo<EscapeCase>& info) { return info.param.name; });

} // namespace
