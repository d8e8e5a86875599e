// Trigger output on the booted unit: the level setting in 0x115c and the pulse width in timebase
// ticks, with its rounding, its clamps and the timebase's extremes.
#include <gtest/gtest.h>

#include <string>

#include "driver/core/regs.h"
#include "kernel/errno.h"
#include "sim/fpga.h"
#include "tests/support/booted_unit.h"

namespace {

using tmtest::BootedUnit;

// Each test boots its own simulated unit, goes through the driver's attribute handlers and
// compares the outcome with the register as the FPGA model stores it. A width travels from text to
// seconds, is clamped, then becomes ticks of the timebase; a read takes the ticks back to seconds
// with six decimals. Values poked straight into a register stand for contents that no attribute
// write produced.
TEST(TriggerOutputLevel, ItemIndexIsBitZero) {
    BootedUnit u;
    ASSERT_EQ(u.write_attr("TriggerOutputLevel", "HighLevel"), 9);
    EXPECT_EQ(u.fpga().stored(regs::kFpgaTriggerOutputLevel), 1u);
    EXPECT_EQ(u.read_attr("TriggerOutputLevel"), "HighLevel\n");
    // Every bit except bit 0 is set, yet the item reads LowLevel, so the upper bits must be masked
    // off.
    u.fpga().poke(regs::kFpgaTriggerOutputLevel, 0xFFFFFFFE);
    EXPECT_EQ(u.read_attr("TriggerOutputLevel"), "LowLevel\n");
    u.fpga().poke(regs::kFpgaTriggerOutputLevel, 0xFFFFFFFF);
    EXPECT_EQ(u.read_attr("TriggerOutputLevel"), "HighLevel\n");
    ASSERT_GT(u.write_attr("TriggerOutputLevel", "LowLevel\n"), 0);
    EXPECT_EQ(u.fpga().stored(regs::kFpgaTriggerOutputLevel), 0u);
    EXPECT_EQ(u.write_attr("TriggerOutputLevel", "highlevel"), -EINVAL);
    EXPECT_EQ(u.fpga().stored(regs::kFpgaTriggerOutputLevel), 0u);
    EXPECT_EQ(u.read_attr("TriggerOutputLevelAvailable"), "LowLevel,HighLevel\n");
}

TEST(TriggerOutputWidth, StartsAtTenMillisecondsOfTheTimebase) {
    BootedUnit u;
    // The two expectations fix the timebase: 1000000 ticks in 0.01 s means 100 MHz.
    EXPECT_EQ(u.fpga().stored(regs::kFpgaTriggerOutputWidth), 1000000u);
    EXPECT_EQ(u.read_attr("TriggerOutputWidth"), "0.010000\n");
    EXPECT_EQ(u.read_attr("TriggerOutputWidthAvailable"), "0.000000~1.000000\n");
}

struct WidthCase {
    u32 clk;
    const char* text;
    ssize_t result; // 0: the text's length
    u32 ticks;      // when accepted
    // Null skips the read-back.
    const char* reads;
};

TEST(TriggerOutputWidth, SecondsClampedToOneAndRoundedToTicks) {
    BootedUnit u;
    // At 3 Hz, 0.5 s is 1.5 ticks, stored as 2 and read as 2/3 s. Half a microsecond would be 50
    // ticks at 100 MHz but stores 0, because digits below a microsecond are dropped before the
    // conversion.
    const WidthCase cases[] = {
        {100000000, "0.5", 0, 50000000, "0.500000\n"},
        {100000000, "2", 0, 100000000, "1.000000\n"},
        {100000000, "-1", 0, 0, "0.000000\n"},
        {100000000, "0.0000005", 0, 0, "0.000000\n"},
        {100000000, "0.000001", 0, 100, "0.000001\n"},
        {100000000, "1\n", 0, 100000000, "1.000000\n"},
        {125000000, "0.000001", 0, 125, "0.000001\n"},
        {3, "0.5", 0, 2, "0.666667\n"},
        {4294967295u, "1", 0, 4294967295u, "1.000000\n"},
        {4294967295u, "99999999999", 0, 4294967295u, "1.000000\n"},
        {4294967295u, "0.000001", 0, 4295, "0.000001\n"},
        {0, "0.5", 0, 0, nullptr},
        {100000000, "", -EINVAL, 0, nullptr},
        {100000000, "wide", -EINVAL, 0, nullptr},
    };
    for (const WidthCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.clk) + " Hz <- '" + c.text + "'");
        u.fpga().set_timebase_hz(c.clk);
        // The marker 4242 tells a refused write, which must leave it, from an accepted one that
        // stores 0.
        u.fpga().poke(regs::kFpgaTriggerOutputWidth, 4242);
        const ssize_t expected = c.result ? c.result : static_cast<ssize_t>(std::string(c.text).size());
        EXPECT_EQ(u.write_attr("TriggerOutputWidth", c.text), expected);
        EXPECT_EQ(u.fpga().stored(regs::kFpgaTriggerOutputWidth), c.result ? 4242u : c.ticks);
        if (c.reads) {
            EXPECT_EQ(u.read_attr("TriggerOutputWidth"), c.reads);
        }
    }
}

// Half a microsecond or more counts as a whole one; a timebase of 0 has no width.
TEST(TriggerOutputWidth, ReadRoundsHalfUpAndNeedsATimebase) {
    BootedUnit u;
    // At 100 MHz a microsecond is 100 ticks, so 149 gives 1 and 150 gives 2. The largest register
    // value reads as 42.949673 s: the one-second clamp applies to writes, not reads.
    const std::pair<u32, const char*> cases[] = {
        {50, "0.000001\n"},  {49, "0.000000\n"},           {149, "0.000001\n"},
        {150, "0.000002\n"}, {4294967295u, "42.949673\n"},
    };
    for (const auto& [ticks, reads] : cases) {
        SCOPED_TRACE(ticks);
        u.fpga().poke(regs::kFpgaTriggerOutputWidth, ticks);
        EXPECT_EQ(u.read_attr("TriggerOutputWidth"), reads);
    }
    u.fpga().set_timebase_hz(0);
    ssize_t error = 0;
    EXPECT_EQ(u.read_attr("TriggerOutputWidth", &error), std::nullopt);
    EXPECT_EQ(error, -ERANGE);
}

} // namespace
