// INI text reader and writer: how tokens become entries, what a file yields when it is long, empty
// or odd, the exact text written, the atomic replacement of files and the single-key update.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "driver/config/ini.h"
#include "ini_entries.h"
#include "kernel/errno.h"
#include "tests/support/booted_unit.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

using ini_test::Entries;
using ini_test::entries_of;

// The entries are copied into strings of their own before the dictionary is freed, so the result
// outlives it.
Entries parse(const std::string& text) {
    dictionary* d = iniparser_load_string(text.c_str());
    EXPECT_NE(d, nullptr);
    Entries out = entries_of(d);
    iniparser_freedict(d);
    return out;
}

using tmtest::read_file;
using tmtest::write_file;

struct ParseCase {
    // Also the suffix of the test's name, so it must be unique and hold only letters, digits and
    // underscores.
    const char* name;
    // parse() passes this on as a C string, so the reader sees it only up to the first NUL.
    std::string text;
    Entries entries;
};

// Longer than the 256 characters kept of a token. "DisplayName=" uses 12 of them, which leaves 244
// for the value. It must be defined above the table, whose initialisation reads it.
const std::string kLongToken(300, 'x');

// A line without "=" becomes a section if it has at least three characters, and its first and last
// are dropped whatever they are: "[Device]" gives "Device", but ";note" gives "not". Spaces inside
// such a name turn into 0xFF bytes, as the "# a comment" row shows. A repeated key takes the new
// value in its old slot. In the long-key row the section's 250 characters, a colon and "SaveTime"
// make 259, over the 255 allowed, so that entry is left out and reading goes on.
const ParseCase kParseCases[] = {
    {"sections_and_entries",
     "[Device]\nSamplingFrequency=100000.000\n[AIN1]\nFilterType=Sinc\n",
     {{"Device:SamplingFrequency", "100000.000"}, {"AIN1:FilterType", "Sinc"}}},
    {"spaces_around_equals",
     "[Device]\nSamplingFrequency = 2000.000\n",
     {{"Device:SamplingFrequency", "2000.000"}}},
    {"leading_spaces", "[Device]\n   Model=rt604\n", {{"Device:Model", "rt604"}}},
    {"value_cut_at_space", "[Device]\nDisplayName=Test Bench\n", {{"Device:DisplayName", "Test"}}},
    {"two_entries_on_a_line", "[Device]\nSaveTime=5 SaveFormat=csv\n", {{"Device:SaveTime", "5"}}},
    {"comment_becomes_section",
     "[Device]\n# a comment\nSaveTime=5\n",
     {{"\xFF"
       "a\xFF"
       "commen:SaveTime",
       "5"}}},
    {"comment_without_space", "[Device]\n;note\nSaveTime=5\n", {{"not:SaveTime", "5"}}},
    {"short_tokens_ignored", "[Device]\nab\nx\nSaveTime=5\n", {{"Device:SaveTime", "5"}}},
    {"blank_lines_and_crlf", "\r\n\r\n[Device]\r\n\r\n\tSaveTime=5\r\n\f\v", {{"Device:SaveTime", "5"}}},
    {"keys_before_first_section",
     "SaveTime=5\n[Device]\nSaveFormat=csv\n",
     {{"SaveTime", "5"}, {"Device:SaveFormat", "csv"}}},
    {"later_value_replaces",
     "[Device]\nSaveTime=5\nSaveFormat=bin\nSaveTime=60\n",
     {{"Device:SaveTime", "60"}, {"Device:SaveFormat", "bin"}}},
    {"case_is_kept",
     "[device]\nsamplingfrequency=1\n[Device]\nSamplingFrequency=2\n",
     {{"device:samplingfrequency", "1"}, {"Device:SamplingFrequency", "2"}}},
    {"empty_key_and_value", "[Device]\n=\nSaveTime=\n", {{"Device:", ""}, {"Device:SaveTime", ""}}},
    {"value_keeps_later_equals", "[Device]\nNetwork=a=b\n", {{"Device:Network", "a=b"}}},
    {"empty_text", "", {}},
    {"only_separators", "\n\n\r\t\n", {}},
    {"token_cut_at_256",
     "[Device]\nDisplayName=" + kLongToken + "\n",
     {{"Device:DisplayName", std::string(256 - 12, 'x')}}},
    {"key_over_255_skipped",
     "[" + std::string(250, 's') + "]\nSaveTime=5\n[Device]\nSaveTime=6\n",
     {{"Device:SaveTime", "6"}}},
    {"nul_ends_the_text",
     std::string("[Device]\nSaveTime=5\n\0SaveFormat=csv\n", 35),
     {{"Device:SaveTime", "5"}}},
};

class IniParse : public ::testing::TestWithParam<ParseCase> {
protected:
    // m_scope is built from the unit's kernel, so m_unit has to be declared before it: members are
    // built in that order and destroyed in reverse.
    IniParse() : m_unit(no_driver()), m_scope(m_unit.kernel()) {}
    // Static because it is called while the members are still being built. The tests call the
    // reader and writer directly and need no driver loaded.
    static tmtest::BootOptions no_driver() {
        tmtest::BootOptions options;
        options.load_driver = false;
        return options;
    }
    tmtest::BootedUnit m_unit;
    kernel::Scope m_scope;
};

TEST_P(IniParse, Entries) {
    // Whole lists are compared, so the order of the entries and any extra one count as well.
    EXPECT_EQ(parse(GetParam().text), GetParam().entries);
}

INSTANTIATE_TEST_SUITE_P(Text, IniParse, ::testing::ValuesIn(kParseCases),
                         [](const ::testing::TestParamInfo<ParseCase>& info) { return info.param.name; });

// Files of the unit root, read and written through the kernel's file access.
class IniFile : public IniParse {
protected:
    // The + 1 skips the leading slash, which `unit_path` must have: joining an absolute path would
    // replace the unit's root instead of extending it.
    fs::path host(const char* unit_path) const { return m_unit.root() / (unit_path + 1); }
};

// The fixture inherits a parameterised one, but plain TEST_F tests have no parameter, so none of
// them may call GetParam().
TEST_F(IniFile, MissingFileOrDirectoryGivesNoDictionary) {
    EXPECT_EQ(iniparser_load("/etc/daq/adc/missing.ini"), nullptr);
    EXPECT_EQ(iniparser_load("/etc/daq/adc"), nullptr);
    EXPECT_EQ(iniparser_load("/../outside.ini"), nullptr);
}

TEST_F(IniFile, EmptyFileGivesEmptyDictionary) {
    write_file(host("/etc/daq/adc/empty.ini"), "");
    dictionary* d = iniparser_load("/etc/daq/adc/empty.ini");
    ASSERT_NE(d, nullptr);
    // An empty file is no failure: the caller gets a dictionary with no entries, which it still
    // has to free.
    EXPECT_EQ(d->n, 0);
    iniparser_freedict(d);
}

TEST_F(IniFile, OnlyTheFirst65536BytesCountAndACutTokenIsDropped) {
    // Entries up to just past 65536 bytes: the one running over the limit is incomplete.
    std::string text = "[Device]\n";
    int lines = 0;
    // The margin of 100 bytes puts several whole entries behind the limit, besides the one that
    // straddles it.
    while (text.size() < kIniTextMax + 100)
        text += "Key" + std::to_string(lines++) + "=0123456789\n";
    // This lies wholly beyond the limit; if it were read, it would be the last entry and fail the
    // check on e.back().
    text += "Last=1\n";
    write_file(host("/etc/daq/adc/long.ini"), text);
    dictionary* d = iniparser_load("/etc/daq/adc/long.ini");
    ASSERT_NE(d, nullptr);
    const Entries e = entries_of(d);
    iniparser_freedict(d);
    const std::string head = text.substr(0, kIniTextMax);
    // Each line break inside the limit ends a complete line, and one of them belongs to
    // "[Device]". With 65536 bytes that leaves 3507 entries, Key0 to Key3506, and the four bytes
    // "Key3" of the next, which must yield nothing.
    const size_t complete = static_cast<size_t>(std::count(head.begin(), head.end(), '\n')) - 1;
    ASSERT_EQ(e.size(), complete);
    EXPECT_EQ(e.back().first, "Device:Key" + std::to_string(complete - 1));
    EXPECT_EQ(e.back().second, "0123456789");
}

TEST_F(IniFile, BinaryFileLoadsWhatItCan) {
    std::string text = "[Device]\nSaveTime=5\n";
    // Every byte value except 0, which would end the text.
    for (int i = 1; i < 256; ++i)
        text += static_cast<char>(i);
    // The line break in front ends the run of odd bytes, so that the section header starts a line
    // of its own.
    text += "\n[AIN1]\nSave=Enable\n";
    write_file(host("/etc/daq/adc/binary.ini"), text);
    dictionary* d = iniparser_load("/etc/daq/adc/binary.ini");
    ASSERT_NE(d, nullptr);
    EXPECT_STREQ(iniparser_getstring(d, "Device:SaveTime", nullptr), "5");
    EXPECT_STREQ(iniparser_getstring(d, "AIN1:Save", nullptr), "Enable");
    iniparser_freedict(d);
}

TEST_F(IniFile, StoreWritesExactTextInFirstInsertionOrder) {
    dictionary* d = iniparser_load_new();
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(iniparser_set(d, "Device:Model", "rt604"), 0);
    ASSERT_EQ(iniparser_set(d, "Device:SamplingFrequency", "1000.000"), 0);
    ASSERT_EQ(iniparser_set(d, "AIN1:FilterType", "Sinc"), 0);
    // Set after an AIN1 entry on purpose: entries are written in slot order, with a header
    // whenever the section changes, so "[Device]" appears a second time. A key without a colon,
    // like "bare" below, gets no header.
    ASSERT_EQ(iniparser_set(d, "Device:SaveTime", "5"), 0);
    ASSERT_EQ(iniparser_set(d, "bare", "1"), 0);
    ASSERT_EQ(iniparser_set(d, "Device:Model", "rt608"), 0); // replaced in place
    ASSERT_EQ(iniparser_store(d, "/etc/daq/adc/out.ini"), 0);
    iniparser_freedict(d);
    EXPECT_EQ(read_file(host("/etc/daq/adc/out.ini")),
              "[Device]\nModel=rt608\nSamplingFrequency=1000.000\n[AIN1]\nFilterType=Sinc\n"
              "[Device]\nSaveTime=5\nbare=1\n");
    struct stat st;
    ASSERT_EQ(::stat(host("/etc/daq/adc/out.ini").c_str(), &st), 0);
    // The mask keeps the permission bits together with set-user-ID, set-group-ID and sticky, so
    // the mode must be exactly 0644.
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_FALSE(fs::exists(host("/etc/daq/adc/") / kIniStoreTemporary));
}

TEST_F(IniFile, StoreKeepsEachEntryOnOneLine) {
    dictionary* d = iniparser_load_new();
    // The value is cut at its first line break when written; otherwise the rest would read back as
    // a section and a Model entry of its own.
    ASSERT_EQ(iniparser_set(d, "Device:DisplayName", "Bench\n[Device]\nModel=evil"), 0);
    ASSERT_EQ(iniparser_store(d, "/etc/daq/adc/out.ini"), 0);
    iniparser_freedict(d);
    EXPECT_EQ(read_file(host("/etc/daq/adc/out.ini")), "[Device]\nDisplayName=Bench\n");
}

TEST_F(IniFile, StoreThenLoadGivesTheSameEntries) {
    // Already in the writer's own form, with no spaces and each section only once, so the stored
    // file can be compared with it byte for byte.
    const std::string text = "[Device]\nModel=rt604\nSaveTime=5\n[AIN1]\nInputType=Differential\n"
                             "[MIN1]\nSource=VirtualCounter\n";
    dictionary* d = iniparser_load_string(text.c_str());
    ASSERT_EQ(iniparser_store(d, "/etc/daq/adc/round.ini"), 0);
    dictionary* back = iniparser_load("/etc/daq/adc/round.ini");
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(entries_of(back), entries_of(d));
    EXPECT_EQ(read_file(host("/etc/daq/adc/round.ini")), text);
    iniparser_freedict(back);
    iniparser_freedict(d);
}

TEST_F(IniFile, FailedStoreReportsAndLeavesTheOldFile) {
    // One dictionary serves all three failures: a failed store leaves it usable, and the caller
    // still frees it.
    dictionary* d = iniparser_load_string("[Device]\nSaveTime=60\n");
    // No such directory.
    EXPECT_EQ(iniparser_store(d, "/etc/daq/none/out.ini"), -ENOENT);
    // The target is a directory: the rename fails, the temporary file goes.
    fs::create_directories(host("/etc/daq/adc/dir.ini"));
    EXPECT_EQ(iniparser_store(d, "/etc/daq/adc/dir.ini"), -EISDIR);
    EXPECT_FALSE(fs::exists(host("/etc/daq/adc/") / kIniStoreTemporary));
    // Outside the unit root.
    EXPECT_EQ(iniparser_store(d, "/../out.ini"), -EXDEV);
    iniparser_freedict(d);
}

TEST_F(IniFile, StaleTemporaryFileIsReplacedNotFollowed) {
    // A link planted where the temporary file goes must not redirect the write.
    write_file(host("/etc/daq/adc/victim.txt"), "keep");
    // The link's target is relative, so it resolves to victim.txt in the same directory. Had the
    // writer opened the link, "keep" would be overwritten.
    fs::create_symlink("victim.txt", host("/etc/daq/adc/") / kIniStoreTemporary);
    dictionary* d = iniparser_load_string("[Device]\nSaveTime=60\n");
    ASSERT_EQ(iniparser_store(d, "/etc/daq/adc/out.ini"), 0);
    iniparser_freedict(d);
    EXPECT_EQ(read_file(host("/etc/daq/adc/victim.txt")), "keep");
    EXPECT_EQ(read_file(host("/etc/daq/adc/out.ini")), "[Device]\nSaveTime=60\n");
}

TEST_F(IniFile, SingleKeyUpdateKeepsTheRestOfTheFile) {
    write_file(host("/etc/daq/adc/factory.ini"),
               "[Device]\nModel=rt604\nModbusPort=15502\n[AIN1]\nSave=Disable\n");
    // The key is given without its section; the function places it under "Device". An existing key
    // changes in place, while the new DisplayName goes to the end, behind AIN1, and so brings a
    // second "[Device]" header.
    EXPECT_EQ(ini_update_device_key("/etc/daq/adc/factory.ini", "ModbusPort", "502"), 0);
    EXPECT_EQ(ini_update_device_key("/etc/daq/adc/factory.ini", "DisplayName", "Bench"), 0);
    EXPECT_EQ(read_file(host("/etc/daq/adc/factory.ini")),
              "[Device]\nModel=rt604\nModbusPort=502\n[AIN1]\nSave=Disable\n[Device]\nDisplayName=Bench\n");
}

TEST_F(IniFile, SingleKeyUpdateOfAMissingFileFails) {
    // The update does not create the file: a failed load ends it with -EINVAL and a log line.
    EXPECT_EQ(ini_update_device_key("/etc/daq/adc/none.ini", "ModbusPort", "502"), -EINVAL);
    EXPECT_TRUE(m_unit.logged("Failed to load INI file: /etc/daq/adc/none.ini"));
    EXPECT_FALSE(fs::exists(host("/etc/daq/adc/none.ini")));
}

TEST_F(IniFile, KeysAreBoundedAndExact) {
    dictionary* d = iniparser_load_new();
    const std::string long_key(300, 'k');
    // Here a long key is cut to 255 characters, not refused. Lookups cut theirs the same way, so
    // both the 255 and the 300 character forms find the entry.
    ASSERT_EQ(iniparser_set(d, long_key.c_str(), "v"), 0);
    EXPECT_STREQ(iniparser_getstring(d, std::string(255, 'k').c_str(), nullptr), "v");
    EXPECT_STREQ(iniparser_getstring(d, long_key.c_str(), nullptr), "v");
    EXPECT_EQ(iniparser_set(d, nullptr, "v"), -EINVAL);
    // Neither a prefix nor another case matches, so the caller's default comes back.
    EXPECT_STREQ(iniparser_getstring(d, "K", "none"), "none");
    iniparser_freedict(d);
}

} // namespace
