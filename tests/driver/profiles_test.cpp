// Configuration persistence on a booted unit: the stored profile's exact text against the golden key
// table and live reads, loads that go through the handlers (registers follow), the factory
// configuration at probe, profile names, listings and deletion, and saves that survive a kill.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "driver/config/attr_by_name.h"
#include "driver/config/ini.h"
#include "driver/config/profiles.h"
#include "driver/core/regs.h"
#include "iio/attr.h"
#include "iio/buffer.h"
#include "kernel/errno.h"
#include "kernel/slab.h"
#include "tests/support/booted_unit.h"
#include "tests/support/per_model.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;
using tmtest::BootedUnit;

namespace {

using tmtest::read_file;
using tmtest::write_file;

// The relative "etc/daq/adc" matters: fs::path drops the left side when the right side starts with
// a slash, which would point the tests at the host's own /etc.
fs::path config_dir(BootedUnit& u) {
    return u.root() / "etc/daq/adc";
}

// The persisted keys in their stored order for a model: the golden table of the 8-channel unit,
// without the sections of the analog channels a 4-channel unit lacks.
std::vector<std::string> golden_keys(int channels) {
    // If the table cannot be opened, getline fails at once and the result is empty, so the
    // expected profile is empty too and the comparison with a real save fails.
    std::ifstream in(std::string(TM_SOURCE_DIR) + "/tests/driver/golden/profile_keys_8ch.txt");
    std::vector<std::string> lines;
    bool skip = false;
    for (std::string line; std::getline(in, line);) {
        // For "[AIN5]" substr(4) is "5]", and stoi stops at the bracket and gives 5. With 4
        // channels that is over the limit, so the header and every key line after it are dropped
        // until the next header decides again.
        if (line.starts_with("[AIN"))
            skip = std::stoi(line.substr(4)) > channels;
        else if (line.starts_with("["))
            skip = false;
        if (!skip)
            lines.push_back(line);
    }
    return lines;
}

// The published file of an attribute of a section: "Name" for Device, the channel's file otherwise.
std::string file_of(BootedUnit& u, const std::string& section, const std::string& name) {
    // Device keys are files of their own name. For a channel section the file is the channel's
    // prefix, an underscore and the key. A section that matches no extend_name falls through to
    // the bare name at the end.
    if (section == "Device")
        return name;
    iio_dev* dev = u.dev();
    for (int c = 0; c < dev->num_channels; ++c) {
        if (section == dev->channels[c].extend_name)
            return iio::channel_prefix(dev->channels[c]) + "_" + name;
    }
    return name;
}

// The text a store must write now: every golden key whose attribute reads, with the live text.
std::string expected_profile(BootedUnit& u, int channels) {
    std::string text;
    std::string section;
    // The header waits for the first key that reads, so a section in which no key reads leaves no
    // empty "[...]" line. The flag is reset at each header of the golden table.
    bool header_written = false;
    for (const std::string& line : golden_keys(channels)) {
        if (line.starts_with("[")) {
            section = line.substr(1, line.size() - 2);
            header_written = false;
            continue;
        }
        // An attribute that does not read is left out rather than stored empty. One that reads as
        // a lone newline is kept and gives "key=" with nothing after it.
        std::optional<std::string> value = u.read_attr(file_of(u, section, line));
        if (!value)
            continue;
        // Reads end in a newline that is not part of the value. Just one is taken off, so
        // "2000.000\n" becomes the line "SamplingFrequency=2000.000".
        if (!value->empty() && value->back() == '\n')
            value->pop_back();
        if (!header_written)
            text += "[" + section + "]\n";
        header_written = true;
        text += line + "=" + *value + "\n";
    }
    return text;
}

// The parameter is the unit's channel count. It picks the model to boot and also the golden
// sections to expect, so the two cannot drift apart.
class Profiles : public tmtest::PerModel {};

TEST_P(Profiles, SavedTextIsTheGoldenKeysWithTheirLiveValues) {
    BootedUnit u(tmtest::model(GetParam()));
    ASSERT_EQ(u.write_attr("SamplingFrequency", "2000"), 4);
    // The name may end in one newline, as echo sends it. The result counts it: nine characters and
    // the newline make 10.
    ASSERT_EQ(u.write_attr("IniSave", "daily.ini\n"), 10);
    const std::string text = read_file(config_dir(u) / "daily.ini");
    // The expected text is read from the live attributes after the save, so no setting may be
    // changed between the two lines.
    EXPECT_EQ(text, expected_profile(u, GetParam()));
    // What works today is in it, whatever else joins it later.
    EXPECT_NE(text.find("[Device]\n"), std::string::npos);
    // The leading newline in the pattern pins the key to the start of a line, so a longer key that
    // ends in the same word cannot match.
    EXPECT_NE(text.find("\nSamplingFrequency=2000.000\n"), std::string::npos);
    EXPECT_NE(text.find("[AIN1]\nTriggerLevel=0.00000000\n"), std::string::npos);
    EXPECT_NE(text.find("\nInputTypeAvailable=Differential,SingleEnded,IEPE,Current,PE\n"),
              std::string::npos);
    EXPECT_NE(text.find("[MIN2]\nTriggerLevel=0\nSave=Disable\nSource=VirtualCounter\n"), std::string::npos);
    // Comparing the two truth values checks both directions: the fifth channel must be present
    // with 8 channels and absent with 4.
    EXPECT_EQ(text.find("[AIN5]") != std::string::npos, GetParam() == 8);
    EXPECT_TRUE(u.logged("Save /etc/daq/adc/daily.ini"));
    // The logged ret counts the newline that the logged value leaves out: "2000.000" is 8
    // characters, so ret is 9.
    EXPECT_TRUE(u.logged("read Device:SamplingFrequency=2000.000,ret=9"));
}

// Three settings are saved, changed to other values and loaded back. The registers and the ADC
// rate are compared with what they held at the save, which shows that a load reaches the hardware
// and not just the values the attributes report.
TEST_P(Profiles, LoadGoesThroughTheHandlersAndTheRegistersFollow) {
    BootedUnit u(tmtest::model(GetParam()));
    ASSERT_EQ(u.write_attr("SamplingFrequency", "2000"), 4);
    ASSERT_EQ(u.write_attr("TriggerMode", "Posedge"), 7);
    ASSERT_EQ(u.write_attr(file_of(u, "AIN1", "InputRange"), "2.5"), 3);
    ASSERT_EQ(u.write_attr("IniSave", "bench.ini"), 9);
    const std::string saved = read_file(config_dir(u) / "bench.ini");
    const std::vector<u32> registers = {regs::kFpgaSampleDivider, regs::kFpgaTriggerMode,
                                        regs::kFpgaFrontEndLow, regs::kFpgaFrontEndHigh};
    std::vector<u32> before;
    for (u32 reg : registers)
        before.push_back(u.fpga().stored(reg));
    const u32 rate = u.adc(0).output_rate_mhz();

    ASSERT_EQ(u.write_attr("SamplingFrequency", "500"), 3);
    ASSERT_EQ(u.write_attr("TriggerMode", "Default"), 7);
    ASSERT_EQ(u.write_attr(file_of(u, "AIN1", "InputRange"), "10"), 2);
    // Without a divider that really moved, the comparison after the load would pass even if the
    // load did nothing.
    ASSERT_NE(u.fpga().stored(regs::kFpgaSampleDivider), before[0]);

    ASSERT_EQ(u.write_attr("IniLoad", "bench.ini\n"), 10);
    EXPECT_TRUE(u.logged("Load /etc/daq/adc/bench.ini"));
    for (std::size_t i = 0; i < registers.size(); ++i)
        EXPECT_EQ(u.fpga().stored(registers[i]), before[i]) << std::hex << registers[i];
    EXPECT_EQ(u.adc(0).output_rate_mhz(), rate);
    EXPECT_EQ(u.read_attr("SamplingFrequency"), "2000.000\n");
    // Saving again gives the same file: every value came back.
    ASSERT_EQ(u.write_attr("IniSave", "again.ini"), 9);
    // Byte equality covers the whole stored profile, including keys this test never touches, so a
    // load that disturbs an unrelated setting is caught as well.
    EXPECT_EQ(read_file(config_dir(u) / "again.ini"), saved);
}

TEST_P(Profiles, SurviveAReloadOfTheDriverOnTheSameRoot) {
    BootedUnit u(tmtest::model(GetParam()));
    ASSERT_EQ(u.write_attr("SamplingFrequency", "2000"), 4);
    ASSERT_EQ(u.write_attr("IniSave", "kept.ini"), 8);
    u.unload();
    ASSERT_EQ(u.load(), 0);
    // A new probe starts from 100000.000 again. Neither setting the rate nor saving it in a
    // profile changes what the next probe applies; the saved 2000.000 comes back only through
    // IniLoad.
    EXPECT_EQ(u.read_attr("SamplingFrequency"), "100000.000\n");
    const std::string listing = u.read_attr("IniLoadAvailable").value_or("");
    EXPECT_NE(listing.find("kept.ini"), std::string::npos) << listing;
    ASSERT_EQ(u.write_attr("IniLoad", "kept.ini"), 8);
    EXPECT_EQ(u.read_attr("SamplingFrequency"), "2000.000\n");
}

// The Models prefix makes this suite "Models/Profiles". That keeps it apart from the plain
// TEST(Profiles, ...) cases below, which use another fixture class; googletest allows one fixture
// class per suite name.
INSTANTIATE_TEST_SUITE_P(Models, Profiles, ::testing::Values(4, 8), tmtest::model_name);

TEST(Profiles, FilesAreCreated0644AndNoTemporaryFileStays) {
    BootedUnit u;
    // Under a umask of 077 a file merely created with 0644 would end up 0600, so the mode check
    // below can tell the difference. The mask belongs to the whole process, so it is put back
    // before any assertion can leave the test. The local variable hides the function, hence the
    // "::".
    const mode_t umask = ::umask(077); // the host's umask has no say
    const ssize_t saved = u.write_attr("IniSave", "mode.ini");
    ::umask(umask);
    ASSERT_EQ(saved, 8);
    EXPECT_EQ(fs::status(config_dir(u) / "mode.ini").permissions(), fs::perms(0644));
    EXPECT_FALSE(fs::exists(config_dir(u) / kIniStoreTemporary));
}

// A directory already holding the target name makes the save fail. The failed save must leave that
// directory alone and must not leave its temporary file behind.
TEST(Profiles, SaveThatCannotBeWrittenFailsAndKeepsTheOldFile) {
    BootedUnit u;
    fs::create_directory(config_dir(u) / "dir.ini");
    EXPECT_EQ(u.write_attr("IniSave", "dir.ini"), -EISDIR);
    EXPECT_TRUE(fs::is_directory(config_dir(u) / "dir.ini"));
    EXPECT_FALSE(fs::exists(config_dir(u) / kIniStoreTemporary));
}

// The callback runs before the driver probes, which is the only time to arrange files that the
// probe itself is to find, such as factory.ini.
tmtest::BootOptions before_probe(std::function<void(sim::Unit&)> fn) {
    tmtest::BootOptions options;
    options.before_probe = std::move(fn);
    return options;
}

// A stored file that is a link inside the unit root (configuration kept on a data partition) is
// written through: the link stays, its target takes the new text.
TEST(StoredFiles, ALinkedFactoryFileIsUpdatedThroughTheLink) {
    // Moving the file before the probe means the probe already reads it through the link. A
    // relative link is resolved from its own directory: three steps up from etc/daq/adc is the
    // unit root, then data/config.
    BootedUnit u(before_probe([](sim::Unit& unit) {
        fs::create_directories(unit.root() / "data/config");
        fs::rename(unit.root() / "etc/daq/adc/factory.ini", unit.root() / "data/config/factory.ini");
        fs::create_symlink("../../../data/config/factory.ini", unit.root() / "etc/daq/adc/factory.ini");
    }));
    // Writing ModbusPort updates the factory file by itself, with no IniSave. The rate line
    // checked below shows that the rest of the configuration is still there beside the new port.
    ASSERT_EQ(u.write_attr("ModbusPort", "1502"), 4);
    EXPECT_TRUE(fs::is_symlink(config_dir(u) / "factory.ini"));
    const std::string text = read_file(u.root() / "data/config/factory.ini");
    EXPECT_NE(text.find("ModbusPort=1502\n"), std::string::npos) << text;
    EXPECT_NE(text.find("SamplingFrequency=100000.000\n"), std::string::npos) << text;
    // A temporary file could have been made beside the link or beside its target, so both
    // directories are checked.
    EXPECT_FALSE(fs::exists(u.root() / "data/config" / kIniStoreTemporary));
    EXPECT_FALSE(fs::exists(config_dir(u) / kIniStoreTemporary));
    // A profile saved over a link to a file not yet made creates that file.
    fs::create_symlink("../../../data/config/daily.ini", config_dir(u) / "daily.ini");
    ASSERT_EQ(u.write_attr("IniSave", "daily.ini"), 9);
    EXPECT_TRUE(fs::is_symlink(config_dir(u) / "daily.ini"));
    EXPECT_TRUE(read_file(u.root() / "data/config/daily.ini").starts_with("[Device]\n"));
}

TEST(StoredFiles, ALinkLeadingOutOfTheRootIsRefusedAndNothingIsWritten) {
    BootedUnit u;
    // The file lies one level above the unit root. Three steps up from etc/daq/adc reach the root
    // and the fourth leaves it. Its text is a witness: it must be the same after all three refused
    // writes.
    const fs::path outside = u.root().parent_path() / "outside.ini";
    write_file(outside, "[Device]\nModbusPort=7\n");
    fs::create_symlink("../../../../outside.ini", config_dir(u) / "out.ini");
    fs::create_symlink(outside, config_dir(u) / "abs.ini");
    EXPECT_EQ(u.write_attr("IniSave", "out.ini"), -EXDEV);
    EXPECT_EQ(u.write_attr("IniSave", "abs.ini"), -EXDEV);
    // The old file has to go first, as create_symlink fails on a name that exists. This is done
    // after the probe, so only the later store meets the link.
    fs::remove(config_dir(u) / "factory.ini");
    fs::create_symlink("../../../../outside.ini", config_dir(u) / "factory.ini");
    // Only the sign is checked here, unlike the two profile saves above, which must give exactly
    // -EXDEV.
    EXPECT_LT(u.write_attr("ModbusPort", "1502"), 0);
    EXPECT_EQ(read_file(outside), "[Device]\nModbusPort=7\n");
    for (const char* link : {"out.ini", "abs.ini", "factory.ini"})
        EXPECT_TRUE(fs::is_symlink(config_dir(u) / link)) << link;
    EXPECT_FALSE(fs::exists(config_dir(u) / kIniStoreTemporary));
    EXPECT_FALSE(fs::exists(u.root().parent_path() / kIniStoreTemporary));
}

TEST(StoredFiles, ASaveKeepsTheReplacedFilesOwnerAndMode) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "giving a file to another user takes root";
    BootedUnit u;
    struct Row {
        mode_t mode;
        uid_t uid;
        gid_t gid;
    };
    // None of these modes is the 0644 a new file gets, and each row has an owner or group other
    // than root, so a save that just put a fresh file in place would show up.
    for (const Row& row : {Row{0600, 4242, 4343}, Row{0640, 0, 4343}, Row{0664, 4242, 0}}) {
        // The trace prints the mode in decimal: 0600 appears as 384, 0640 as 416 and 0664 as 436.
        SCOPED_TRACE(row.mode);
        const fs::path path = config_dir(u) / "private.ini";
        write_file(path, "old");
        ASSERT_EQ(::chown(path.c_str(), row.uid, row.gid), 0);
        ASSERT_EQ(::chmod(path.c_str(), row.mode), 0);
        ASSERT_EQ(u.write_attr("IniSave", "private.ini"), 11);
        struct stat st;
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        // st_mode also holds the file type; the mask keeps the permission bits and the set-id and
        // sticky bits.
        EXPECT_EQ(st.st_mode & 07777, row.mode);
        EXPECT_EQ(st.st_uid, row.uid);
        EXPECT_EQ(st.st_gid, row.gid);
        EXPECT_TRUE(read_file(path).starts_with("[Device]\n"));
    }
}

// Any name the listings show can be saved: the temporary name fits beside the longest one.
TEST(StoredFiles, NamesUpToTheFileNameLimitSaveLoadAndList) {
    BootedUnit u;
    // A temporary name made by adding four characters to the profile's name would just fit at 251
    // (251 + 4 = 255) and fail at 255. Both lengths have to work.
    for (size_t length : {251, 255}) {
        SCOPED_TRACE(length);
        const std::string name = std::string(length - 4, 'p') + ".ini";
        const ssize_t len = static_cast<ssize_t>(name.size());
        ASSERT_EQ(u.write_attr("IniSave", name), len);
        EXPECT_TRUE(fs::is_regular_file(config_dir(u) / name));
        EXPECT_NE(u.read_attr("IniLoadAvailable").value_or("").find(name), std::string::npos);
        EXPECT_EQ(u.write_attr("IniLoad", name), len);
        EXPECT_EQ(u.write_attr("IniDelete", name), len);
    }
    // One past the limit is the file system's to refuse.
    EXPECT_EQ(u.write_attr("IniSave", std::string(252, 'p') + ".ini"), -ENAMETOOLONG);
    // The refused name had 252 + 4 = 256 characters. Its failure must not leave the temporary file
    // behind either.
    EXPECT_FALSE(fs::exists(config_dir(u) / kIniStoreTemporary));
}

TEST(StoredFiles, StartUpRemovesOnlyTheStoresOwnStaleTemporary) {
    BootedUnit u(before_probe([](sim::Unit& unit) {
        // The path is built from the unit's root because u is still being constructed when this
        // runs, so config_dir(u) cannot be called yet.
        const fs::path dir = unit.root() / "etc/daq/adc";
        write_file(dir / kIniStoreTemporary, "[Device]\nSampl");
        write_file(dir / ".notes.tmp", "mine");
        write_file(dir / "other.ini.tmp", "mine");
    }));
    EXPECT_FALSE(fs::exists(config_dir(u) / kIniStoreTemporary));
    EXPECT_TRUE(u.logged(std::string("iniparser: removed the stale /etc/daq/adc/") + kIniStoreTemporary));
    EXPECT_EQ(read_file(config_dir(u) / ".notes.tmp"), "mine");
    EXPECT_EQ(read_file(config_dir(u) / "other.ini.tmp"), "mine");
}

TEST(Profiles, LoadIsRefusedWhileAStreamRuns) {
    BootedUnit u;
    ASSERT_EQ(u.write_attr("IniSave", "run.ini"), 7);
    iio_dev* dev = u.dev();
    // The stream needs its scan mask and buffer length before it is enabled.
    ASSERT_EQ(iio::buffer_set_scan_mask(dev, 1), 0);
    ASSERT_EQ(iio::buffer_set_length(dev, 1024), 0);
    ASSERT_EQ(iio::buffer_enable(dev), 0);
    u.kernel().log().clear();
    EXPECT_EQ(u.write_attr("IniLoad", "run.ini"), -EBUSY);
    EXPECT_FALSE(u.logged("Load /etc/daq/adc/run.ini"));
    ASSERT_EQ(iio::buffer_disable(dev), 0);
    // The same load works once the buffer is disabled, so the running stream was the only reason
    // for -EBUSY.
    EXPECT_EQ(u.write_attr("IniLoad", "run.ini"), 7);
}

struct NameCase {
    // Used as the test's name suffix, so it must be unique and hold only letters, digits and
    // underscores.
    const char* name;
    const char* text;
    ssize_t save; // result of IniSave (0: the text's length)
    ssize_t load; // result of IniLoad of an existing "ok.ini" or the text
};

// A load of -ENOENT means the name was accepted but no such file exists yet. "myfactory.ini" shows
// the difference between the two rules: a save refuses any name that contains "factory.ini", while
// a load takes it as an ordinary missing profile.
const NameCase kNameCases[] = {
    {"plain", "daily.ini", 0, -ENOENT},
    {"trailing_newline", "daily.ini\n", 0, -ENOENT},
    {"punctuation", "a-b_c.1.ini", 0, -ENOENT},
    {"no_suffix", "daily", -EINVAL, -EINVAL},
    {"other_suffix", "daily.txt", -EINVAL, -EINVAL},
    {"suffix_case", "daily.INI", -EINVAL, -EINVAL},
    {"slash", "sub/daily.ini", -EINVAL, -EINVAL},
    {"climbs_out", "../../../tmp/x.ini", -EINVAL, -EINVAL},
    {"space", "my profile.ini", -EINVAL, -EINVAL},
    {"comma", "a,b.ini", -EINVAL, -EINVAL},
    {"two_newlines", "daily.ini\n\n", -EINVAL, -EINVAL},
    {"control", "da\tily.ini", -EINVAL, -EINVAL},
    {"factory", "factory.ini", -EPERM, 0},
    {"contains_factory", "myfactory.ini", -EPERM, -ENOENT},
    // The factory file's protection wins over the character check.
    {"factory_with_space", "my factory.ini", -EPERM, -EINVAL},
    {"factory_with_comma", "a,factory.ini", -EPERM, -EINVAL},
    {"factory_in_a_directory", "sub/factory.ini", -EINVAL, -EINVAL},
    {"empty", "", -EINVAL, -EINVAL},
};

class ProfileNames : public ::testing::TestWithParam<NameCase> {};

TEST_P(ProfileNames, SaveAndLoadAcceptTheSameNames) {
    const NameCase& c = GetParam();
    BootedUnit u(tmtest::model(4));
    const ssize_t len = static_cast<ssize_t>(std::strlen(c.text));
    // The load must come before the save, which would create the file and turn the expected
    // -ENOENT into success. A 0 in the table stands for the full length, so "daily.ini\n" must
    // return 10.
    EXPECT_EQ(u.write_attr("IniLoad", c.text), c.load ? c.load : len);
    EXPECT_EQ(u.write_attr("IniSave", c.text), c.save ? c.save : len);
    if (c.save == 0) {
        std::string name = c.text;
        // Only rows that can be saved get here and none of them is empty, so back() has a
        // character to read.
        if (name.back() == '\n')
            name.pop_back();
        EXPECT_TRUE(fs::is_regular_file(config_dir(u) / name));
        // Whatever can be saved can be listed and deleted.
        EXPECT_NE(u.read_attr("IniDeleteAvailable").value_or("").find(name), std::string::npos);
        EXPECT_EQ(u.write_attr("IniDelete", c.text), len);
        EXPECT_FALSE(fs::exists(config_dir(u) / name));
    } else {
        // A delete refuses any text naming the factory file before it looks at the names.
        const bool factory = std::strstr(c.text, "factory.ini") != nullptr;
        // This order differs from a save's: "sub/factory.ini" gives -EINVAL when saved, for its
        // slash, but -EPERM when deleted.
        EXPECT_EQ(u.write_attr("IniDelete", c.text), factory ? -EPERM : -EINVAL);
        EXPECT_TRUE(fs::exists(config_dir(u) / "factory.ini"));
    }
    // From etc/daq/adc the "climbs_out" name would resolve to tmp/x.ini under the unit root, so
    // nothing may appear there.
    EXPECT_FALSE(fs::exists(u.root() / "tmp/x.ini"));
}

INSTANTIATE_TEST_SUITE_P(Names, ProfileNames, ::testing::ValuesIn(kNameCases),
                         [](const ::testing::TestParamInfo<NameCase>& info) { return info.param.name; });

TEST(ProfileListings, ShowProfilesOnlyAndTheFactoryFileWhereItBelongs) {
    BootedUnit u;
    for (const char* name : {"a.ini", "b.ini"})
        ASSERT_GT(u.write_attr("IniSave", name), 0);
    // These entries must stay out of the listings: a wrong suffix, a right suffix with a space in
    // the name, another text file and a directory.
    write_file(config_dir(u) / "notes.txt", "x");
    write_file(config_dir(u) / "odd name.ini", "x");
    write_file(config_dir(u) / "connection.txt", "All");
    fs::create_directory(config_dir(u) / "sub");
    // Takes off the final newline, splits at the commas and sorts, because a directory is read in
    // no fixed order. A failed read becomes an empty text, which fails the newline check instead
    // of ending the test.
    auto names = [&](const char* attr) {
        std::string text = u.read_attr(attr).value_or("");
        EXPECT_TRUE(text.ends_with("\n")) << attr;
        std::vector<std::string> out;
        std::stringstream in(text.substr(0, text.size() - 1));
        for (std::string name; std::getline(in, name, ',');)
            out.push_back(name);
        std::sort(out.begin(), out.end());
        return out;
    };
    // The factory file can be loaded, so it is listed there, but it cannot be deleted, so the
    // second listing leaves it out.
    EXPECT_EQ(names("IniLoadAvailable"), (std::vector<std::string>{"a.ini", "b.ini", "factory.ini"}));
    EXPECT_EQ(names("IniDeleteAvailable"), (std::vector<std::string>{"a.ini", "b.ini"}));
    for (const char* attr : {"IniLoad", "IniSave", "IniSaveAvailable", "IniDelete"})
        EXPECT_EQ(u.read_attr(attr), "\n") << attr;
}

TEST(ProfileListings, AListingNeverCutsAName) {
    BootedUnit u;
    // Without this the short factory name would take room in the page and upset the count below.
    fs::remove(config_dir(u) / "factory.ini");
    // 40 names of 120 characters: more than a page.
    for (int i = 0; i < 40; ++i)
        write_file(config_dir(u) / (std::string(112, 'a' + i % 26) + std::to_string(1000 + i) + ".ini"), "");
    const std::string text = u.read_attr("IniLoadAvailable").value_or("");
    ASSERT_LE(text.size(), PAGE_SIZE);
    ASSERT_TRUE(text.ends_with("\n"));
    std::stringstream in(text.substr(0, text.size() - 1));
    int count = 0;
    // A name cut at the end of the page would match no file, so the existence check finds it. With
    // 4096-byte pages, 33 names of 120 characters, 32 commas and the newline take 3993 bytes; a
    // 34th name would need 4114.
    for (std::string name; std::getline(in, name, ','); ++count)
        EXPECT_TRUE(fs::exists(config_dir(u) / name)) << name;
    EXPECT_EQ(count, 33); // 33 names and their commas fill a page
}

TEST(ProfileDelete, RemovesEveryNamedProfileAndPassesOverMissingOnes) {
    BootedUnit u;
    for (const char* name : {"a.ini", "b.ini", "c.ini"})
        ASSERT_GT(u.write_attr("IniSave", name), 0);
    const std::string list = "a.ini,,missing.ini,c.ini\n";
    // The result is the length of the whole list, although one name is empty and one has no file.
    EXPECT_EQ(u.write_attr("IniDelete", list), static_cast<ssize_t>(list.size()));
    EXPECT_FALSE(fs::exists(config_dir(u) / "a.ini"));
    EXPECT_TRUE(fs::exists(config_dir(u) / "b.ini"));
    EXPECT_FALSE(fs::exists(config_dir(u) / "c.ini"));
    EXPECT_TRUE(u.logged("rm /etc/daq/adc/a.ini"));
    EXPECT_TRUE(u.logged("rm /etc/daq/adc/missing.ini"));
    // A profile that rm leaves in place fails the write; the others still go.
    fs::create_directories(config_dir(u) / "stuck.ini/inside");
    ASSERT_GT(u.write_attr("IniSave", "d.ini"), 0);
    // The directory comes first in the list, so d.ini disappears only if the deletion goes on
    // after a failure. The failure is still reported, as -EIO, at the end.
    EXPECT_EQ(u.write_attr("IniDelete", "stuck.ini,d.ini"), -EIO);
    EXPECT_TRUE(fs::exists(config_dir(u) / "stuck.ini"));
    EXPECT_FALSE(fs::exists(config_dir(u) / "d.ini"));
    fs::remove_all(config_dir(u) / "stuck.ini");
    // One bad name refuses the whole list before anything goes.
    EXPECT_EQ(u.write_attr("IniDelete", "b.ini,../factory.ini"), -EPERM);
    // b.ini is a valid name at the head of each refused list. The last check of this test finds it
    // still there, so the names are all checked before the first removal.
    EXPECT_EQ(u.write_attr("IniDelete", "b.ini,x;rm.ini"), -EINVAL);
    EXPECT_EQ(u.write_attr("IniDelete", "b.ini,.."), -EINVAL);
    EXPECT_EQ(u.write_attr("IniDelete", ""), -EINVAL);
    // A lone newline (an echo of nothing) is one empty name: nothing goes, and the write succeeds.
    u.kernel().log().clear();
    EXPECT_EQ(u.write_attr("IniDelete", "\n"), 1);
    EXPECT_FALSE(u.logged("rm "));
    EXPECT_TRUE(fs::exists(config_dir(u) / "b.ini"));
}

// ---- The factory configuration at probe.

struct FactoryCase {
    const char* name;
    bool present;        // a factory file exists
    // A std::string and not a C string, because the binary row holds a NUL in the middle of its
    // text.
    std::string factory; // its text
    bool defaults;       // the built-in defaults apply
    const char* rate;    // SamplingFrequency after probe (null: none configured)
    // In thousandths of the unit SamplingFrequency shows: 2000.000 there is 2000000 here.
    u32 adc_mhz;         // the first ADC's output rate
};

// The defaults apply only if the file yields no entry at all. The lower_case row has entries, so
// they do not apply, yet none matches the exact spelling, so no rate is configured and the ADC
// stays at 1000000. In the truncated row the unfinished last line is lost and the rate before it
// still counts.
const FactoryCase kFactoryCases[] = {
    {"absent", false, "", true, "100000.000\n", 100000000},
    {"empty", true, "", true, "100000.000\n", 100000000},
    {"only_separators", true, "\n\r\n\t", true, "100000.000\n", 100000000},
    {"no_entry", true, "[Device]\n# comment\n", true, "100000.000\n", 100000000},
    {"device_only", true, "[Device]\nSamplingFrequency=2000.000\n", false, "2000.000\n", 2000000},
    {"lower_case", true, "[device]\nSamplingFrequency=2000.000\n[Device]\nsamplingfrequency=3000\n", false,
     nullptr, 1000000},
    {"truncated", true, "[Device]\nSamplingFrequency=2000.000\n[AIN1]\nInputRa", false, "2000.000\n",
     2000000},
    {"binary", true, std::string("[Device]\nSamplingFrequency=2000.000\n\x01\xff\xfe\0\x02garbage=1\n", 45),
     false, "2000.000\n", 2000000},
};

class FactoryConfiguration : public ::testing::TestWithParam<FactoryCase> {};

TEST_P(FactoryConfiguration, AppliesTheFileOrTheBuiltInDefaults) {
    const FactoryCase& c = GetParam();
    tmtest::BootOptions options = tmtest::model(8);
    // The callback holds a reference to the parameter, which outlives the boot. Removing the file
    // first gives the absent row its state and lets the other rows start from a clean name.
    options.before_probe = [&c](sim::Unit& unit) {
        const fs::path path = unit.root() / "etc/daq/adc/factory.ini";
        fs::remove(path);
        if (c.present)
            write_file(path, c.factory);
    };
    BootedUnit u(std::move(options));
    ASSERT_NE(u.dev(), nullptr);
    // Together with the next line this requires one of the two messages and forbids the other, in
    // every row.
    EXPECT_EQ(u.logged("iniparser_load /etc/daq/adc/factory.ini failed"), c.defaults);
    EXPECT_EQ(u.logged("Load /etc/daq/adc/factory.ini"), !c.defaults);
    if (c.rate) {
        EXPECT_EQ(u.read_attr("SamplingFrequency"), c.rate);
    }
    // The configured rate is also the hardware's.
    EXPECT_EQ(u.adc(0).output_rate_mhz(), c.adc_mhz);
    if (c.defaults) {
        EXPECT_EQ(u.read_attr(file_of(u, "AIN8", "InputTypeAvailable")),
                  "Differential,SingleEnded,IEPE,Current,PE\n");
    }
    // Nothing is written: a missing factory file stays missing.
    EXPECT_EQ(fs::exists(u.root() / "etc/daq/adc/factory.ini"), c.present);
}

INSTANTIATE_TEST_SUITE_P(Files, FactoryConfiguration, ::testing::ValuesIn(kFactoryCases),
                         [](const ::testing::TestParamInfo<FactoryCase>& info) { return info.param.name; });

TEST(FactoryConfiguration, BuiltInDefaultsHoldEveryTableEntry) {
    BootedUnit u(tmtest::probe_values_only(tmtest::model(8)));
    kernel::Scope scope(u.kernel());
    dictionary* d = iniparser_load_string(factory_default_ini);
    ASSERT_NE(d, nullptr);
    // The sum is 136. Adding a key to the built-in text or taking one out has to be matched here.
    EXPECT_EQ(d->n, 26 + 8 * 13 + 2 * 3);
    EXPECT_STREQ(iniparser_getstring(d, "Device:SamplingFrequency", nullptr), "100000.000");
    EXPECT_STREQ(iniparser_getstring(d, "AIN8:Rsense", nullptr), "250");
    EXPECT_STREQ(iniparser_getstring(d, "MIN2:Source", nullptr), "VirtualCounter");
    // A missing key returns the caller's fallback, here null, so this proves that the defaults
    // hold no such entry.
    EXPECT_EQ(iniparser_getstring(d, "DIN1:Save", nullptr), nullptr);
    iniparser_freedict(d);
}

// ---- Access by name.

TEST(AttrByName, UnknownNamesAndChannels) {
    BootedUnit u;
    kernel::Scope scope(u.kernel());
    char page[PAGE_SIZE];
    u.kernel().log().clear();
    // Two kinds of failure are kept apart: an attribute unknown at that level gives kAttrNotFound,
    // an unknown channel gives -EINVAL. Channel names are case-sensitive, so "ain1" counts as
    // unknown.
    EXPECT_EQ(iio_device_attr_read(u.dev(), "NoSuchThing", page), kAttrNotFound);
    EXPECT_EQ(iio_device_attr_write(u.dev(), "raw_address", "1"), kAttrNotFound);
    EXPECT_EQ(iio_device_attr_read(u.dev(), "FilterType", page), kAttrNotFound); // per channel only
    EXPECT_EQ(iio_channel_attr_read(u.dev(), "AIN9", "FilterType", page), -EINVAL);
    EXPECT_EQ(iio_channel_attr_write(u.dev(), "ain1", "TriggerLevel", "0"), -EINVAL);
    EXPECT_EQ(iio_channel_attr_read(u.dev(), "AIN1", "SamplingFrequency", page), kAttrNotFound);
    // No access line (the LED thread may log its own start meanwhile).
    for (const std::string& line : u.log_texts())
        EXPECT_EQ(line.find(",ret="), std::string::npos) << line;
    // As in the log, the result counts the newline but the page does not hold it: "VirtualCounter"
    // is 14 characters and the result is 15.
    EXPECT_EQ(iio_channel_attr_read(u.dev(), "MIN1", "Source", page), 15);
    EXPECT_STREQ(page, "VirtualCounter");
    EXPECT_TRUE(u.logged("MIN1:Source=VirtualCounter,ret=15"));
}

TEST(AttrByName, LoadOfAStoredProfileReportsOnlyTheReadOnlyKeys) {
    BootedUnit u;
    ASSERT_EQ(u.write_attr("IniSave", "same.ini"), 8);
    // Cleared so that the messages checked below come from this load and not from the probe or the
    // save.
    u.kernel().log().clear();
    ASSERT_EQ(u.write_attr("IniLoad", "same.ini"), 8);
    for (const char* name : {"raw_address", "axis_address", "usb_status"}) {
        const std::optional<std::string> value = u.read_attr(name);
        // Stored only when it reads; applying it then reports that it cannot be written.
        EXPECT_EQ(u.logged(std::string("Failed to write attribute ") + name + ": -2147483648"),
                  value.has_value())
            << name;
    }
}

TEST(AttrByName, EmptyDictionaryChangesNothing) {
    BootedUnit u;
    ASSERT_EQ(u.write_attr("IniSave", "before.ini"), 10);
    {
        // The scope ends with the block, before the save that follows. The dictionary belongs to
        // the caller and is freed inside it.
        kernel::Scope scope(u.kernel());
        dictionary* d = iniparser_load_new();
        EXPECT_EQ(load_ini(u.dev(), d), 0);
        iniparser_freedict(d);
    }
    ASSERT_EQ(u.write_attr("IniSave", "after.ini"), 9);
    EXPECT_EQ(read_file(config_dir(u) / "after.ini"), read_file(config_dir(u) / "before.ini"));
}

// Clients saving, loading and changing settings at once: every save is a whole profile and the
// thread sanitizer sees the INI lock and the settings' atomics at work.
TEST(Profiles, ConcurrentSavesLoadsAndSettingsStayWhole) {
    BootedUnit u;
    ASSERT_EQ(u.write_attr("IniSave", "shared.ini"), 10);
    const std::string first = read_file(config_dir(u) / "shared.ini");
    std::vector<std::thread> clients;
    for (int t = 0; t < 4; ++t) {
        // t is captured by value because the loop goes on changing it while the thread runs. u is
        // shared by reference and outlives the threads, which are joined below.
        clients.emplace_back([&u, t] {
            for (int i = 0; i < 10; ++i) {
                switch (t) {
                case 0:
                    EXPECT_EQ(u.write_attr("IniSave", "shared.ini"), 10);
                    break;
                case 1:
                    EXPECT_EQ(u.write_attr("IniLoad", "shared.ini"), 10);
                    break;
                case 2:
                    // i stays below 10, so the text is one character and the write returns 1. More
                    // rounds would need another expected result.
                    EXPECT_EQ(u.write_attr("lateness", std::to_string(i)), 1);
                    EXPECT_TRUE(u.read_attr("SaveTime"));
                    break;
                default:
                    EXPECT_TRUE(u.read_attr("IniLoadAvailable"));
                    EXPECT_EQ(u.write_attr("TransferMode", "Online"), 6);
                    break;
                }
            }
        });
    }
    for (std::thread& c : clients)
        c.join();
    // This holds only while the values written by the other threads do not alter the stored text.
    // A persisted setting added to the loop with changing values would break the comparison.
    EXPECT_EQ(read_file(config_dir(u) / "shared.ini"), first);
}

// ---- A save killed at any moment leaves the old profile whole.

// A child process boots a unit on its own root, reports the root and saves one profile over and
// over; it is killed with SIGKILL at a random moment and the profile is checked.
TEST(ProfileSave, KillDuringASaveLoopNeverLeavesADamagedProfile) {
    // The fixed seed gives the same delays on every run, but the point where the kill lands in a
    // save still depends on scheduling; hence the twelve rounds.
    std::mt19937 rng(2658);
    for (int round = 0; round < 12; ++round) {
        SCOPED_TRACE(round);
        int report[2];
        ASSERT_EQ(::pipe(report), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(report[0]);
            // The unit is booted after the fork because fork copies only the calling thread; a
            // unit booted before it would have no driver threads in the child.
            BootedUnit u;
            // The first save finishes before the root is reported, so the parent has a whole
            // profile to read. The child leaves through _exit, which skips the test runner's exit
            // handlers copied from the parent.
            if (u.write_attr("IniSave", "loop.ini") != 8)
                ::_exit(2);
            const std::string root = u.root().string() + "\n";
            if (::write(report[1], root.data(), root.size()) != static_cast<ssize_t>(root.size()))
                ::_exit(3);
            for (;;)
                u.write_attr("IniSave", "loop.ini");
        }
        ::close(report[1]);
        std::string root;
        char c;
        // If the child ends early, the pipe's last write end closes, read returns 0 and root stays
        // empty, which the assertion below catches. That works only because the parent has closed
        // its own write end.
        while (::read(report[0], &c, 1) == 1 && c != '\n')
            root += c;
        ::close(report[0]);
        ASSERT_FALSE(root.empty());
        const fs::path profile = fs::path(root) / "etc/daq/adc/loop.ini";
        // The child is already saving again while this reads. Its settings never change, so every
        // whole version has the same text, and this copy can serve as the reference.
        const std::string whole = read_file(profile);
        // Waits between 0 and 19999 microseconds before the kill.
        std::this_thread::sleep_for(std::chrono::microseconds(rng() % 20000));
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
        // After its report the child loops for ever, so any end other than by a signal means it
        // failed by itself.
        EXPECT_TRUE(WIFSIGNALED(status));
        EXPECT_EQ(read_file(profile), whole);
        EXPECT_TRUE(whole.starts_with("[Device]\n")) << whole;
        std::error_code ec;
        // The killed child ran no destructors, so its directory is removed from here. With the
        // error code a failed clean-up does not throw.
        fs::remove_all(fs::path(root).parent_path(), ec);
    }
}

} // namespace
