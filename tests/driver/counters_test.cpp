// Counters, frequency meters, encoders, the virtual counter and the virtual timer on the booted
// unit: register reads and their formats, clear pulses, limits, the frequency arithmetic at its
// extremes, the Available texts and the name lists.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "driver/core/regs.h"
#include "kernel/errno.h"
#include "sim/fpga.h"
#include "tests/support/booted_unit.h"

namespace {

using tmtest::BootedUnit;

// Records every driver write of the FPGA.
class WriteLog {
public:
    explicit WriteLog(sim::Fpga& fpga) : m_writes(std::make_shared<Writes>()) {
        fpga.add_write_observer([w = m_writes](u32 reg, u32 value) {
            std::lock_guard<std::mutex> guard(w->mutex);
            w->list.push_back({reg, value});
        });
    }
    std::vector<std::pair<u32, u32>> take() {
        std::lock_guard<std::mutex> guard(m_writes->mutex);
        return std::exchange(m_writes->list, {});
    }

private:
    struct Writes {
        std::mutex mutex;
        std::vector<std::pair<u32, u32>> list;
    };
    std::shared_ptr<Writes> m_writes;
};

struct ClearCase {
    const char* attr;
    u32 reg;
};
constexpr ClearCase kClears[] = {
    {"Counter1", 0x1088},   {"Counter2", 0x10a0},   {"Counter3", 0x10b8},       {"Counter4", 0x10d0},
    {"Frequency1", 0x108c}, {"Frequency2", 0x10a4}, {"Frequency3", 0x10bc},     {"Frequency4", 0x10d4},
    {"Encoder1", 0x10e0},   {"Encoder2", 0x10e4},   {"VirtualCounter", 0x10e8}, {"VirtualTimerValue", 0x1074},
};

// Whatever is written, even an empty line or a number, is a 1-then-0 pulse on the member's
// register, and a second clear works like the first.
TEST(CounterClear, AnyTextIsOneThenZeroOnTheValueRegister) {
    BootedUnit u;
    WriteLog log(u.fpga());
    for (const ClearCase& c : kClears) {
        for (const char* text : {"", "\n", "12345"}) {
            SCOPED_TRACE(std::string(c.attr) + " <- '" + text + "'");
            EXPECT_EQ(u.write_attr(c.attr, text), static_cast<ssize_t>(std::string(text).size()));
            const std::vector<std::pair<u32, u32>> expected = {{c.reg, 1}, {c.reg, 0}};
            EXPECT_EQ(log.take(), expected);
        }
    }
}

// The FPGA's own write log shows the pulse as two writes a millisecond apart.
TEST(CounterClear, TheWriteLogShowsThePulseAsTwoWrites) {
    BootedUnit u;
    u.fpga().clear_write_log();
    ASSERT_EQ(u.write_attr("Encoder2", "\n"), 1);
    const std::vector<sim::Fpga::WriteRecord> log = u.fpga().write_log();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].reg, 0x10e4u);
    EXPECT_EQ(log[0].value, 1u);
    EXPECT_EQ(log[1].reg, 0x10e4u);
    EXPECT_EQ(log[1].value, 0u);
    EXPECT_GE(log[1].time_ns - log[0].time_ns, 1000000u);
}

TEST(CounterClear, HoldsTheLockForAtLeastAMillisecondAndRestartsTheCount) {
    BootedUnit u;
    u.fpga().poke(regs::kFpgaCounter(2), 777);
    const u64 before = u.kernel().clock().now_ns();
    ASSERT_EQ(u.write_attr("Counter2", "x"), 1);
    EXPECT_GE(u.kernel().clock().now_ns() - before, 1000000u);
    EXPECT_EQ(u.read_attr("Counter2"), "0\n");
}

struct ReadCase {
    const char* attr;
    u32 reg;
    u32 value;
    const char* reads;
};

// Values, positions, limits and the timer are one register each; positions are signed.
TEST(CounterRead, EachAttributeReadsItsRegisterInItsFormat) {
    BootedUnit u;
    const ReadCase cases[] = {
        {"Counter1", 0x1088, 4294967295u, "4294967295\n"},
        {"Counter4", 0x10d0, 17, "17\n"},
        {"VirtualCounter", 0x10e8, 99, "99\n"},
        {"Encoder1", 0x10e0, 0xFFFFFFFF, "-1\n"},
        {"Encoder2", 0x10e4, 0x80000000, "-2147483648\n"},
        {"Encoder2", 0x10e4, 0x7FFFFFFF, "2147483647\n"},
        {"Counter1Max", 0x1094, 4294967295u, "4294967295\n"},
        {"Counter2Max", 0x10ac, 5, "5\n"},
        {"Counter3Max", 0x10c4, 6, "6\n"},
        {"Counter4Max", 0x10dc, 7, "7\n"},
        {"VirtualCounterMax", 0x106c, 8, "8\n"},
        {"Encoder1Max", 0x10f4, 0xFFFFFFFF, "4294967295\n"},
        {"Encoder2Max", 0x10f8, 9, "9\n"},
        {"VirtualTimerInterval", 0x1070, 10, "10\n"},
    };
    for (const ReadCase& c : cases) {
        SCOPED_TRACE(c.attr);
        u.fpga().poke(c.reg, c.value);
        EXPECT_EQ(u.read_attr(c.attr), c.reads);
    }
}

struct LimitCase {
    const char* text;
    ssize_t result; // 0: the text's length
    u32 stored;     // when accepted
};

// Limits take an unsigned decimal 0..4294967295; anything else is refused before the register is
// touched, and no larger number wraps into 32 bits.
TEST(CounterLimit, AcceptsUnsigned32BitDecimalsOnly) {
    BootedUnit u;
    const char* const limits[] = {"Counter1Max",       "Counter2Max", "Counter3Max", "Counter4Max",
                                  "VirtualCounterMax", "Encoder1Max", "Encoder2Max", "VirtualTimerInterval"};
    const u32 regs_of[] = {0x1094, 0x10ac, 0x10c4, 0x10dc, 0x106c, 0x10f4, 0x10f8, 0x1070};
    const LimitCase cases[] = {
        {"4294967295", 0, 4294967295u},
        {"0", 0, 0},
        {"+7", 0, 7},
        {"12\n", 0, 12},
        {"4294967296", -ERANGE, 0},
        {"18446744073709551617", -ERANGE, 0},
        {"99999999999999999999999", -ERANGE, 0},
        {"-1", -EINVAL, 0},
        {"0x10", -EINVAL, 0},
        {"", -EINVAL, 0},
        {"1.5", -EINVAL, 0},
        {" 3", -EINVAL, 0},
    };
    for (std::size_t k = 0; k < std::size(limits); ++k) {
        for (const LimitCase& c : cases) {
            SCOPED_TRACE(std::string(limits[k]) + " <- '" + c.text + "'");
            u.fpga().poke(regs_of[k], 0xA5A5A5A5);
            const ssize_t expected = c.result ? c.result : static_cast<ssize_t>(std::string(c.text).size());
            EXPECT_EQ(u.write_attr(limits[k], c.text), expected);
            EXPECT_EQ(u.fpga().stored(regs_of[k]), c.result ? 0xA5A5A5A5 : c.stored);
        }
    }
}

struct FrequencyCase {
    u32 clk;
    u32 periods;
    u32 ticks;
    const char* reads;
};

// q = clk x 10^6 / B rounded half up once, then times A; the product is exact even where it passes
// 2^64.
TEST(Frequency, PeriodsTimesTheRoundedFrequencyOfOnePeriod) {
    BootedUnit u;
    const FrequencyCase cases[] = {
        {100000000, 1000, 100000000, "1000.000000\n"},
        {100000000, 7, 3, "233333333.333331\n"},
        {125000000, 1, 3, "41666666.666667\n"},
        {100000000, 0, 100000000, "0.000000\n"},
        {100000000, 1000, 0, "0.000000\n"},
        {0, 1000, 100000000, "0.000000\n"},
        {100000000, 1, 4294967295u, "0.023283\n"},
        // A x q = 4294967295 x 4294967295000000 passes 2^64 and is still exact.
        {4294967295u, 4294967295u, 1, "18446744065119617025.000000\n"},
        {100000000, 4294967295u, 1, "429496729500000000.000000\n"},
    };
    for (const FrequencyCase& c : cases) {
        SCOPED_TRACE(c.reads);
        u.fpga().set_timebase_hz(c.clk);
        u.fpga().poke(regs::kFpgaFreqPeriodCount(2), c.periods);
        u.fpga().poke(regs::kFpgaFreqTickCount(2), c.ticks);
        EXPECT_EQ(u.read_attr("Frequency2"), c.reads);
    }
}

// With no poked counts the meter measures its input over the gate.
TEST(Frequency, MeasuresTheSimulatedInputOverItsGate) {
    BootedUnit u;
    u.fpga().set_counter_input_hz(3, 1250);
    ASSERT_EQ(u.write_attr("Frequency3", "1"), 1);
    while (u.read_attr("Frequency3") == "0.000000\n")
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    EXPECT_EQ(u.read_attr("Frequency3"), "1250.000000\n");
}

TEST(Counter, CountsTheSimulatedInputAndWrapsAtItsMaximum) {
    BootedUnit u;
    ASSERT_GT(u.write_attr("Counter1Max", "9"), 0);
    u.fpga().add_counter_events(1, 25);
    EXPECT_EQ(u.read_attr("Counter1"), "5\n");
    ASSERT_EQ(u.write_attr("Counter1", ""), 0);
    EXPECT_EQ(u.read_attr("Counter1"), "0\n");
    u.fpga().add_counter_events(1, 3);
    EXPECT_EQ(u.read_attr("Counter1"), "3\n");
}

// The virtual counter counts its internal rate and the virtual timer microseconds, both from the
// unit's clock; the timer restarts at its interval.
TEST(Counter, TheVirtualCounterAndTimerRunFromTheUnitsClock) {
    BootedUnit u;
    u.fpga().set_virtual_counter_rate_hz(1000000);
    ASSERT_GT(u.write_attr("VirtualCounterMax", "999"), 0);
    ASSERT_GT(u.write_attr("VirtualTimerInterval", "0"), 0);
    const u64 start = u.kernel().clock().now_ns();
    ASSERT_EQ(u.write_attr("VirtualTimerValue", "1"), 1);
    std::set<std::string> counts;
    for (int i = 0; i < 20; ++i)
        counts.insert(*u.read_attr("VirtualCounter"));
    const u64 timer = std::stoull(*u.read_attr("VirtualTimerValue"));
    const u64 elapsed_us = (u.kernel().clock().now_ns() - start) / 1000;
    EXPECT_GT(counts.size(), 1u);
    for (const std::string& c : counts)
        EXPECT_LT(std::stoul(c), 1000u) << "wraps after its maximum";
    EXPECT_GT(timer, 0u);
    EXPECT_LE(timer, elapsed_us);
    ASSERT_GT(u.write_attr("VirtualTimerInterval", "10"), 0);
    for (int i = 0; i < 20; ++i)
        EXPECT_LT(std::stoul(*u.read_attr("VirtualTimerValue")), 10u);
}

TEST(CounterTexts, AvailableTextsAndNameLists) {
    BootedUnit u;
    const std::pair<const char*, const char*> cases[] = {
        {"Counter1Available", "\n"},
        {"Counter4Available", "\n"},
        {"Frequency2Available", "\n"},
        {"VirtualCounterAvailable", "\n"},
        {"VirtualTimerValueAvailable", "\n"},
        {"Counter1MaxAvailable", "0~4294967295\n"},
        {"Counter3MaxAvailable", "0~4294967295\n"},
        {"VirtualCounterMaxAvailable", "0~4294967295\n"},
        {"Encoder1MaxAvailable", "0~4294967295\n"},
        {"Encoder2MaxAvailable", "0~4294967295\n"},
        {"VirtualTimerIntervalAvailable", "0~4294967295\n"},
        {"Encoder1Available", "-2147483648~2147483647\n"},
        {"Encoder2Available", "-2147483648~2147483647\n"},
        {"CounterList", "Counter1,Counter2,Counter3,Counter4\n"},
        {"FrequencyList", "Frequency1,Frequency2,Frequency3,Frequency4\n"},
        {"EncoderList", "Encoder1,Encoder2\n"},
    };
    for (const auto& [attr, text] : cases) {
        SCOPED_TRACE(attr);
        EXPECT_EQ(u.read_attr(attr), text);
    }
}

} // namespace
