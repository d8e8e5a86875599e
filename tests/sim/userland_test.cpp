// The unit's userland carrying out the command lines the driver issues: each form with its effect
// in the unit root, the service and clock state, the journal, and what it refuses.
#include <atomic>
#include <regex>
#include <thread>

#include "userland_fixture.h"

namespace {

using simtest::exited;
using simtest::UserlandTest;

// ----------------------------------------------------------------------------------------------
// Output the driver parses, left in the files its command lines redirect into.

struct OutputCase {
    const char* name;
    const char* line;
    // Written as an absolute unit path, because put() and file() drop the first character before
    // joining it to the root: "/tmp/network" becomes "<root>/tmp/network". A name without the
    // slash would lose its first letter.
    const char* file;
    const char* expected;
    // The plain exit code, which the test turns into a wait status through exited(): 1 here is
    // compared as 256. Cases that leave it out expect success.
    int status = 0;
};

// Deriving from the fixture gives each case its own SetUp, so a file or setting left by one
// command line cannot reach the next case.
class DriverOutput : public UserlandTest, public ::testing::WithParamInterface<OutputCase> {};

TEST_P(DriverOutput, LeavesTheTextTheDriverParses) {
    const OutputCase& c = GetParam();
    put(c.file, "stale text that must go\n"); // an earlier run's output is replaced
    EXPECT_EQ(sh(c.line), exited(c.status));
    EXPECT_EQ(file(c.file), c.expected) << userland().journal_text();
}

// Expected texts are whole files, compared byte for byte, so the column spacing and the closing
// newline are part of what is checked. The last case passes date both -s and a format, so the same
// command sets the clock and prints the new time.
INSTANTIATE_TEST_SUITE_P(
    Commands, DriverOutput,
    ::testing::Values(
        OutputCase{"NetworkScript", "/usr/sbin/network > /tmp/network", "/tmp/network",
                   "dhcp,ip=192.168.1.10,gateway=192.168.1.1,netmask=255.255.255.0,mac=00:0a:35:00:26:58\n"},
        OutputCase{"PackageVersion", "dpkg -l | grep -i \"sysupgrade\" > /tmp/sysupgrade", "/tmp/sysupgrade",
                   "ii  sysupgrade      2.4.0            armhf        tm2658 unit system upgrade\n"},
        OutputCase{"LinkStatus", "mii-tool eth0 > /tmp/eth0", "/tmp/eth0",
                   "eth0: negotiated 1000baseT-FD flow-control, link ok\n"},
        // grep finds nothing: its status 1 is the pipeline's, and the file is left empty.
        OutputCase{"NothingMounted", "cat /proc/mounts | grep /media/root/ > /tmp/mounts", "/tmp/mounts", "",
                   1},
        OutputCase{"LedTrigger", "/usr/bin/echo timer > /sys/class/leds/ps-led5/trigger",
                   "/sys/class/leds/ps-led5/trigger", "timer\n"},
        OutputCase{"LedDelay", "/usr/bin/echo 150 > /sys/class/leds/ps-led6/delay_on",
                   "/sys/class/leds/ps-led6/delay_on", "150\n"},
        OutputCase{"SetDatePrintsIt", "date -s \"2024-05-01 12:30:00\" +\"%Y-%m-%d %H:%M:%S\" > /tmp/time",
                   "/tmp/time", "2024-05-01 12:30:00\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// The other tests call run() on the userland directly. This one goes through call_usermodehelper,
// so it also covers the registration with the kernel and the passing on of argv, envp and the wait
// mode.
TEST_F(UserlandTest, ReachedThroughTheUserModeHelper) {
    kern().set_command_runner(&userland());
    // call_usermodehelper takes no kernel argument, so the scope has to be open for the calls
    // below to reach this test's kernel and its runner.
    kernel::Scope scope(kern());
    // The helper takes pointers to mutable char, which string literals do not convert to, hence
    // the local arrays.
    char sh_path[] = "/bin/sh", dash_c[] = "-c",
         line[] = "/usr/bin/echo none > /sys/class/leds/ps-led5/trigger";
    char* argv[] = {sh_path, dash_c, line, nullptr};
    char* envp[] = {nullptr};
    // Starting from a different value means that "none" can only come from the command having run.
    put("/sys/class/leds/ps-led5/trigger", "timer\n");
    EXPECT_EQ(call_usermodehelper(sh_path, argv, envp, UMH_WAIT_PROC), 0);
    EXPECT_EQ(file("/sys/class/leds/ps-led5/trigger"), "none\n");
    char missing[] = "/usr/bin/no-such-tool";
    char* argv2[] = {missing, nullptr};
    EXPECT_EQ(call_usermodehelper(missing, argv2, envp, UMH_WAIT_EXEC), -ENOENT);
    // The program that could not be started is journaled as well, which makes two entries for one
    // successful and one failed call.
    EXPECT_EQ(userland().journal().size(), 2u);
    // The kernel was handed a plain pointer and TearDown destroys the userland before the kernel,
    // so the registration is withdrawn while the userland still exists.
    kern().set_command_runner(nullptr);
}

TEST_F(UserlandTest, PackageMissingLeavesAnEmptyFileAndFailsTheGrep) {
    userland().set_dpkg_package_line("");
    // The pipeline's status is grep's: nothing matched.
    EXPECT_EQ(sh("dpkg -l | grep -i \"sysupgrade\" > /tmp/sysupgrade"), exited(1));
    // The shell creates the redirection's target when it opens it, whether or not grep prints a
    // line. A reader therefore finds a file of length zero, not a missing one.
    EXPECT_TRUE(exists("/tmp/sysupgrade"));
    EXPECT_EQ(file("/tmp/sysupgrade"), "");
}

TEST_F(UserlandTest, LinkStateAndSpeedShowInTheLinkTool) {
    userland().set_link(sim::LinkState::Up, 100);
    sh("mii-tool eth0 > /tmp/eth0");
    EXPECT_EQ(file("/tmp/eth0"), "eth0: negotiated 100baseTx-FD, link ok\n");
    userland().set_link(sim::LinkState::Down, 100);
    sh("mii-tool eth0 > /tmp/eth0");
    EXPECT_EQ(file("/tmp/eth0"), "eth0: no link\n");
    // Setters answer with a negative errno directly, unlike sh(), whose result is a wait status.
    EXPECT_EQ(userland().set_link(sim::LinkState::Up, 55), -EINVAL);
    EXPECT_EQ(sh("mii-tool eth1"), exited(1));
}

TEST_F(UserlandTest, MountedMediaReachTheMountQuery) {
    userland().mount_media("sda1", "USB");
    userland().mount_media("mmcblk0", "my disk");
    // The directory carries the label as given, with its space, while the mount table below shows
    // that space as \040. Rows in /proc/mounts are split at spaces, so a raw one would shift every
    // later field; a reader must decode the escape to get back to this path.
    EXPECT_TRUE(std::filesystem::is_directory(root() / "media/root/my disk"));
    sh("cat /proc/mounts | grep /media/root/ > /tmp/mounts");
    EXPECT_EQ(file("/tmp/mounts"),
              "/dev/sda1 /media/root/USB vfat rw,relatime,fmask=0022,dmask=0022 0 0\n"
              "/dev/mmcblk0 /media/root/my\\040disk vfat rw,relatime,fmask=0022,dmask=0022 0 0\n");
    // Media are unmounted by label, not by device name. The second medium has to stay in the
    // table, so both the absence of sda1 and the presence of mmcblk0 are checked.
    userland().unmount_media("USB");
    sh("cat /proc/mounts | grep /media/root/ > /tmp/mounts");
    EXPECT_EQ(file("/tmp/mounts").find("sda1"), std::string::npos);
    EXPECT_NE(file("/tmp/mounts").find("mmcblk0"), std::string::npos);
    // The label becomes a path component below media/root, so one that climbs out of that
    // directory is rejected.
    EXPECT_EQ(userland().mount_media("sda1", "../escape"), -EINVAL);
}

TEST_F(UserlandTest, TemperatureAndUsbSettersWriteTheSystemFiles) {
    // The hwmon file holds thousandths of a degree Celsius, so -500 stands for -0.5 degrees. A
    // value between zero and minus one degree shows that the sign survives.
    userland().set_soc_temperature_mdeg(-500);
    userland().set_usb_device_state("configured");
    EXPECT_EQ(file("/sys/class/hwmon/hwmon0/temp1_input"), "-500\n");
    EXPECT_EQ(file("/sys/devices/soc0/amba/e0002000.usb/ci_hdrc.0/udc/ci_hdrc.0/state"), "configured\n");
}

// ----------------------------------------------------------------------------------------------
// The network script

struct NetworkCase {
    const char* name;
    const char* line;
    // Exit code of the configuring line alone; the status of the printing run that follows is not
    // checked.
    int status;
    const char* shown; // what the script prints afterwards
};

class NetworkScript : public UserlandTest, public ::testing::WithParamInterface<NetworkCase> {};

// Each case takes two steps: the line that may change the configuration, then the script without
// arguments, which prints what is in force. Reading it back this way shows that a refused line
// changed nothing, not merely that it returned an error.
TEST_P(NetworkScript, ChangesOrKeepsTheConfiguration) {
    const NetworkCase& c = GetParam();
    EXPECT_EQ(sh(c.line), exited(c.status)) << userland().journal_text();
    sh("/usr/sbin/network > /tmp/network");
    EXPECT_EQ(file("/tmp/network"), std::string(c.shown) + "\n");
}

// The configuration of a freshly populated unit. Refused cases expect exactly this text, so a line
// that applied its valid fields before failing on a bad one would be caught.
constexpr const char* kDefaultNetwork =
    "dhcp,ip=192.168.1.10,gateway=192.168.1.1,netmask=255.255.255.0,mac=00:0a:35:00:26:58";

INSTANTIATE_TEST_SUITE_P(
    Forms, NetworkScript,
    ::testing::Values(
        NetworkCase{"StaticWithoutMac", "/usr/sbin/network static 10.0.0.5 10.0.0.1 255.255.0.0", 0,
                    "static,ip=10.0.0.5,gateway=10.0.0.1,netmask=255.255.0.0,mac=00:0a:35:00:26:58"},
        NetworkCase{"StaticWithMac",
                    "/usr/sbin/network static 10.0.0.5 10.0.0.1 255.255.0.0 02:AB:cd:00:00:01", 0,
                    "static,ip=10.0.0.5,gateway=10.0.0.1,netmask=255.255.0.0,mac=02:ab:cd:00:00:01"},
        NetworkCase{
            "Recovery", "/usr/sbin/network static 192.168.1.199 192.168.1.1 255.255.255.0", 0,
            "static,ip=192.168.1.199,gateway=192.168.1.1,netmask=255.255.255.0,mac=00:0a:35:00:26:58"},
        NetworkCase{"DhcpWithMac", "/usr/sbin/network dhcp 02:00:00:00:00:07", 0,
                    "dhcp,ip=192.168.1.10,gateway=192.168.1.1,netmask=255.255.255.0,mac=02:00:00:00:00:07"},
        NetworkCase{"NegativeOctet", "/usr/sbin/network static -1.2.3.4 10.0.0.1 255.0.0.0", 1,
                    kDefaultNetwork},
        NetworkCase{"OctetAbove255", "/usr/sbin/network static 10.0.0.256 10.0.0.1 255.255.255.0", 1,
                    kDefaultNetwork},
        NetworkCase{"HolesInNetmask", "/usr/sbin/network static 10.0.0.5 10.0.0.1 255.0.255.0", 1,
                    kDefaultNetwork},
        NetworkCase{"GatewayElsewhere", "/usr/sbin/network static 10.0.0.5 10.1.0.1 255.255.0.0", 1,
                    kDefaultNetwork},
        NetworkCase{"BroadcastAddress", "/usr/sbin/network static 10.0.255.255 10.0.0.1 255.255.0.0", 1,
                    kDefaultNetwork},
        NetworkCase{"MulticastMac", "/usr/sbin/network dhcp 01:00:5e:00:00:01", 1, kDefaultNetwork},
        NetworkCase{"ShortMac", "/usr/sbin/network dhcp 2:0:0:0:0:7", 1, kDefaultNetwork},
        NetworkCase{"MissingNetmask", "/usr/sbin/network static 10.0.0.5 10.0.0.1", 1, kDefaultNetwork},
        NetworkCase{"UnknownMode", "/usr/sbin/network bridge", 1, kDefaultNetwork}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(UserlandTest, NetworkStateIsSettableAndKeptInTheRoot) {
    sim::NetworkConfig config;
    config.mode = sim::AddressMode::Static;
    config.ip = "172.16.0.9";
    userland().set_network(config);
    EXPECT_NE(file("/etc/daq/network.conf").find("ip=172.16.0.9"), std::string::npos);
    EXPECT_EQ(userland().network().mode, sim::AddressMode::Static);
    // No address is passed, so only the mode changes and the static address set above stays in
    // place, now reported under DHCP.
    sh("/usr/sbin/network dhcp");
    EXPECT_EQ(userland().network().mode, sim::AddressMode::Dhcp);
    EXPECT_EQ(userland().network().ip, "172.16.0.9"); // the last lease
}

// ----------------------------------------------------------------------------------------------
// Host name and clock

TEST_F(UserlandTest, HostNameToolsChangeTheKernelHostName) {
    // Success is a wait status of 0 as well as an exit code of 0, so exited() is not needed for
    // it.
    EXPECT_EQ(sh("hostnamectl set-hostname lab-unit-7"), 0);
    EXPECT_EQ(sh("avahi-set-host-name lab-unit-7"), 0);
    EXPECT_EQ(file("/proc/sys/kernel/hostname"), "lab-unit-7\n");
    EXPECT_EQ(file("/etc/hostname"), "lab-unit-7\n");

    // The refused names begin with a hyphen, contain a space, contain a dot, or are absent. The
    // check after the loop then shows that none of them replaced the name set before.
    for (const char* bad : {"hostnamectl set-hostname -x", "hostnamectl set-hostname 'a b'",
                            "avahi-set-host-name a.b", "avahi-set-host-name", "hostnamectl set-hostname"}) {
        EXPECT_NE(sh(bad), 0) << bad;
    }
    EXPECT_EQ(file("/proc/sys/kernel/hostname"), "lab-unit-7\n");
}

TEST_F(UserlandTest, DateKeepsTheUnitClockAsAnOffsetThatRunsOn) {
    ASSERT_EQ(sh("date -s \"2024-05-01 12:30:00\" +\"%Y-%m-%d %H:%M:%S\" > /tmp/time"), 0);
    // The next reading must be exactly 12:30:02, so date has to follow the unit's clock and not
    // the host's, on which hardly any time passes between the two commands.
    kern().clock().sleep_ns(2'000'000'000ull); // two seconds of unit time
    sh("date +\"%Y-%m-%d %H:%M:%S\" > /tmp/time");
    EXPECT_EQ(file("/tmp/time"), "2024-05-01 12:30:02\n");
    // The offset is negative when the unit's date lies before the host's. This holds as long as
    // the machine running the test has a date after 1 May 2024.
    EXPECT_LT(userland().clock_offset_s(), 0); // the unit now lives in the past of the host
    sh("date > /tmp/time");
    // The default format pads the day to two columns, which gives the two spaces before the 1.
    EXPECT_EQ(file("/tmp/time"), "Wed May  1 12:30:02 UTC 2024\n");
}

// The time is saved in 2030, the system clock moved to 2031, and the saved time loaded back. Only
// the year is printed, so seconds passing between the commands do not matter.
TEST_F(UserlandTest, HardwareClockTakesTheSystemTime) {
    sh("date -s \"2030-01-02 03:04:05\"");
    EXPECT_EQ(sh("/usr/sbin/hwclock -w"), 0);
    sh("date -s \"2031-01-01 00:00:00\"");
    sh("/usr/sbin/hwclock -s");
    sh("date +%Y > /tmp/time");
    EXPECT_EQ(file("/tmp/time"), "2030\n");
    EXPECT_EQ(sh("/usr/sbin/hwclock --bogus"), exited(1));
}

TEST_F(UserlandTest, InvalidDatesChangeNothing) {
    // Taken once before the loop and compared once after it, so a single bad date that moved the
    // clock fails the test.
    const std::int64_t before = userland().clock_offset_s();
    for (const char* text :
         {"2024-02-30 10:00:00", "2024-13-01 00:00:00", "2024-05-01 24:00:00", "1969-12-31 23:59:59",
          "2200-01-01 00:00:00", "@99999999999", "2024-05-01T12:30:00", "yesterday"}) {
        // The file is refilled for every date, so that finding it empty says something about this
        // command and not about the one before.
        put("/tmp/time", "old\n");
        EXPECT_EQ(sh(std::string("date -s \"") + text + "\" +\"%Y-%m-%d %H:%M:%S\" > /tmp/time"), exited(1))
            << text;
        EXPECT_EQ(file("/tmp/time"), "") << text; // the redirection truncated it, nothing was printed
    }
    EXPECT_EQ(userland().clock_offset_s(), before);
}

// ----------------------------------------------------------------------------------------------
// Services

const std::vector<std::string> kRecorderEnv = {
    "SHELL=/bin/bash", "PWD=/root",
    "LOGNAME=root",    "HOME=/root",
    "TERM=xterm",      "USER=root",
    "SHLVL=1",         "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"};

TEST_F(UserlandTest, OfflineRecorderStartAndStopLines) {
    // A single & puts the command before it in the background and goes on, so killall failing does
    // not keep systemctl from running. The line's own status is that of its last command, the only
    // one in the foreground.
    const char* start = "killall offline_daq & systemctl enable offline_daq & systemctl start offline_daq";
    // With UMH_WAIT_EXEC, 0 says only that bash was started. What the line achieved has to be read
    // from the service state and the journal.
    EXPECT_EQ(run("/bin/bash", {"/bin/bash", "-c", start}, kRecorderEnv, UMH_WAIT_EXEC), 0);
    // Active also shows that the three commands took effect in the order written: a killall acting
    // after the start would have ended the service again.
    EXPECT_EQ(userland().service_state(sim::kOfflineService), sim::ServiceState::Active);
    EXPECT_EQ(userland().service_enablement("offline_daq"), sim::ServiceEnablement::Enabled);

    sim::JournalEntry entry = last();
    EXPECT_EQ(entry.envp, kRecorderEnv);
    EXPECT_EQ(entry.wait, UMH_WAIT_EXEC);
    ASSERT_EQ(entry.programs.size(), 3u);
    EXPECT_EQ(entry.programs[0].argv, (std::vector<std::string>{"killall", "offline_daq"}));
    EXPECT_EQ(entry.programs[0].exit_code, 1); // nothing was running yet
    EXPECT_TRUE(entry.programs[0].background);
    EXPECT_TRUE(entry.programs[1].background);
    EXPECT_FALSE(entry.programs[2].background);
    // The line ends with 0 although its first program ended with 1, because that program ran in
    // the background.
    EXPECT_EQ(entry.exit_code, 0);
    const std::string text = userland().journal_text();
    EXPECT_NE(text.find("    env: SHELL=/bin/bash PWD=/root"), std::string::npos) << text;
    EXPECT_NE(text.find("    & killall offline_daq -> 1\n"), std::string::npos) << text;
    EXPECT_NE(text.find("    systemctl start offline_daq -> 0\n"), std::string::npos) << text;

    // Here killall comes last and in the foreground. By then systemctl has stopped the service, so
    // it finds no process and its 1 becomes the result of the line, although the recorder was
    // stopped and disabled as intended. A caller cannot take this status for a failed stop.
    const char* stop = "systemctl disable offline_daq & systemctl stop offline_daq & killall offline_daq";
    EXPECT_EQ(run("/bin/bash", {"/bin/bash", "-c", stop}, kRecorderEnv, UMH_WAIT_PROC), exited(1));
    EXPECT_EQ(userland().service_state("offline_daq"), sim::ServiceState::Inactive);
    EXPECT_EQ(userland().service_enablement("offline_daq"), sim::ServiceEnablement::Disabled);
}

TEST_F(UserlandTest, KillallEndsARunningService) {
    userland().set_service_state("offline_daq", sim::ServiceState::Active);
    EXPECT_EQ(sh("killall offline_daq"), 0);
    EXPECT_EQ(userland().service_state("offline_daq"), sim::ServiceState::Inactive);
    // The first killall ended the service, so the second has nothing to match and fails.
    EXPECT_EQ(sh("killall offline_daq"), exited(1));
    EXPECT_NE(last().error.find("offline_daq: no process found"), std::string::npos);
}

TEST_F(UserlandTest, ModbusRestartAndQueries) {
    EXPECT_EQ(sh("systemctl restart Vuvuvu_riz_64.service"), 0);
    // A restart of a service that was not running counts as one start. The name is accepted with
    // or without the .service suffix, and both forms reach the same service.
    EXPECT_EQ(userland().service_start_count(sim::kModbusService), 1);
    EXPECT_EQ(sh("systemctl is-active Vuvuvu_riz_64 > /tmp/state"), 0);
    EXPECT_EQ(file("/tmp/state"), "active\n");
    sh("systemctl stop Vuvuvu_riz_64.service");
    // The exit codes follow systemctl: 3 for a unit that is not active, 1 from is-enabled for a
    // disabled one, and 5 for a unit that does not exist.
    EXPECT_EQ(sh("systemctl is-active Vuvuvu_riz_64.service > /tmp/state"), exited(3));
    EXPECT_EQ(file("/tmp/state"), "inactive\n");
    EXPECT_EQ(sh("systemctl is-enabled offline_daq"), exited(1));
    EXPECT_EQ(sh("systemctl start nosuch"), exited(5));
    EXPECT_EQ(sh("systemctl frobnicate offline_daq"), exited(1));
}

TEST_F(UserlandTest, ModbusServerListensOnTheFactoryPortAndAFailingStartIsReported) {
    EXPECT_EQ(userland().modbus_listen_port(), 15502);
    // Only the key in the [Device] section counts. The 7 under [AIN1] comes first in the file, so
    // a search that ignored sections would pick it up and fail the check for 502.
    put("/etc/daq/adc/factory.ini", "[AIN1]\nModbusPort=7\n[Device]\nDisplayName=x\nModbusPort=502\n");
    EXPECT_EQ(sh("systemctl restart Vuvuvu_riz_64.service"), 0);
    EXPECT_EQ(userland().modbus_listen_port(), 502);
    // An unusable port does not stop the server: the restart still succeeds and it listens on
    // 15502. The range ends at 65535, so 70000 is out, and 5x must not be read as 5.
    for (const char* bad : {"ModbusPort=0", "ModbusPort=70000", "ModbusPort=5x", ""}) {
        put("/etc/daq/adc/factory.ini", std::string("[Device]\n") + bad + "\n");
        EXPECT_EQ(sh("systemctl restart Vuvuvu_riz_64"), 0);
        EXPECT_EQ(userland().modbus_listen_port(), 15502) << bad;
    }

    userland().set_service_start_fails(sim::kModbusService, true);
    EXPECT_EQ(sh("systemctl restart Vuvuvu_riz_64.service"), exited(1));
    EXPECT_NE(last().error.find("Job for Vuvuvu_riz_64.service failed"), std::string::npos) << last().error;
    // service_state() has no separate answer for a failed start here: it says Inactive, while
    // is-active prints "failed" with the exit code 3. The listening port reads 0 while the server
    // is down.
    EXPECT_EQ(userland().service_state(sim::kModbusService), sim::ServiceState::Inactive);
    EXPECT_EQ(userland().modbus_listen_port(), 0);
    EXPECT_EQ(sh("systemctl is-active Vuvuvu_riz_64 > /tmp/state"), exited(3));
    EXPECT_EQ(file("/tmp/state"), "failed\n");
    // After this the start succeeds and the server is back on 15502, although no call has put the
    // failure flag back to false.
    userland().set_service_state(sim::kModbusService, sim::ServiceState::Inactive);
    EXPECT_EQ(sh("systemctl start Vuvuvu_riz_64"), 0);
    EXPECT_EQ(userland().modbus_listen_port(), 15502);
}

// ----------------------------------------------------------------------------------------------
// File tools and the shell language

TEST_F(UserlandTest, ProfileRemovalThroughTheShell) {
    put("/etc/daq/adc/daily.ini", "[Device]\n");
    EXPECT_EQ(sh("rm /etc/daq/adc/daily.ini\n"), 0);
    EXPECT_FALSE(exists("/etc/daq/adc/daily.ini"));
    EXPECT_EQ(sh("rm /etc/daq/adc/daily.ini\n"), exited(1)); // gone already: reported, not fatal
    EXPECT_TRUE(exists("/etc/daq/adc/factory.ini"));
}

TEST_F(UserlandTest, DirectProgramsRunWithoutAShell) {
    put("/etc/daq/adc/offline.ini", "[Device]\n");
    // UMH_WAIT_EXEC reports the start and not the outcome, so the file is checked too. The next
    // call waits for the process and does see rm fail on the missing file.
    EXPECT_EQ(run("/bin/rm", {"/bin/rm", "/etc/daq/adc/offline.ini"}, {}, UMH_WAIT_EXEC), 0);
    EXPECT_FALSE(exists("/etc/daq/adc/offline.ini"));
    EXPECT_EQ(run("/bin/rm", {"/bin/rm", "/etc/daq/adc/offline.ini"}), exited(1));
    EXPECT_EQ(run("/bin/rm", {"/bin/rm", "-f", "/etc/daq/adc/offline.ini"}), 0);

    put("/tmp/d/a/b", "x");
    // The path selects the program and argv[0] is only its name, so the two may differ. Without -r
    // a directory is refused and its contents stay.
    EXPECT_EQ(run("/usr/bin/rm", {"rm", "/tmp/d"}), exited(1));
    EXPECT_TRUE(exists("/tmp/d/a/b"));
    EXPECT_EQ(run("/usr/bin/rm", {"rm", "-rf", "/tmp/d"}), 0);
    EXPECT_FALSE(exists("/tmp/d"));
}

TEST_F(UserlandTest, UnknownProgramsFailAsAShellWould) {
    EXPECT_EQ(sh("frobnicate --now > /tmp/out"), exited(127));
    sim::JournalEntry entry = last();
    EXPECT_EQ(entry.exit_code, 127);
    EXPECT_NE(entry.error.find("frobnicate: command not found"), std::string::npos);
    ASSERT_EQ(entry.programs.size(), 1u);
    EXPECT_EQ(entry.programs[0].exit_code, 127);
    EXPECT_TRUE(exists("/tmp/out")); // the shell opened the redirection first

    EXPECT_EQ(sh("/usr/bin/python3 -c 1"), exited(127));
    // The kernel itself cannot start a program that is not there.
    EXPECT_EQ(run("/usr/bin/frob", {"frob"}, {}, UMH_WAIT_EXEC), -ENOENT);
    EXPECT_EQ(run("/usr/bin/frob", {"frob"}, {}, UMH_WAIT_PROC), -ENOENT);
    // With UMH_NO_WAIT the caller gets 0 even for a missing program, so that mode cannot be used
    // to find out whether a command ran.
    EXPECT_EQ(run("/usr/bin/frob", {"frob"}, {}, UMH_NO_WAIT), 0);
    EXPECT_EQ(run("sh", {"sh", "-c", "true"}), -ENOENT); // the kernel wants a full path
    // Two shell lines and four direct runs so far. Failed starts are counted, including the one
    // whose caller did not wait.
    EXPECT_EQ(userland().journal().size(), 6u);
    // A bare name is found only through PATH.
    EXPECT_EQ(run("/bin/sh", {"sh", "-c", "echo hi"}, {"PATH=/nowhere"}), exited(127));
}

struct LineCase {
    const char* name;
    const char* line;
    int status;
    const char* file;     // checked afterwards (empty: none)
    const char* expected; // its content, or null when it must not exist
};

class ShellLanguage : public UserlandTest, public ::testing::WithParamInterface<LineCase> {};

TEST_P(ShellLanguage, RunsOrRefusesTheLine) {
    const LineCase& c = GetParam();
    EXPECT_EQ(sh(c.line), exited(c.status)) << userland().journal_text();
    // Tests the first character, so a case with an empty name skips the file check; the pointer
    // itself must not be null.
    if (*c.file) {
        if (c.expected)
            EXPECT_EQ(file(c.file), c.expected);
        else
            EXPECT_FALSE(exists(c.file));
    }
}

// Exit code 2 covers lines the shell refuses as a whole and redirections it cannot open. In most
// refused lines a valid command comes first, so a file left in /tmp/o would show that part of the
// line ran before the rest was parsed. In GrepOptions the first grep drops the rows naming proc in
// any case, and the second counts those with " / ", leaving 1 for the root mount.
INSTANTIATE_TEST_SUITE_P(
    Lines, ShellLanguage,
    ::testing::Values(
        LineCase{"Sequence", "echo a > /tmp/o; echo b >> /tmp/o", 0, "/tmp/o", "a\nb\n"},
        LineCase{"AndStopsAtFailure", "false && echo x > /tmp/o", 1, "/tmp/o", nullptr},
        LineCase{"OrRunsOnFailure", "false || echo x > /tmp/o", 0, "/tmp/o", "x\n"},
        LineCase{"BackgroundDoesNotStopTheLine", "false & echo y > /tmp/o", 0, "/tmp/o", "y\n"},
        LineCase{"Newlines", "echo a > /tmp/o\n\necho b >> /tmp/o\n", 0, "/tmp/o", "a\nb\n"},
        LineCase{"Quotes", "echo 'a  b' \"c\\\"d\" e\\ f > /tmp/o", 0, "/tmp/o", "a  b c\"d e f\n"},
        LineCase{"PercentSignsStay", "echo +\"%Y %%\" > /tmp/o", 0, "/tmp/o", "+%Y %%\n"},
        LineCase{"EchoWithoutNewline", "echo -n 1 > /sys/class/leds/ps-led4/brightness", 0,
                 "/sys/class/leds/ps-led4/brightness", "1"},
        LineCase{"GrepOptions", "cat /proc/mounts | grep -iv PROC | grep -c ' / ' > /tmp/o", 0, "/tmp/o",
                 "1\n"},
        LineCase{"StderrToNull", "cat /nope 2>/dev/null > /tmp/o", 1, "/tmp/o", ""},
        LineCase{"StderrToFile", "cat /nope 2> /tmp/o", 1, "/tmp/o",
                 "cat: /nope: No such file or directory\n"},
        LineCase{"RedirectIntoMissingDirectory", "echo x > /tmp/no/such", 2, "/tmp/no/such", nullptr},
        LineCase{"RedirectOntoADirectory", "echo x > /tmp", 2, "", nullptr},
        // Refused before anything runs: the first command leaves no file.
        LineCase{"CommandSubstitution", "echo a > /tmp/o; echo $(id)", 2, "/tmp/o", nullptr},
        LineCase{"Backquotes", "echo a > /tmp/o; echo `id`", 2, "/tmp/o", nullptr},
        LineCase{"VariableInDoubleQuotes", "echo a > /tmp/o; echo \"$HOME\"", 2, "/tmp/o", nullptr},
        LineCase{"InputRedirection", "echo a > /tmp/o; cat < /etc/hostname", 2, "/tmp/o", nullptr},
        LineCase{"SubShell", "(echo a > /tmp/o)", 2, "/tmp/o", nullptr},
        LineCase{"UnterminatedQuote", "echo 'a > /tmp/o", 2, "/tmp/o", nullptr},
        LineCase{"LeadingPipe", "| echo a > /tmp/o", 2, "/tmp/o", nullptr},
        LineCase{"DanglingAnd", "echo a > /tmp/o &&", 2, "/tmp/o", nullptr},
        LineCase{"DoubleSemicolon", "echo a > /tmp/o;; echo b", 2, "/tmp/o", nullptr},
        LineCase{"RedirectWithoutTarget", "echo a >", 2, "", nullptr},
        LineCase{"DuplicatedDescriptor", "echo a > /tmp/o 2>&1", 2, "/tmp/o", nullptr},
        LineCase{"EmptyLine", "   ", 0, "", nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(UserlandTest, NestedShellsAreBounded) {
    std::string line = "true";
    // Each pass wraps the line in single quotes and replaces every quote inside it by '\'', which
    // holds three. The quotes therefore go 2, 8, 26, or 3^n - 1 after n passes: 531440 after
    // twelve. A few more passes would make the line enormous.
    for (int i = 0; i < 12; ++i) {
        std::string quoted = "'";
        for (char c : line)
            quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
        line = "sh -c " + quoted + "'";
    }
    // The innermost refusal has to travel out through the enclosing shells, both as the exit code
    // and as the error text of the last journal entry.
    EXPECT_EQ(sh(line), exited(2));
    EXPECT_NE(last().error.find("nested too deeply"), std::string::npos);
}

TEST_F(UserlandTest, SleepWaitsOnTheUnitClock) {
    const std::uint64_t before = kern().clock().now_ns();
    EXPECT_EQ(sh("sleep 1.5"), 0);
    EXPECT_GE(kern().clock().now_ns() - before, 1'500'000'000ull);
    EXPECT_EQ(sh("sleep soon"), exited(1));
}

// ----------------------------------------------------------------------------------------------
// Confinement: nothing outside the unit root is read, written or removed.

class Confinement : public UserlandTest, public ::testing::WithParamInterface<const char*> {
protected:
    // The base SetUp has to run first: it creates the temporary directory that outside() and
    // root() refer to, and the tree the links are placed in. The relative link climbs from
    // root/tmp to root and then to the directory above, where the secret lies, so a host call
    // following it would reach the file.
    void SetUp() override {
        UserlandTest::SetUp();
        tmtest::write_file(outside() / "secret", "host file\n");
        std::filesystem::create_symlink(outside() / "secret", root() / "tmp/absolute-link");
        std::filesystem::create_symlink("../../secret", root() / "tmp/climbing-link");
        std::filesystem::create_symlink(outside(), root() / "tmp/outside-dir");
    }
};

TEST_P(Confinement, RefusesPathsLeavingTheRoot) {
    // Only failure is required, since the refusal's exit code depends on whether a tool or a
    // redirection was turned down.
    EXPECT_NE(sh(GetParam()), 0) << userland().journal_text();
    EXPECT_EQ(tmtest::read_file(outside() / "secret"), "host file\n");
    EXPECT_EQ(last().output.find("host file"), std::string::npos);
    // Guards against the cases that remove "/" or "/tmp/..", both of which name the root itself.
    EXPECT_TRUE(std::filesystem::exists(root() / "etc/daq/adc/factory.ini"));
    // Only the root and the planted file live beside each other.
    std::size_t entries = 0;
    // Counting what lies beside the root catches what the content check cannot: a new file created
    // out there, or the root directory being gone.
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(outside()))
        ++entries;
    EXPECT_EQ(entries, 2u);
}

INSTANTIATE_TEST_SUITE_P(Escapes, Confinement,
                         ::testing::Values("cat /../secret", "cat ../../secret", "cat /tmp/absolute-link",
                                           "cat /tmp/climbing-link", "cat /tmp/outside-dir/secret",
                                           "echo x > /../secret", "echo x > /../new-file",
                                           "echo x > /tmp/absolute-link", "echo x >> /tmp/climbing-link",
                                           "echo x > /tmp/outside-dir/new-file", "rm /../secret",
                                           "rm -rf /tmp/outside-dir/secret", "rm -r /", "rm -rf /tmp/..",
                                           "grep host /tmp/climbing-link", "sh /../secret"));

// rm takes away the link itself and does not follow it, so a link pointing out of the root may be
// removed even though reading or writing through it is refused.
TEST_F(UserlandTest, RemovingALinkLeavesItsTarget) {
    tmtest::write_file(outside() / "kept", "x");
    std::filesystem::create_symlink(outside() / "kept", root() / "tmp/link");
    EXPECT_EQ(sh("rm /tmp/link"), 0);
    // is_symlink looks at the entry itself, whereas exists() follows a link and would judge its
    // target.
    EXPECT_FALSE(std::filesystem::is_symlink(root() / "tmp/link"));
    EXPECT_TRUE(std::filesystem::exists(outside() / "kept"));
}

// ----------------------------------------------------------------------------------------------
// The journal

TEST_F(UserlandTest, JournalIsBoundedAndCountsDrops) {
    // With room for three, the five commands echo 0 to echo 4 push out the two oldest. The journal
    // then starts at echo 2 and the drop count is 2.
    userland().set_journal_capacity(3);
    for (int i = 0; i < 5; ++i)
        sh("echo " + std::to_string(i));
    auto journal = userland().journal();
    ASSERT_EQ(journal.size(), 3u);
    EXPECT_EQ(journal.front().argv.back(), "echo 2");
    EXPECT_EQ(journal.front().output, "2\n");
    EXPECT_EQ(userland().journal_dropped(), 2u);
    EXPECT_LE(journal[0].unit_ns, journal[1].unit_ns);
    const std::string text = userland().journal_text();
    EXPECT_NE(text.find("/bin/sh: /bin/sh -c 'echo 4' (wait-proc) -> 0, exit 0"), std::string::npos) << text;
    EXPECT_NE(text.find("stdout: 4"), std::string::npos) << text;
    EXPECT_NE(text.find("2 older commands dropped"), std::string::npos) << text;
    // Clearing resets the drop count along with the entries.
    userland().clear_journal();
    EXPECT_TRUE(userland().journal().empty());
    EXPECT_EQ(userland().journal_dropped(), 0u);
}

TEST_F(UserlandTest, ConcurrentCommandsAreAllJournaled) {
    constexpr int kThreads = 4;
    constexpr int kEach = 40;
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                // Each thread has a file of its own, so its last write, 39, can be checked
                // afterwards, while the service and the journal are shared by all four. The exact
                // totals of 4 * 40 = 160 show that no update was lost. The journal's default
                // capacity must be at least 160 for this to hold.
                const std::string file = "/tmp/t" + std::to_string(t);
                if (sh("echo " + std::to_string(i) + " > " + file + "; systemctl restart Vuvuvu_riz_64") != 0)
                    ++failures;
            }
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(userland().journal().size(), static_cast<std::size_t>(kThreads * kEach));
    EXPECT_EQ(userland().service_start_count(sim::kModbusService), kThreads * kEach);
    for (int t = 0; t < kThreads; ++t)
        EXPECT_EQ(file("/tmp/t" + std::to_string(t)), std::to_string(kEach - 1) + "\n");
}

TEST_F(UserlandTest, DatePrintsTheFormatsTheDriverReads) {
    sh("date +\"%Y-%m-%d %H:%M:%S\" > /tmp/time");
    // The clock has not been set here, so only the shape of the text can be checked. regex_match
    // has to cover the whole file, so extra output or a missing newline fails.
    EXPECT_TRUE(std::regex_match(file("/tmp/time"), std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\n)")))
        << file("/tmp/time");
}

} // namespace
