// System information attributes on a booted unit: what each reads from the unit's programs and
// files, what each write runs, and that refused values run nothing.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "kernel/errno.h"
#include "kernel/string.h"
#include "sim/fpga.h"
#include "sim/userland/userland.h"
#include "tests/support/booted_unit.h"
#include "tests/support/per_model.h"

namespace {

using tmtest::BootedUnit;

// Command lines the driver ran (the LED thread's are left out).
std::vector<std::string> driver_commands(BootedUnit& u) {
    std::vector<std::string> out;
    // Only entries with three arguments count, the third being the whole command line, as in a
    // shell's -c call. Lines that mention the LED class directory are dropped because that thread
    // runs on its own schedule and would make the lists unpredictable.
    for (const sim::JournalEntry& e : u.unit().userland().journal())
        if (e.argv.size() == 3 && e.argv[2].find("/sys/class/leds") == std::string::npos)
            out.push_back(e.argv[2]);
    return out;
}

// The path must have no leading slash: joining an absolute path to the root would discard the root
// and reach the host's own file. The temporary stream closes at the end of the statement, so the
// text is in place before the next read.
void put_unit_file(BootedUnit& u, const std::string& path, const std::string& text) {
    std::ofstream(u.root() / path) << text;
}

std::string unit_file(BootedUnit& u, const std::string& path) {
    std::ifstream in(u.root() / path);
    // Copies every byte, line breaks included. A file that cannot be opened yields an empty
    // string, not an error.
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

ssize_t write_len(const std::string& text) {
    return static_cast<ssize_t>(text.size());
}

TEST(MachineId, PrintsTheFourWordsHighestFirst) {
    BootedUnit u;
    // The words at 0x1020, 0x1024, 0x1028 and 0x102c become 1, 2, 3 and 4. The attribute prints
    // the one at 0x102c first, each as eight lower-case hex digits.
    for (u32 i = 0; i < 4; ++i)
        u.fpga().poke(0x1020 + 4 * i, i + 1);
    EXPECT_EQ(u.read_attr("MachineId"), "00000004000000030000000200000001\n");
    u.fpga().poke(0x102c, 0xDEADBEEF);
    // 32 hex digits and the newline.
    EXPECT_EQ(u.read_attr("MachineId")->size(), 33u);
    EXPECT_EQ(u.read_attr("MachineId")->substr(0, 8), "deadbeef");
}

class ModelTest : public tmtest::PerModel {};

TEST_P(ModelTest, NamesThisUnitsModelAndIsFixedAfterStartUp) {
    BootedUnit u(tmtest::model(GetParam()));
    // The stored text may name the other model: on a four-channel unit "tm2658-pro" reads as
    // "tm2654-pro", with the suffix kept. Text without such a name, like "rt604", is printed as
    // stored.
    const std::string word = GetParam() == 4 ? "tm2654" : "tm2658";
    strlcpy(u.state()->model, "tm2658-pro", sizeof(u.state()->model));
    EXPECT_EQ(u.read_attr("Model"), word + "-pro\n");
    strlcpy(u.state()->model, "tm2654", sizeof(u.state()->model));
    EXPECT_EQ(u.read_attr("Model"), word + "\n");
    strlcpy(u.state()->model, "rt604", sizeof(u.state()->model));
    EXPECT_EQ(u.read_attr("Model"), "rt604\n");
    // After start-up a write is accepted with its full length, 5, but changes nothing, as the next
    // read shows.
    EXPECT_EQ(u.write_attr("Model", "other"), 5);
    EXPECT_EQ(u.read_attr("Model"), "rt604\n");
}

INSTANTIATE_TEST_SUITE_P(Models, ModelTest, ::testing::Values(4, 8), tmtest::model_name);

TEST(ModelTest, DuringStartUpTheTextEndsAtTheFirstLineBreakAndControlCharactersAreRefused) {
    BootedUnit u;
    // While this flag is set a write does change the stored model.
    u.state()->init_in_progress = true;
    // All 20 characters are reported as consumed although only the five before the line break are
    // kept.
    EXPECT_EQ(u.write_attr("Model", "rt604\r\nDisplayName=x"), 20);
    EXPECT_STREQ(u.state()->model, "rt604");
    // Over-long text is cut to 255 characters, not refused, and the caller still sees the full 300
    // as written.
    EXPECT_EQ(u.write_attr("Model", std::string(300, 'm')), 300);
    EXPECT_EQ(std::string(u.state()->model), std::string(255, 'm'));
    EXPECT_EQ(u.write_attr("Model", "rt\x1b[2J604"), -EINVAL);
    EXPECT_EQ(u.write_attr("Model", "rt\t604"), -EINVAL);
    // The refused writes must leave the previous text whole, so the check is done before anything
    // is stored.
    EXPECT_EQ(std::string(u.state()->model), std::string(255, 'm'));
    u.state()->init_in_progress = false;
}

TEST(Version, IsTheUpgradePackagesVersionColumn) {
    BootedUnit u;
    EXPECT_EQ(u.read_attr("Version"), "V6-2.4.0\n");
    EXPECT_EQ(driver_commands(u).back(), "dpkg -l | grep -i \"sysupgrade\" > /tmp/sysupgrade");
    // The package name is in mixed case and a tab separates the columns, so neither exact case nor
    // a single kind of blank may be relied on. The third column, 6.1.3-rc2, is printed behind the
    // "V6-" prefix.
    u.unit().userland().set_dpkg_package_line("ii  SysUpgrade\t6.1.3-rc2  armhf  unit image");
    EXPECT_EQ(u.read_attr("Version"), "V6-6.1.3-rc2\n");
}

TEST(Version, MissingPackageOrVersionFails) {
    BootedUnit u;
    // No matching package line gives -EPERM, while a line that stops before its version column
    // gives -EINVAL and is logged.
    u.unit().userland().set_dpkg_package_line("");
    ssize_t err = 0;
    EXPECT_FALSE(u.read_attr("Version", &err));
    EXPECT_EQ(err, -EPERM);
    u.unit().userland().set_dpkg_package_line("ii  sysupgrade");
    EXPECT_FALSE(u.read_attr("Version", &err));
    EXPECT_EQ(err, -EINVAL);
    EXPECT_EQ(u.log_level("Failed to parse version from: ii  sysupgrade\n"), kernel::LogLevel::Err);
}

TEST(Network, ReadsTheScriptsOutput) {
    BootedUnit u;
    EXPECT_EQ(u.read_attr("Network"), "dhcp,ip=192.168.1.10,gateway=192.168.1.1,netmask=255.255.255.0,"
                                      "mac=00:0a:35:00:26:58\n");
    EXPECT_EQ(u.read_attr("NetworkAvailable"), "\n");
}

struct NetworkCase {
    const char* name;
    const char* text;
    const char* command; // null: refused with -EINVAL before anything runs
};

class NetworkWrite : public ::testing::TestWithParam<NetworkCase> {};

TEST_P(NetworkWrite, FormsTheScriptsCommandOrRunsNothing) {
    BootedUnit u;
    u.unit().userland().clear_journal();
    const NetworkCase& c = GetParam();
    // Taken right before the write, so a refused text can be shown to have added no command.
    const std::vector<std::string> before = driver_commands(u);
    const ssize_t ret = u.write_attr("Network", c.text);
    if (!c.command) {
        EXPECT_EQ(ret, -EINVAL);
        EXPECT_EQ(driver_commands(u), before);
        return;
    }
    // The full length is reported, a trailing newline included, even though the newline never
    // reaches the command.
    EXPECT_EQ(ret, write_len(c.text));
    ASSERT_FALSE(driver_commands(u).empty());
    EXPECT_EQ(driver_commands(u).back(), c.command);
}

INSTANTIATE_TEST_SUITE_P(
    Forms, NetworkWrite,
    ::testing::Values(
        NetworkCase{"dhcp", "dhcp", "/usr/sbin/network dhcp"},
        NetworkCase{"dhcp_newline", "dhcp\n", "/usr/sbin/network dhcp"},
        NetworkCase{"dhcp_mac", "dhcp,mac=02:1A:b3:4:05:ff\n", "/usr/sbin/network dhcp 02:1a:b3:04:05:ff"},
        NetworkCase{"dhcp_other", "dhcp;reboot", "/usr/sbin/network dhcp"},
        NetworkCase{"dhcp_bad_mac", "dhcp,mac=02:00:zz:00:00:07", "/usr/sbin/network dhcp"},
        NetworkCase{"dhcp_mac_trailing_text", "dhcp,mac=02:00:00:00:00:07;reboot", nullptr},
        NetworkCase{"dhcp_mac_trailing_blank", "dhcp,mac=02:00:00:00:00:07 ", nullptr},
        NetworkCase{"static", "static,ip=10.0.0.5,gateway=10.0.0.1,netmask=255.255.255.0",
                    "/usr/sbin/network static 10.0.0.5 10.0.0.1 255.255.255.0"},
        NetworkCase{"static_mac",
                    "static,ip=10.0.0.5,gateway=10.0.0.1,netmask=255.255.0.0,mac=02:00:00:00:00:07\n",
                    "/usr/sbin/network static 10.0.0.5 10.0.0.1 255.255.0.0 02:00:00:00:00:07"},
        NetworkCase{"leading_zeros", "static,ip=010.000.000.005,gateway=10.0.0.1,netmask=255.255.255.0",
                    "/usr/sbin/network static 10.0.0.5 10.0.0.1 255.255.255.0"},
        NetworkCase{"neither", "manual,ip=10.0.0.5", nullptr}, NetworkCase{"empty", "", nullptr},
        NetworkCase{"static_alone", "static", nullptr},
        NetworkCase{"no_netmask", "static,ip=10.0.0.5,gateway=10.0.0.1", nullptr},
        NetworkCase{"octet_256", "static,ip=10.0.0.256,gateway=10.0.0.1,netmask=255.255.255.0", nullptr},
        NetworkCase{"negative", "static,ip=-1.0.0.5,gateway=10.0.0.1,netmask=255.255.255.0", nullptr},
        NetworkCase{"plus_sign", "static,ip=+10.0.0.5,gateway=10.0.0.1,netmask=255.255.255.0", nullptr},
        NetworkCase{"blank", "static,ip= 10.0.0.5,gateway=10.0.0.1,netmask=255.255.255.0", nullptr},
        NetworkCase{"trailing_text", "static,ip=10.0.0.5,gateway=10.0.0.1,netmask=255.255.255.0;reboot",
                    nullptr},
        NetworkCase{"bad_mac", "static,ip=10.0.0.5,gateway=10.0.0.1,netmask=255.255.255.0,mac=02:00:00:00:00",
                    nullptr},
        NetworkCase{"long_mac_byte",
                    "static,ip=10.0.0.5,gateway=10.0.0.1,netmask=255.255.255.0,mac=002:0:0:0:0:7", nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Network, ValuesTheScriptRefusesFailAndChangeNothing) {
    BootedUnit u;
    // The texts below are well formed, so it is the script that turns them down. Its failure has
    // to come back as -EINVAL with the settings as they were.
    const std::string before = *u.read_attr("Network");
    // A gateway outside the address's subnet, a netmask with a hole.
    EXPECT_EQ(u.write_attr("Network", "static,ip=10.0.0.5,gateway=10.1.0.1,netmask=255.255.255.0"), -EINVAL);
    EXPECT_EQ(u.write_attr("Network", "static,ip=10.0.0.5,gateway=10.0.0.1,netmask=255.0.255.0"), -EINVAL);
    EXPECT_EQ(u.write_attr("Network", "dhcp,mac=01:00:00:00:00:00"), -EINVAL); // a group address
    EXPECT_EQ(u.read_attr("Network"), before);
}

TEST(Network, WriteAppliesTheSettings) {
    BootedUnit u;
    // No mac is given here, so the line read back must still show the one the unit had before.
    ASSERT_GT(u.write_attr("Network", "static,ip=10.0.0.5,gateway=10.0.0.1,netmask=255.255.255.0\n"), 0);
    EXPECT_EQ(u.read_attr("Network"),
              "static,ip=10.0.0.5,gateway=10.0.0.1,netmask=255.255.255.0,mac=00:0a:35:00:26:58\n");
}

TEST(Network, SettingsChangesWaitForTheStreamToStop) {
    BootedUnit u;
    u.unit().userland().clear_journal();
    // Stands for a running stream. Both attributes must answer -EBUSY before they start any
    // command, which the empty journal confirms.
    u.state()->acquisition_idle = false;
    EXPECT_EQ(u.write_attr("Network", "dhcp"), -EBUSY);
    EXPECT_EQ(u.write_attr("Hostname", "unit7"), -EBUSY);
    EXPECT_TRUE(driver_commands(u).empty());
    u.state()->acquisition_idle = true;
}

TEST(Hostname, WriteRunsBothToolsAndReadsBackTheKernelsName) {
    BootedUnit u;
    EXPECT_EQ(u.read_attr("Hostname"), "tm2658\n");
    u.unit().userland().clear_journal();
    // The count of 11 includes the newline, which is stripped before the name is put into the two
    // commands.
    EXPECT_EQ(u.write_attr("Hostname", "lab-unit-7\n"), 11);
    EXPECT_EQ(driver_commands(u), (std::vector<std::string>{"hostnamectl set-hostname lab-unit-7",
                                                            "avahi-set-host-name lab-unit-7"}));
    EXPECT_EQ(u.read_attr("Hostname"), "lab-unit-7\n");
    EXPECT_EQ(unit_file(u, "etc/hostname"), "lab-unit-7\n");
    EXPECT_EQ(u.read_attr("HostnameAvailable"), "\n");
}

TEST(Hostname, NamesOutsideTheHostNameRulesRunNothing) {
    BootedUnit u;
    u.unit().userland().clear_journal();
    // One trailing newline is tolerated, so "a\n\n" fails on its second. Letters, digits and inner
    // hyphens pass, up to 63 characters, so the name of 64 is refused and the one of 63 below is
    // accepted.
    for (const std::string& bad : std::vector<std::string>{
             "", "\n", "-lead", "trail-", "has space", "semi;colon", "dot.ted", "under_score", "new\nline",
             "a\n\n", std::string(64, 'a'), "caf\xc3\xa9", "$(reboot)", "`reboot`", "../etc"})
        EXPECT_EQ(u.write_attr("Hostname", bad), -EINVAL) << bad;
    EXPECT_EQ(u.write_attr("Hostname", std::string(63, 'a')), 63);
    // The two commands belong to the one accepted name, so none of the refused ones ran anything.
    EXPECT_EQ(driver_commands(u).size(), 2u);
}

TEST(Hostname, TwoClientsAtOnceLeaveTheKernelAndTheStoredNameAgreeing) {
    BootedUnit u;
    // Each write changes both the kernel's name and the stored file. If two writes interleaved,
    // one client's name could end up in the kernel and the other's in the file. Which client comes
    // last does not matter, only that both places agree.
    std::thread other([&] {
        for (int i = 0; i < 30; ++i)
            EXPECT_GT(u.write_attr("Hostname", "left-" + std::to_string(i)), 0);
    });
    for (int i = 0; i < 30; ++i)
        EXPECT_GT(u.write_attr("Hostname", "right-" + std::to_string(i)), 0);
    // The comparison is meaningful only once both writers have finished.
    other.join();
    EXPECT_EQ(*u.read_attr("Hostname"), unit_file(u, "etc/hostname"));
}

TEST(Eth0Status, IsTheLinkToolsLineWithoutTheInterface) {
    BootedUnit u;
    EXPECT_EQ(u.read_attr("Eth0Status"), "negotiated 1000baseT-FD flow-control, link ok\n");
    u.unit().userland().set_link(sim::LinkState::Down, 100);
    EXPECT_EQ(u.read_attr("Eth0Status"), "no link\n");
    u.unit().userland().set_link(sim::LinkState::Up, 100);
    EXPECT_EQ(u.read_attr("Eth0Status"), "negotiated 100baseTx-FD, link ok\n");
    // The tool's output goes through a file, which the driver then reads and strips of the
    // interface name.
    EXPECT_EQ(driver_commands(u).back(), "mii-tool eth0 > /tmp/eth0");
}

TEST(SystemTime, ReadsTheUnitsClock) {
    BootedUnit u;
    const std::optional<std::string> t = u.read_attr("SystemTime");
    // Stops the test here if the read failed, because the next line dereferences the value.
    ASSERT_TRUE(t);
    EXPECT_TRUE(std::regex_match(*t, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\n)"))) << *t;
    EXPECT_EQ(u.read_attr("SystemTimeAvailable"), "\n");
}

TEST(SystemTime, WriteSetsBothClocks) {
    BootedUnit u;
    u.unit().userland().clear_journal();
    // 19 characters of date and time plus the newline.
    EXPECT_EQ(u.write_attr("SystemTime", "2031-07-04 10:20:30\n"), 20);
    // The order matters: hwclock -w copies the system clock to the hardware clock, so the new time
    // has to be set first.
    EXPECT_EQ(driver_commands(u), (std::vector<std::string>{"date -s \"2031-07-04 10:20:30\" +\"%Y-%m-%d "
                                                            "%H:%M:%S\" > /tmp/time",
                                                            "/usr/sbin/hwclock -w"}));
    // The unit's clock runs fast in tests: the day is still the one set.
    EXPECT_EQ(u.read_attr("SystemTime")->substr(0, 10), "2031-07-04");
}

TEST(SystemTime, MalformedOrImpossibleTimesRunNothing) {
    BootedUnit u;
    u.unit().userland().clear_journal();
    // Exactly 19 characters in the fixed layout are accepted, with at most one newline after them.
    // The fields are checked against the calendar too: 2031 is no leap year, so 29 February is
    // refused, as are 31 April, hour 24 and second 60.
    for (const char* bad :
         {"2031-07-04 10:20:3", "2031-07-04 10:20:30\n\n", "2031-07-04 10:20:30 ", "2031-07-04T10:20:30",
          "2031/07/04 10:20:30", "2031-07-04 10:20:3x", "2031-13-04 10:20:30", "2031-02-29 10:20:30",
          "2031-04-31 10:20:30", "2031-07-04 24:00:00", "2031-07-04 10:60:00", "2031-07-04 10:20:60",
          "2031-07-04\"; reboot; \"", "$(date)", ""})
        EXPECT_EQ(u.write_attr("SystemTime", bad), -EINVAL) << bad;
    EXPECT_TRUE(driver_commands(u).empty());
    EXPECT_EQ(u.write_attr("SystemTime", "2032-02-29 23:59:59"), 19); // a leap day
}

TEST(SystemTime, ATimeTheClockRefusesFailsAndTheHardwareClockIsLeftAlone) {
    BootedUnit u;
    const std::int64_t offset = u.unit().userland().clock_offset_s();
    u.unit().userland().clear_journal();
    // This time has a valid form, so the date command is run and refuses it. The driver must then
    // stop before hwclock, leaving one command in the journal and the clock offset unchanged.
    EXPECT_EQ(u.write_attr("SystemTime", "2300-01-01 00:00:00"), -EINVAL);
    EXPECT_EQ(u.unit().userland().clock_offset_s(), offset);
    EXPECT_EQ(driver_commands(u).size(), 1u); // the date command only
}

TEST(SystemTime, MissingOutputFails) {
    BootedUnit u;
    // A directory takes the place of the output file, so the shell cannot create it and the
    // command fails. The read reports this as -EPERM and the write as -EINVAL.
    std::filesystem::remove(u.root() / "tmp/time");
    std::filesystem::create_directory(u.root() / "tmp/time"); // the redirection cannot open it
    ssize_t err = 0;
    EXPECT_FALSE(u.read_attr("SystemTime", &err));
    EXPECT_EQ(err, -EPERM);
    EXPECT_EQ(u.write_attr("SystemTime", "2031-07-04 10:20:30"), -EINVAL);
}

TEST(MemInfo, TotalAndFreeRamInBytes) {
    BootedUnit u;
    EXPECT_EQ(u.read_attr("MemInfo"), "536870912/402653184\n");
    // Ten pages of 4096 bytes, printed as 40960. The total in front of the slash does not change.
    u.kernel().memory().free_bytes = 4096 * 10;
    EXPECT_EQ(u.read_attr("MemInfo"), "536870912/40960\n");
}

struct TempCase {
    const char* name;
    // A string object, unlike the other two fields, because the over-long case builds its text at
    // run time.
    std::string text;
    const char* reading; // null: fails with -EPERM
};

class InternalTemp : public ::testing::TestWithParam<TempCase> {};

TEST_P(InternalTemp, MillidegreesPrintWithThreeDecimals) {
    BootedUnit u;
    put_unit_file(u, "sys/class/hwmon/hwmon0/temp1_input", GetParam().text);
    ssize_t err = 0;
    const std::optional<std::string> t = u.read_attr("InternalTemp", &err);
    if (GetParam().reading) {
        EXPECT_EQ(t, std::string(GetParam().reading));
    } else {
        EXPECT_FALSE(t);
        EXPECT_EQ(err, -EPERM);
    }
}

// "-500" has a whole part of zero, so the sign must be printed separately to give "-0.500".
// -2147483648 is the lowest 32-bit value, and negating it in 32 bits would overflow. The final
// newline may be missing, but a second line, a number beyond 32 bits or an over-long text makes
// the read fail.
INSTANTIATE_TEST_SUITE_P(
    Texts, InternalTemp,
    ::testing::Values(TempCase{"typical", "45012\n", "45.012\n"}, TempCase{"below_one", "-500\n", "-0.500\n"},
                      TempCase{"negative", "-1500", "-1.500\n"}, TempCase{"zero", "0\n", "0.000\n"},
                      TempCase{"lowest", "-2147483648\n", "-2147483.648\n"}, TempCase{"empty", "", nullptr},
                      TempCase{"word", "warm\n", nullptr}, TempCase{"two_lines", "45012\n45013\n", nullptr},
                      TempCase{"overflow", "99999999999\n", nullptr},
                      TempCase{"over_long", std::string(9000, '4'), nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(InternalTempWrite, IsRefusedAndLogged) {
    BootedUnit u;
    EXPECT_EQ(u.write_attr("InternalTemp", "20"), -EPERM);
    EXPECT_EQ(u.log_level("internal_Temp_write Write failed, write not allowed"), kernel::LogLevel::Err);
    // The refused write must not influence the reading, which still comes from the sensor's file.
    EXPECT_EQ(u.read_attr("InternalTemp"), "45.012\n");
}

TEST(UsbStatus, FollowsTheDeviceControllersState) {
    BootedUnit u;
    // The state must match as a whole, after at most one leading blank: " configured" counts as
    // connected, two blanks do not, and "unconfigured" must not match by its ending. Anything
    // unknown, the empty state included, reads "NULL".
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"configured", "Connected\n"},  {"not attached", "Disconnect\n"},
        {"suspended", "NULL\n"},        {"", "NULL\n"},
        {" configured", "Connected\n"}, {"  configured", "NULL\n"},
        {"unconfigured", "NULL\n"}};
    for (const auto& [state, reading] : cases) {
        u.unit().userland().set_usb_device_state(state);
        EXPECT_EQ(u.read_attr("usb_status"), reading) << state;
    }
    // A missing state file is an error, -ENOENT, and not one more unknown state that would read
    // "NULL".
    std::filesystem::remove(u.root() / "sys/devices/soc0/amba/e0002000.usb/ci_hdrc.0/udc/ci_hdrc.0/state");
    ssize_t err = 0;
    EXPECT_FALSE(u.read_attr("usb_status", &err));
    EXPECT_EQ(err, -ENOENT);
}

} // namespace
