// Acquisition settings on a booted unit: the offline switch with its service, marker profile and LED
// status; the device mode, status and sampling size against the FPGA; recording settings, the fixed
// figures and the stream statistics.
#include <gtest/gtest.h>

#include <algorithm>

#include <filesystem>
#include <string>
#include <vector>

#include "driver/core/adc_state.h"
#include "driver/core/regs.h"
#include "iio/buffer.h"
#include "kernel/errno.h"
#include "sim/userland/userland.h"
#include "tests/support/booted_unit.h"
#include "tests/support/per_model.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;
using tmtest::BootedUnit;

namespace {

// Checks how acquisition settings move between the attributes, the driver state, the simulated
// FPGA registers and the unit's files. The tests write an attribute and then read the register or
// state field behind it, or poke a register and read the attribute back. The offline switch
// involves more parts: it stops a running stream, saves a marker file, runs a shell command for
// the service and changes the LED status. Its tests clear the userland journal before the step
// they watch, because the journal keeps earlier commands too.
fs::path marker(BootedUnit& u) {
    return u.root() / "etc/daq/adc/offline.ini";
}

// The offline switch's command lines (bash and rm), each argv joined by spaces.
std::vector<std::string> commands(BootedUnit& u) {
    std::vector<std::string> out;
    for (const sim::JournalEntry& e : u.unit().userland().journal()) {
        // The unit's LED thread logs commands of its own, and this filter keeps them out of exact
        // comparisons.
        if (e.path != "/bin/bash" && e.path != "/bin/rm")
            continue;
        std::string line;
        for (const std::string& a : e.argv)
            line += (line.empty() ? "" : " ") + a;
        out.push_back(line);
    }
    return out;
}

// Starts a stream on scan mask 1, with the mask and length set before the buffer is enabled. A
// failed ASSERT leaves just this helper, so the calling test goes on.
void start_stream(BootedUnit& u) {
    ASSERT_EQ(iio::buffer_set_scan_mask(u.dev(), 1), 0);
    ASSERT_EQ(iio::buffer_set_length(u.dev(), 1024), 0);
    ASSERT_EQ(iio::buffer_enable(u.dev()), 0);
}

// The tests compare these texts character by character, so a change in wording or order in the
// driver must be repeated here. A single & puts a command in the background, so the shell does not
// wait for it before going on to the next.
const char* const kStart =
    "/bin/bash -c killall offline_daq & systemctl enable offline_daq & systemctl start offline_daq";
const char* const kStop =
    "/bin/bash -c systemctl disable offline_daq & systemctl stop offline_daq & killall offline_daq";

// Parameterised by model number, so that the switch is tried on the 4 and the 8 model.
class OfflineSwitch : public tmtest::PerModel {};

TEST_P(OfflineSwitch, GoesOfflineAndBackWithServiceMarkerAndLeds) {
    BootedUnit u(tmtest::model(GetParam()));
    sim::Userland& userland = u.unit().userland();
    ASSERT_EQ(u.read_attr("TransferMode"), "Online\n");
    // The switch is made in mid-stream, so that it has a running acquisition to stop.
    start_stream(u);
    ASSERT_EQ(u.read_attr("SamplingStatus"), "1\n");
    userland.clear_journal();

    ASSERT_EQ(u.write_attr("TransferMode", "Offline\n"), 8);
    // The switch itself must stop the acquisition: the buffer is still enabled here and is
    // disabled further down.
    EXPECT_EQ(u.fpga().stored(regs::kFpgaAcqEnable), 0u);
    EXPECT_EQ(u.read_attr("SamplingStatus"), "0\n");
    EXPECT_TRUE(u.state()->acquisition_idle);
    EXPECT_EQ(u.read_attr("TransferMode"), "Offline\n");
    EXPECT_EQ(u.state()->led_status, 5u);
    // The marker is a whole profile, marked Offline.
    const std::string text = tmtest::read_file(marker(u));
    EXPECT_TRUE(text.starts_with("[Device]\n")) << text;
    EXPECT_NE(text.find("\nTransferMode=Offline\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nSamplingFrequency=100000.000\n"), std::string::npos);
    EXPECT_EQ(commands(u), std::vector<std::string>{kStart});
    // The LED thread runs its own commands beside the switch: find the switch's.
    const std::vector<sim::JournalEntry> journal = userland.journal();
    // The search runs backwards and so finds the most recent bash entry.
    auto start = std::find_if(journal.rbegin(), journal.rend(),
                              [](const sim::JournalEntry& e) { return e.path == "/bin/bash"; });
    ASSERT_NE(start, journal.rend());
    // With this mode the helper call returns once the program has been started, so the switch does
    // not wait for the service commands to finish.
    EXPECT_EQ(start->wait, UMH_WAIT_EXEC);
    EXPECT_EQ(start->envp, (std::vector<std::string>{"SHELL=/bin/bash", "PWD=/root", "LOGNAME=root",
                                                     "HOME=/root", "TERM=xterm", "USER=root", "SHLVL=1",
                                                     "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:"
                                                     "/sbin:/bin"}));
    EXPECT_EQ(userland.service_state(sim::kOfflineService), sim::ServiceState::Active);
    EXPECT_EQ(userland.service_enablement(sim::kOfflineService), sim::ServiceEnablement::Enabled);
    // Disabling the buffer must still succeed although the switch has already stopped the
    // acquisition.
    ASSERT_EQ(iio::buffer_disable(u.dev()), 0);

    // The same mode again runs nothing.
    userland.clear_journal();
    ASSERT_EQ(u.write_attr("TransferMode", "Offline"), 7);
    EXPECT_TRUE(commands(u).empty());

    // A configuration load keeps the mode the marker says, without running the switch.
    ASSERT_EQ(u.write_attr("IniLoad", "factory.ini"), 11);
    EXPECT_EQ(u.read_attr("TransferMode"), "Offline\n");
    EXPECT_TRUE(commands(u).empty());

    ASSERT_EQ(u.write_attr("TransferMode", "Online"), 6);
    // The order matters to the comparison: the service is stopped first and the marker removed
    // after it.
    EXPECT_EQ(commands(u), (std::vector<std::string>{kStop, "/bin/rm /etc/daq/adc/offline.ini"}));
    EXPECT_FALSE(fs::exists(marker(u)));
    EXPECT_EQ(u.read_attr("TransferMode"), "Online\n");
    EXPECT_EQ(u.state()->led_status, 1u);
    EXPECT_EQ(userland.service_state(sim::kOfflineService), sim::ServiceState::Inactive);
    EXPECT_EQ(userland.service_enablement(sim::kOfflineService), sim::ServiceEnablement::Disabled);
}

TEST_P(OfflineSwitch, TheMarkerDecidesTheModeAtStartUp) {
    BootedUnit u(tmtest::model(GetParam()));
    ASSERT_EQ(u.write_attr("TransferMode", "Offline"), 7);
    u.unload();
    // Clearing between unload and load leaves just the commands of the new start, and there must
    // be none: the mode is taken over without running the switch again.
    u.unit().userland().clear_journal();
    ASSERT_EQ(u.load(), 0);
    EXPECT_EQ(u.read_attr("TransferMode"), "Offline\n");
    EXPECT_TRUE(commands(u).empty());
    // A profile that says Offline does not switch a unit without the marker.
    fs::remove(marker(u));
    // With the marker gone, a profile naming Offline is loaded while the driver is still offline.
    // The mode becomes Online, so the marker's presence outweighs the profile's text.
    tmtest::write_file(u.root() / "etc/daq/adc/says_offline.ini", "[Device]\nTransferMode=Offline\n");
    ASSERT_GT(u.write_attr("IniLoad", "says_offline.ini"), 0);
    EXPECT_EQ(u.read_attr("TransferMode"), "Online\n");
}

// The instantiated tests run under the suite name Models/OfflineSwitch, which keeps them apart
// from the plain TEST of the same name below.
INSTANTIATE_TEST_SUITE_P(Models, OfflineSwitch, ::testing::Values(4, 8), tmtest::model_name);

TEST(OfflineSwitch, AMarkerThatCannotBeWrittenRefusesTheSwitch) {
    BootedUnit u;
    fs::create_directory(marker(u)); // no profile can be saved or loaded there
    EXPECT_EQ(u.write_attr("TransferMode", "Offline"), -EINVAL);
    EXPECT_TRUE(u.logged("Failed to load INI file: /etc/daq/adc/offline.ini"));
    EXPECT_EQ(u.read_attr("TransferMode"), "Online\n");
    // No command may have run, which shows that the marker has to be in place before the service
    // is touched.
    EXPECT_TRUE(commands(u).empty());
}

TEST(DeviceMode, ReadsTheFpgaAndReinitialisesOnWrite) {
    BootedUnit u;
    EXPECT_EQ(u.read_attr("DeviceMode"), "Master\n");
    // A size other than 0 is set first, so that the clearing by the mode write can be seen.
    ASSERT_EQ(u.write_attr("SamplingSize", "1000"), 4);
    ASSERT_EQ(u.write_attr("DeviceMode", "Slave"), 5);
    EXPECT_EQ(u.fpga().stored(regs::kFpgaDeviceMode), 0u);
    EXPECT_EQ(u.read_attr("DeviceMode"), "Slave\n");
    EXPECT_EQ(u.state()->sampling_size, 0u); // the re-initialisation clears it
    // The value 2 lies beyond the two modes Slave and Master, so the read must fail rather than
    // return a name.
    u.fpga().poke(regs::kFpgaDeviceMode, 2);
    ssize_t err = 0;
    // A failed read returns no text and hands its error code back through the pointer.
    EXPECT_FALSE(u.read_attr("DeviceMode", &err));
    EXPECT_EQ(err, -EINVAL);
    EXPECT_EQ(u.read_attr("DeviceStatus"), "Available\n");
    // The status follows the version register at the time of the read: 0 there means unavailable.
    u.fpga().poke(regs::kFpgaVersion, 0);
    EXPECT_EQ(u.read_attr("DeviceStatus"), "Unavailable\n");
    EXPECT_EQ(u.write_attr("DeviceStatus", "Available"), -EINVAL);
}

TEST(Settings, FrontEndSettingsAreRefusedWhileStreaming) {
    BootedUnit u;
    start_stream(u);
    // Master is already the mode after boot, and even this write without a change is refused
    // during a stream.
    EXPECT_EQ(u.write_attr("DeviceMode", "Master"), -EBUSY);
    EXPECT_EQ(u.write_attr("SamplingSize", "abc"), -EBUSY); // busy before the parse result
    EXPECT_EQ(u.write_attr("PretriggerSampleSize", "10"), -EBUSY);
    EXPECT_EQ(u.read_attr("SamplingStatus"), "1\n");
    ASSERT_EQ(iio::buffer_disable(u.dev()), 0);
    EXPECT_EQ(u.read_attr("SamplingStatus"), "0\n");
}

// One write and the reading expected after it. For a refused write that reading is the boot value,
// as every case runs on a fresh unit.
struct WriteCase {
    const char* attr;
    const char* text;
    ssize_t result; // 0: the text's length
    const char* reads;
};

// SaveTime is moved into 5 to 3600 rather than refused: 5000 gives 3600 and 3 gives 5. -1 ends at
// the upper limit, as a huge unsigned number would. SamplingSize refuses instead: 4294967296 is
// 2^32, one more than 32 bits hold. Item names are case-sensitive, so "CSV" fails.
const WriteCase kWriteCases[] = {
    {"SaveTime", "5000", 0, "3600\n"},
    {"SaveTime", "3", 0, "5\n"},
    {"SaveTime", "-1", 0, "3600\n"},
    {"SaveTime", "60\n", 0, "60\n"},
    {"SaveTime", "abc", -EINVAL, "5\n"},
    {"SaveFormat", "csv", 0, "csv\n"},
    {"SaveFormat", "CSV", -EINVAL, "bin\n"},
    {"OfflineMode", "LevelAcq", 0, "LevelAcq\n"},
    {"OfflineStatus", "Enable", 0, "Enable\n"},
    {"SamplingSize", "1000", 0, "1000\n"},
    {"SamplingSize", "4294967296", -ERANGE, "4294967295\n"},
    {"SamplingSize", "-1", -EINVAL, "4294967295\n"},
    {"PretriggerSampleSize", "123456789", 0, "123456789\n"},
    {"PretriggerSampleSize", "1.5", -EINVAL, "0\n"},
    {"sample_size", "4", 0, "4\n"},
    {"lost_packets", "17\n", 0, "17\n"},
    {"lost_packets", "x", -EINVAL, "0\n"},
};

class SettingWrites : public ::testing::TestWithParam<WriteCase> {};

TEST_P(SettingWrites, StoreOrRefuse) {
    const WriteCase& c = GetParam();
    BootedUnit u;
    const std::string text = c.text;
    // A result of 0 in the table stands for the text's length, so "60\n" expects 3.
    EXPECT_EQ(u.write_attr(c.attr, text), c.result ? c.result : static_cast<ssize_t>(text.size()));
    EXPECT_EQ(u.read_attr(c.attr), c.reads);
}

INSTANTIATE_TEST_SUITE_P(Attributes, SettingWrites, ::testing::ValuesIn(kWriteCases),
                         [](const ::testing::TestParamInfo<WriteCase>& info) {
                             // Attributes occur several times in the table and gtest needs unique
                             // names, so the index is appended.
                             return std::string(info.param.attr) + "_" + std::to_string(info.index);
                         });

TEST(Settings, SamplingSizeIsTheFpgaRegister) {
    BootedUnit u;
    ASSERT_EQ(u.write_attr("SamplingSize", "2048"), 4);
    EXPECT_EQ(u.fpga().stored(regs::kFpgaSamplingSize), 2048u);
    // The register is changed without the driver's knowledge. The read must fetch 77 from it and
    // also bring the copy in the state up to date.
    u.fpga().poke(regs::kFpgaSamplingSize, 77);
    EXPECT_EQ(u.read_attr("SamplingSize"), "77\n");
    EXPECT_EQ(u.state()->sampling_size, 77u);
}

TEST(Settings, FixedFiguresAndAvailableLists) {
    BootedUnit u;
    // The last six entries are ordinary settings that this test never writes, so they show what
    // the unit has after boot.
    const std::vector<std::pair<const char*, const char*>> reads = {
        {"SamplingSizeAvailable", "0~4294967295\n"},
        {"PretriggerSampleSizeAvailable", "0~3050402\n"},
        {"SaveTimeAvailable", "5~3600\n"},
        {"SamplingStatusAvailable", "0,1\n"},
        {"BufferSize", "33554432\n"},
        {"iio_buffer_size", "134217728\n"},
        {"ring_buffer_size", "134217728\n"},
        {"raw_address", "4352\n"},
        {"axis_address", "1136656384\n"},
        {"Resolution", "24\n"},
        {"Vref", "4.096\n"},
        {"readable", "1\n"},
        {"writable", "0\n"},
        {"SaveFormatAvailable", "bin,csv\n"},
        {"TransferModeAvailable", "Online,Offline\n"},
        {"OfflineModeAvailable", "Null,ContAcq,TriggerContAcq,TriggerAcq,TimerAcq,LevelAcq\n"},
        {"DeviceModeAvailable", "Slave,Master\n"},
        // The factory configuration's values.
        {"SaveTime", "5\n"},
        {"SaveFormat", "bin\n"},
        {"SamplingSize", "4294967295\n"},
        {"PretriggerSampleSize", "0\n"},
        {"OfflineMode", "Null\n"},
        {"OfflineStatus", "Disable\n"},
    };
    for (const auto& [attr, text] : reads)
        EXPECT_EQ(u.read_attr(attr), text) << attr;
}

TEST(StreamFigures, Freq2CountAndTcpNoDelayFollowRateAndSampleSize) {
    BootedUnit u;
    ASSERT_EQ(u.write_attr("SamplingFrequency", "1000"), 4);
    ASSERT_EQ(u.write_attr("sample_size", "4"), 1);
    // The figure is rate times sample size times 8: 1000 x 4 x 8 = 32000.
    EXPECT_EQ(u.read_attr("tcp_no_delay"), "32000\n");
    EXPECT_EQ(u.read_attr("freq2count"), "200\n");
    ASSERT_EQ(u.write_attr("sample_size", "1000"), 4);
    ASSERT_EQ(u.write_attr("SamplingFrequency", "100000"), 6);
    EXPECT_EQ(u.read_attr("tcp_no_delay"), "800000000\n");
    EXPECT_EQ(u.read_attr("freq2count"), "100\n");
    EXPECT_EQ(u.state()->freq2count, 100u);
    // The product wraps in 32 bits: 100000 x 6000 x 8 = 4800000000 - 2^32.
    ASSERT_EQ(u.write_attr("sample_size", "6000"), 4);
    EXPECT_EQ(u.read_attr("tcp_no_delay"), "505032704\n");
}

TEST(StreamFigures, LatenessKeepsMaxAndARunningMean) {
    BootedUnit u;
    for (const char* v : {"10", "30", "20"})
        ASSERT_EQ(u.write_attr("lateness", v), 2);
    // The three readings differ in source: the last value is 20, the largest 30, and the mean (10
    // + 30 + 20) / 3 = 20.
    EXPECT_EQ(u.read_attr("lateness"), "20\n");
    EXPECT_EQ(u.read_attr("lateness_max"), "30\n");
    EXPECT_EQ(u.read_attr("lateness_avg"), "20\n");
    EXPECT_EQ(u.write_attr("lateness", "-3"), -EINVAL);
    // Near overflow the sum and count are halved first: (30 + 60 / 2 ... ) stays a mean.
    adc_state* st = u.state();
    // Setting the fields directly reaches the limit without millions of writes. Adding 100 to this
    // sum would pass 32 bits, so both fields are halved first: the sum becomes 0x7FFFFFF8 + 100
    // and the count 0x08000000 + 1. The mean stays near 16.
    st->lateness_sum = 0xFFFFFFF0u;
    st->lateness_count = 0x10000000u;
    ASSERT_EQ(u.write_attr("lateness", "100"), 3);
    EXPECT_EQ(st->lateness_sum, 0x7FFFFFF8u + 100u);
    EXPECT_EQ(st->lateness_count, 0x08000001u);
    st->lateness_sum = 0;
    // The count can force the halving as well, even with a sum of 0: 0xFFFFFFFE / 2 + 1 =
    // 0x80000000.
    st->lateness_count = 0xFFFFFFFEu;
    ASSERT_EQ(u.write_attr("lateness", "1"), 1);
    EXPECT_EQ(st->lateness_count, 0x80000000u);
    // A stream start clears the statistics.
    start_stream(u);
    // The maximum was 100 before the start, so a 0 here can only come from the clearing.
    EXPECT_EQ(u.read_attr("lateness_avg"), "0\n");
    EXPECT_EQ(u.read_attr("lateness_max"), "0\n");
    ASSERT_EQ(iio::buffer_disable(u.dev()), 0);
}

} // namespace
