// Status LEDs and IP recovery on a booted unit: the commands the two threads run, their order and
// their timing on the unit's clock, read from the userland's journal and the LED class files.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "driver/system/leds.h"
#include "kernel/errno.h"
#include "sim/gpio_line.h"
#include "sim/userland/userland.h"
#include "tests/support/booted_unit.h"

namespace {

using tmtest::BootedUnit;
using tmtest::BootOptions;

// Slow enough that a host scheduling delay is a small part of a poll period (a 1 s poll takes
// 10 ms of host time).
BootOptions timed(std::function<void(sim::Unit&)> before_probe = nullptr) {
    BootOptions o;
    o.clock_factor = 100.0;
    o.before_probe = std::move(before_probe);
    return o;
}

struct Command {
    std::uint64_t unit_ns;
    std::string text;
};

// The shell command lines of the journal, oldest first.
std::vector<Command> commands(BootedUnit& u) {
    std::vector<Command> out;
    for (const sim::JournalEntry& e : u.unit().userland().journal())
        if (e.argv.size() == 3 && e.argv[1] == "-c")
            out.push_back({e.unit_ns, e.argv[2]});
    return out;
}

std::vector<std::string> texts_since(BootedUnit& u, std::size_t first) {
    std::vector<std::string> out;
    std::vector<Command> all = commands(u);
    for (std::size_t i = first; i < all.size(); ++i)
        out.push_back(all[i].text);
    return out;
}

// Waits (at most 20 s of host time) until `done` holds.
template <class Pred> bool wait_for(Pred done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

std::string led_file(BootedUnit& u, const std::string& led, const std::string& file) {
    std::ifstream in(u.root() / "sys/class/leds" / led / file);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string echo(const std::string& value, const std::string& led, const std::string& file) {
    return "/usr/bin/echo " + value + " > /sys/class/leds/" + led + "/" + file;
}

std::uint64_t ms(std::uint64_t n) {
    return n * 1000000ull;
}

TEST(LedThread, AppliesThePowerOnStatusAtStart) {
    BootedUnit u(timed());
    ASSERT_TRUE(wait_for([&] { return commands(u).size() >= 2; }));
    EXPECT_TRUE(u.logged("ledThread start..."));
    EXPECT_EQ(u.log_level("transfer= 0 , status=0 "), kernel::LogLevel::Err);
    EXPECT_EQ(texts_since(u, 0), (std::vector<std::string>{echo("none", "ps-led5", "trigger"),
                                                           echo("0", "ps-led5", "brightness")}));
}

struct StatusCase {
    const char* status;
    std::vector<std::string> commands; // in online mode
};

class LedStatus : public ::testing::TestWithParam<StatusCase> {};

TEST_P(LedStatus, OnlineStatusesRunTheirCommandsWithinAPoll) {
    BootedUnit u(timed());
    ASSERT_TRUE(wait_for([&] { return commands(u).size() >= 2; }));
    const std::size_t before = commands(u).size();
    const std::uint64_t written_ns = u.kernel().clock().now_ns();
    ASSERT_EQ(u.write_attr("led_status", GetParam().status), static_cast<ssize_t>(strlen(GetParam().status)));
    EXPECT_EQ(u.read_attr("led_status"), std::string(GetParam().status) + "\n");

    const std::size_t want = GetParam().commands.size();
    ASSERT_TRUE(wait_for([&] { return commands(u).size() >= before + want; }));
    EXPECT_EQ(texts_since(u, before), GetParam().commands);
    // Picked up by a later poll, never before the write. How soon depends on the host's
    // scheduling under the fast clock, so no upper bound is asserted.
    EXPECT_GE(commands(u)[before].unit_ns, written_ns);
}

INSTANTIATE_TEST_SUITE_P(
    Online, LedStatus,
    ::testing::Values(StatusCase{"CommunicationNormal",
                                 {echo("none", "ps-led5", "trigger"), echo("1", "ps-led5", "brightness"),
                                  echo("none", "ps-led6", "trigger"), echo("0", "ps-led6", "brightness")}},
                      StatusCase{"OnlineWait",
                                 {echo("timer", "ps-led5", "trigger"), echo("500", "ps-led5", "delay_on"),
                                  echo("500", "ps-led5", "delay_off"), echo("none", "ps-led6", "trigger"),
                                  echo("0", "ps-led6", "brightness")}},
                      StatusCase{"OnlineRun",
                                 {echo("timer", "ps-led5", "trigger"), echo("150", "ps-led5", "delay_on"),
                                  echo("150", "ps-led5", "delay_off"), echo("none", "ps-led6", "trigger"),
                                  echo("0", "ps-led6", "brightness")}}),
    [](const auto& info) { return std::string(info.param.status); });

TEST(LedThread, OnlineRunMakesPsLed5BlinkAt150Ms) {
    BootedUnit u(timed());
    ASSERT_EQ(u.write_attr("led_status", "OnlineRun\n"), 10);
    ASSERT_TRUE(wait_for([&] {
        return led_file(u, "ps-led6", "brightness") == "0\n" &&
               led_file(u, "ps-led5", "delay_off") == "150\n";
    }));
    EXPECT_EQ(led_file(u, "ps-led5", "trigger"), "timer\n");
    EXPECT_EQ(led_file(u, "ps-led5", "delay_on"), "150\n");
}

TEST(LedThread, OfflineStatusWaitsForTheOfflineMode) {
    BootedUnit u(timed());
    ASSERT_TRUE(wait_for([&] { return commands(u).size() >= 2; }));
    const std::size_t before = commands(u).size();
    ASSERT_EQ(u.write_attr("led_status", "OfflineRun"), 10);
    ASSERT_TRUE(wait_for([&] { return u.logged("transfer= 0 , status=6 "); }));
    EXPECT_EQ(commands(u).size(), before); // no LED changes in online mode

    // The transfer-mode switch changes the mode word; the thread re-applies the status.
    u.state()->transfer_mode.store(1u, std::memory_order_relaxed);
    ASSERT_TRUE(wait_for([&] { return commands(u).size() >= before + 5; }));
    EXPECT_EQ(
        texts_since(u, before),
        (std::vector<std::string>{echo("timer", "ps-led6", "trigger"), echo("150", "ps-led6", "delay_on"),
                                  echo("150", "ps-led6", "delay_off"), echo("none", "ps-led5", "trigger"),
                                  echo("0", "ps-led5", "brightness")}));
    EXPECT_TRUE(u.logged("transfer= 1 , status=6 "));

    // Back online, an offline status changes nothing again.
    const std::size_t offline = commands(u).size();
    u.state()->transfer_mode.store(0u, std::memory_order_relaxed);
    auto online_applies = [&] {
        const std::vector<std::string> texts = u.log_texts();
        return std::count(texts.begin(), texts.end(), "transfer= 0 , status=6 ") == 2;
    };
    ASSERT_TRUE(wait_for(online_applies));
    EXPECT_EQ(commands(u).size(), offline);
}

TEST(LedThread, SetLedRefusesAStatusBeyondTheItems) {
    BootedUnit u(timed());
    ASSERT_TRUE(wait_for([&] { return commands(u).size() >= 2; }));
    const std::size_t before = commands(u).size();
    kernel::Scope scope(u.kernel());
    EXPECT_EQ(setLED(0, 7), -EINVAL);
    EXPECT_EQ(setLED(1, 3), 0); // an online status in offline mode: nothing to do
    EXPECT_EQ(commands(u).size(), before);
    EXPECT_EQ(u.write_attr("led_status", "Blinking"), -EINVAL);
}

TEST(LedThread, UnknownStatusTextIsRefusedAndTheStatusKept) {
    BootedUnit u(timed());
    ASSERT_EQ(u.write_attr("led_status", "OnlineWait"), 10);
    for (const char* bad : {"onlinewait", "OnlineWait;reboot", "3", "OnlineWait\n\n", ""})
        EXPECT_EQ(u.write_attr("led_status", bad), -EINVAL) << bad;
    EXPECT_EQ(u.read_attr("led_status"), "OnlineWait\n");
    EXPECT_EQ(u.read_attr("led_statusAvailable"),
              "PowerOn,CommunicationNormal,OnlineWait,OnlineRun,NotSDCard,OfflineWait,OfflineRun\n");
}

std::vector<std::string> recovery_commands() {
    return {echo("none", "ps-led4", "trigger"), echo("1", "ps-led4", "brightness"),
            "/usr/sbin/network static 192.168.1.199 192.168.1.1 255.255.255.0",
            echo("0", "ps-led4", "brightness"), echo("heartbeat", "ps-led4", "trigger")};
}

// The recovery commands of the journal from `first` on (the LED thread's are left out).
std::vector<Command> recovery_since(BootedUnit& u, std::size_t first) {
    std::vector<Command> out;
    std::vector<Command> all = commands(u);
    for (std::size_t i = first; i < all.size(); ++i)
        if (all[i].text.find("ps-led4") != std::string::npos ||
            all[i].text.find("network") != std::string::npos)
            out.push_back(all[i]);
    return out;
}

TEST(IpRecovery, ButtonHeldFiveSecondsRecoversTheAddress) {
    BootedUnit u(timed());
    ASSERT_TRUE(wait_for([&] { return commands(u).size() >= 2; }));
    const std::size_t before = commands(u).size();
    const std::uint64_t pressed_ns = u.kernel().clock().now_ns();
    u.unit().line("ip")->set_input_level(1);
    ASSERT_TRUE(wait_for([&] { return u.logged("IP Recover"); }));
    u.unit().line("ip")->set_input_level(0);

    std::vector<Command> run = recovery_since(u, before);
    ASSERT_GE(run.size(), 5u);
    std::vector<std::string> texts;
    for (std::size_t i = 0; i < 5; ++i)
        texts.push_back(run[i].text);
    EXPECT_EQ(texts, recovery_commands());
    // Ten polls at least 500 ms apart, the first at once: never sooner than 4.5 s. (How much
    // later depends on the host's scheduling under the fast clock, so no upper bound.)
    EXPECT_GE(run[0].unit_ns - pressed_ns, ms(4500));
    // ps-led4 stays lit for a second after the address change.
    EXPECT_GE(run[3].unit_ns - run[2].unit_ns, ms(1000));
    EXPECT_EQ(u.log_level("IP Recover"), kernel::LogLevel::Info);

    const sim::NetworkConfig net = u.unit().userland().network();
    EXPECT_EQ(net.mode, sim::AddressMode::Static);
    EXPECT_EQ(net.ip, "192.168.1.199");
    EXPECT_EQ(net.gateway, "192.168.1.1");
    EXPECT_EQ(net.netmask, "255.255.255.0");
    EXPECT_EQ(led_file(u, "ps-led4", "trigger"), "heartbeat\n");
    EXPECT_EQ(led_file(u, "ps-led4", "brightness"), "0\n");
}

TEST(IpRecovery, SeparatePressesAddUp) {
    BootedUnit u(timed());
    ASSERT_TRUE(wait_for([&] { return commands(u).size() >= 2; }));
    sim::GpioLineModel* button = u.unit().line("ip");
    auto now = [&] { return u.kernel().clock().now_ns(); };
    auto pass_unit_ms = [&](std::uint64_t n) {
        const std::uint64_t until = now() + ms(n);
        wait_for([&] { return now() >= until; });
    };
    // Short presses with long pauses between them. Polls are at least 500 ms apart, so a press
    // held for d is seen by at most d / 500 ms + 1 polls: no recovery may come before those
    // bounds add up to ten.
    std::uint64_t most_polls = 0;
    for (int press = 0; press < 40 && !u.logged("IP Recover"); ++press) {
        const std::uint64_t start = now();
        button->set_input_level(1);
        pass_unit_ms(700);
        button->set_input_level(0);
        most_polls += (now() - start) / ms(500) + 1;
        pass_unit_ms(20000);
        if (u.logged("IP Recover")) {
            EXPECT_GE(most_polls, 10u) << "after press " << press;
            EXPECT_GT(press, 0);
        }
    }
    EXPECT_TRUE(u.logged("IP Recover"));
}

TEST(IpRecovery, WithoutTheButtonLineNothingRecoversAndBothThreadsRun) {
    BootedUnit u(timed([](sim::Unit& unit) { unit.board().set_ip_line_wired(false); }));
    ASSERT_NE(u.state(), nullptr);
    EXPECT_EQ(u.state()->gpio_ip, nullptr);
    u.unit().line("ip")->set_input_level(1); // pressed, but wired to nothing
    ASSERT_TRUE(wait_for([&] { return commands(u).size() >= 2; }));
    ASSERT_EQ(u.write_attr("led_status", "CommunicationNormal"), 19);
    ASSERT_TRUE(wait_for([&] { return u.logged("transfer= 0 , status=1 "); }));
    const std::uint64_t until = u.kernel().clock().now_ns() + ms(8000);
    wait_for([&] { return u.kernel().clock().now_ns() >= until; });
    EXPECT_FALSE(u.logged("IP Recover"));
    EXPECT_TRUE(u.logged("ledThread start..."));
    EXPECT_NE(u.state()->ip_recover_task, nullptr);
}

TEST(LedThread, RemovalStopsBothThreads) {
    BootedUnit u(timed());
    ASSERT_TRUE(wait_for([&] { return commands(u).size() >= 2; }));
    u.unit().line("ip")->set_input_level(1);
    u.unload();
    const std::size_t after = commands(u).size();
    const std::uint64_t until = u.kernel().clock().now_ns() + ms(8000);
    wait_for([&] { return u.kernel().clock().now_ns() >= until; });
    EXPECT_EQ(commands(u).size(), after);
    EXPECT_FALSE(u.logged("IP Recover"));
}

} // namespace
