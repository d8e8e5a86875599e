// Triggering on the booted unit: mode, source lists per model, analog and MIN levels in 0x1068,
// the MultiEdge channel registers, edges, MIN sources and the Save flags.
#include <gtest/gtest.h>

#include <string>

#include "driver/acquisition/trigger.h"
#include "driver/core/regs.h"
#include "kernel/errno.h"
#include "kernel/mutex.h"
#include "sim/fpga.h"
#include "tests/support/booted_unit.h"
#include "tests/support/per_model.h"

namespace {

using tmtest::BootedUnit;

// Drives the trigger attributes of simulated units and checks the text read back as well as the
// registers and driver state behind it. The separate attributes meet in the level register: the
// selected source decides whose level it holds, and a MultiEdge level goes to its channel's own
// register where the FPGA offers one. Order matters, since writing the source or an input range
// recomputes the level, while changing what a MIN input counts does not. File names come from
// zero-based channels, so channel 1 gives in_voltage1_AIN2. Registers are also written directly to
// present codes that the attributes refuse.
std::string ain(int c, const char* attr) {
    return "in_voltage" + std::to_string(c) + "_AIN" + std::to_string(c + 1) + "_" + attr;
}

// MIN1, MIN2 and DIN1 follow the analog channels.
std::string extra(int channels, int which, const char* attr) {
    // The number in the name continues after the analog channels, so the same input has another
    // file name on each model: MIN2 is count5 with four channels and count9 with eight. The
    // argument which must be 0 to 2.
    static const char* const names[] = {"count%d_MIN1", "count%d_MIN2", "voltage%d_DIN1"};
    char prefix[32];
    snprintf(prefix, sizeof(prefix), names[which], channels + which);
    return std::string("in_") + prefix + "_" + attr;
}

// The register is read as u32; the cast restores the sign, so that negative levels compare as
// counts.
s32 level_register(BootedUnit& u) {
    return static_cast<s32>(u.fpga().read(regs::kFpgaTriggerLevel));
}

TEST(TriggerMode, StoresItemPlusOneAndTouchesNoRegister) {
    BootedUnit u;
    const u32 before = u.fpga().read(regs::kFpgaTriggerMode);
    for (u32 item = 0; item < ARRAY_SIZE(trigger_mode); ++item) {
        SCOPED_TRACE(trigger_mode[item]);
        ASSERT_GT(u.write_attr("TriggerMode", trigger_mode[item]), 0);
        // The state is one above the item index: Default is stored as 1 and MultiEdge as 6. Code
        // that indexes the name table from the state has to subtract one.
        EXPECT_EQ(u.state()->trigger_mode, item + 1);
        EXPECT_EQ(u.read_attr("TriggerMode"), std::string(trigger_mode[item]) + "\n");
    }
    // Selecting a mode only changes the driver's state; the register must still hold its value
    // from before the loop.
    EXPECT_EQ(u.fpga().read(regs::kFpgaTriggerMode), before);
    EXPECT_EQ(u.write_attr("TriggerMode", "posedge"), -EINVAL);
    EXPECT_EQ(u.read_attr("TriggerModeAvailable"), "Default,Posedge,Negedge,HighLevel,LowLevel,MultiEdge\n");
}

struct SourceCase {
    const char* written;
    u32 code;
    const char* reads;
};

class TriggerSourceModels : public tmtest::PerModel {};

TEST_P(TriggerSourceModels, ItemsMapToCodesAndDigitalLinesReadAsDio) {
    const int channels = GetParam();
    BootedUnit u(tmtest::model(channels));
    // DIN1.3 and DIO1.3 are two spellings of one line: both store code 2 and both read back as
    // DIO1.3. The analog codes start at 6, after four digital lines and two MIN inputs.
    std::vector<SourceCase> cases = {
        {"DIN1.1", 0, "DIO1.1"}, {"DIN1.3", 2, "DIO1.3"}, {"DIO1.3", 2, "DIO1.3"}, {"DIO1.4", 3, "DIO1.4"},
        {"MIN1", 4, "MIN1"},     {"MIN2", 5, "MIN2"},     {"AIN1", 6, "AIN1"},     {"AIN4", 9, "AIN4"}};
    if (channels == 8)
        cases.insert(cases.end(), {{"AIN5", 10, "AIN5"}, {"AIN8", 13, "AIN8"}});
    for (const SourceCase& sc : cases) {
        SCOPED_TRACE(sc.written);
        ASSERT_GT(u.write_attr("TriggerSource", sc.written), 0);
        EXPECT_EQ(u.fpga().read(regs::kFpgaTriggerSource), sc.code);
        EXPECT_EQ(u.read_attr("TriggerSource"), std::string(sc.reads) + "\n");
    }
    if (channels == 4) {
        EXPECT_EQ(u.write_attr("TriggerSource", "AIN5"), -EINVAL);
        EXPECT_EQ(u.read_attr("TriggerSourceAvailable"),
                  "DIO1.1,DIO1.2,DIO1.3,DIO1.4,MIN1,MIN2,AIN1,AIN2,AIN3,AIN4\n");
    } else {
        EXPECT_EQ(u.read_attr("TriggerSourceAvailable"),
                  "DIO1.1,DIO1.2,DIO1.3,DIO1.4,MIN1,MIN2,AIN1,AIN2,AIN3,AIN4,AIN5,AIN6,AIN7,AIN8\n");
    }
}

// A code in 0x1064 past the digital lines is the item index itself: on the 4-channel model the
// codes of AIN5 to AIN8 read as the DIO1.x items at those indexes; a code past the model's items
// (or too large for an index) is refused.
TEST_P(TriggerSourceModels, ACodePastTheDigitalLinesIsTheItemIndex) {
    const int channels = GetParam();
    BootedUnit u(tmtest::model(channels));
    struct Case {
        u32 code;
        const char* reads; // null: refused with -EINVAL
    };
    // The four DIO1.x spellings sit behind the last analog item. With four channels that is index
    // 10 to 13, with eight it is 14 to 17, so the first refused code is 14 or 18. The codes from
    // 0x80000000 up would be negative as signed 32-bit indexes and must not slip under an
    // upper-bound check.
    const std::vector<Case> cases =
        channels == 4
            ? std::vector<Case>{{9, "AIN4"},   {10, "DIO1.1"}, {13, "DIO1.4"},         {14, nullptr},
                                {17, nullptr}, {18, nullptr},  {0x80000000u, nullptr}, {0xffffffff, nullptr}}
            : std::vector<Case>{{13, "AIN8"},  {14, "DIO1.1"},         {17, "DIO1.4"},
                                {18, nullptr}, {0x80000000u, nullptr}, {0xffffffff, nullptr}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        u.fpga().write(regs::kFpgaTriggerSource, c.code);
        ssize_t error = 0;
        std::optional<std::string> text = u.read_attr("TriggerSource", &error);
        if (c.reads) {
            EXPECT_EQ(text, std::string(c.reads) + "\n");
        } else {
            EXPECT_FALSE(text);
            EXPECT_EQ(error, -EINVAL);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Models, TriggerSourceModels, ::testing::Values(4, 8), tmtest::model_name);

TEST(TriggerSource, EachUnitKeepsItsOwnItemList) {
    // Both units are alive at once. An item list shared between them would let the model booted
    // last decide what the other accepts, which the AIN5 writes below would show.
    BootedUnit four(tmtest::model(4));
    BootedUnit eight(tmtest::model(8));
    EXPECT_EQ(eight.write_attr("TriggerSource", "AIN5"), 4);
    EXPECT_EQ(four.write_attr("TriggerSource", "AIN5"), -EINVAL);
    ASSERT_GT(four.write_attr("TriggerSource", "DIO1.2"), 0);
    EXPECT_EQ(four.fpga().read(regs::kFpgaTriggerSource), 1u);
    EXPECT_EQ(eight.read_attr("TriggerSource"), "AIN5\n");
}

TEST(AnalogTriggerLevel, FollowsTheSourceAndTheChannelsRange) {
    BootedUnit u;
    ASSERT_GT(u.write_attr("TriggerSource", "AIN2"), 0);
    ASSERT_GT(u.write_attr(ain(1, "TriggerLevel"), "1"), 0);
    // 1 V at 1.953125 uV per count is 512000 counts.
    EXPECT_EQ(level_register(u), 512000);
    // 3 V selects the 3.72363636 V range (0.488281250 uV per count): the same volts, four times the counts.
    ASSERT_GT(u.write_attr(ain(1, "InputRange"), "3"), 0);
    EXPECT_EQ(level_register(u), 2048000);
    // Another channel's level does not reach the register while AIN2 is the source.
    ASSERT_GT(u.write_attr(ain(0, "TriggerLevel"), "-2"), 0);
    EXPECT_EQ(level_register(u), 2048000);
    // Selecting AIN1 brings in the level stored while AIN2 was the source: -2 V at 1.953125 uV per
    // count is -1024000.
    ASSERT_GT(u.write_attr("TriggerSource", "AIN1"), 0);
    EXPECT_EQ(level_register(u), -1024000);
}

TEST(AnalogTriggerLevel, IsLimitedToTenVoltsAndToTheRange) {
    BootedUnit u;
    ASSERT_EQ(u.write_attr(ain(0, "TriggerLevel"), "12"), 2);
    EXPECT_EQ(u.read_attr(ain(0, "TriggerLevel")), "10.00000000\n");
    // The state holds levels in units of 10 nV, so 10 V is 1000000000.
    EXPECT_EQ(u.state()->ain_trigger_level[0], 1000000000);

    ASSERT_GT(u.write_attr(ain(1, "InputRange"), "3"), 0);
    // 5 V passes the ten-volt limit but not the channel's 3.72363636 V range. Beyond ten volts a
    // level is clamped; beyond the range it is refused.
    EXPECT_EQ(u.write_attr(ain(1, "TriggerLevel"), "5"), -EINVAL);
    EXPECT_EQ(u.state()->ain_trigger_level[1], 0) << "a refused level is not stored";
    EXPECT_EQ(u.write_attr(ain(1, "TriggerLevel"), "volts"), -EINVAL);

    ASSERT_GT(u.write_attr(ain(2, "TriggerLevel"), "-2.5"), 0);
    EXPECT_EQ(u.read_attr(ain(2, "TriggerLevel")), "-2.50000000\n");
    // Narrowing the range after the level was set is allowed. The read then shows the level
    // limited to the new range, while the state keeps -2.5 V.
    ASSERT_GT(u.write_attr(ain(2, "InputRange"), "1.8"), 0);
    EXPECT_EQ(u.read_attr(ain(2, "TriggerLevel")), "-1.86181818\n");
    EXPECT_EQ(u.state()->ain_trigger_level[2], -250000000) << "the stored level stays";
    EXPECT_EQ(u.read_attr(ain(2, "TriggerLevelAvailable")), "-10.00000000~10.00000000\n");
}

TEST(TriggerLevelCounts, RoundHalfUpAndSaturate) {
    // The level is in units of 10 nV and the scale in femtovolts per count: 1 V is 1e15 fV, and
    // divided by 1953125000 that gives 512000.
    EXPECT_EQ(trigger::level_to_counts(100000000, 1953125000), 512000);
    EXPECT_EQ(trigger::level_to_counts(-100000000, 1953125000), -512000);
    EXPECT_EQ(trigger::level_to_counts(1, 30517578), 0); // 0.33 counts
    EXPECT_EQ(trigger::level_to_counts(2, 30517578), 1); // 0.66 counts
    EXPECT_EQ(trigger::level_to_counts(-2, 30517578), -1);
    // This quotient is 1e19, past even a signed 64-bit integer, so the calculation must saturate
    // without wrapping on the way.
    EXPECT_EQ(trigger::level_to_counts(1000000000000LL, 1), INT32_MAX);
    EXPECT_EQ(trigger::level_to_counts(-1000000000000LL, 1), INT32_MIN);
}

TEST(MinTriggerLevel, IsClampedToTheSelectedSourcesMaximum) {
    BootedUnit u;
    const int channels = u.state()->channels_count;
    u.fpga().write(regs::kFpgaCounterMax(2), 1000);
    ASSERT_GT(u.write_attr("TriggerSource", "MIN1"), 0);
    ASSERT_GT(u.write_attr(extra(channels, 0, "Source"), "Counter2"), 0);
    EXPECT_EQ(u.fpga().read(regs::kFpgaMin1Source), 2u);
    EXPECT_EQ(u.read_attr(extra(channels, 0, "Source")), "Counter2\n");
    // The result 5 includes the newline. The level itself stays 5000 in the state and in the
    // read-back; only the value sent to the register is cut to Counter2's maximum of 1000.
    ASSERT_EQ(u.write_attr(extra(channels, 0, "TriggerLevel"), "5000\n"), 5);
    EXPECT_EQ(level_register(u), 1000);
    EXPECT_EQ(u.read_attr(extra(channels, 0, "TriggerLevel")), "5000\n");
    EXPECT_EQ(u.read_attr(extra(channels, 0, "TriggerLevelAvailable")), "0~1000\n");

    // A source change alone does not refresh the level; the next refresh uses the new maximum.
    u.fpga().write(regs::kFpgaEncoder1Max, 300);
    ASSERT_GT(u.write_attr(extra(channels, 0, "Source"), "Encoder1"), 0);
    EXPECT_EQ(level_register(u), 1000);
    // Writing the source that is already selected still recomputes the level: 5000 is now cut to
    // Encoder1's 300.
    ASSERT_GT(u.write_attr("TriggerSource", "MIN1"), 0);
    EXPECT_EQ(level_register(u), 300);

    // MIN2's level does not reach the register while MIN1 is the source.
    ASSERT_GT(u.write_attr(extra(channels, 1, "TriggerLevel"), "7"), 0);
    EXPECT_EQ(level_register(u), 300);
}

TEST(MinTriggerLevel, EachSourceHasItsOwnMaximumRegister) {
    BootedUnit u(tmtest::model(4));
    struct MaxRegister {
        const char* source;
        u32 reg;
    };
    const MaxRegister sources[] = {{"VirtualCounter", 0x106c}, {"Counter1", 0x1094}, {"Counter2", 0x10ac},
                                   {"Counter3", 0x10c4},       {"Counter4", 0x10dc}, {"Encoder1", 0x10f4},
                                   {"Encoder2", 0x10f8}};
    // Each maximum gets a different value, 100 to 106, so reading the wrong register for a source
    // shows up as a wrong number.
    for (u32 n = 0; n < ARRAY_SIZE(sources); ++n)
        u.fpga().write(sources[n].reg, 100 + n);
    ASSERT_GT(u.write_attr("TriggerSource", "MIN2"), 0);
    // This level is above every maximum, so the register shows the maximum in use. It also exceeds
    // INT32_MAX, so a signed comparison would take it for a negative number and miss the clamp.
    ASSERT_GT(u.write_attr(extra(4, 1, "TriggerLevel"), "4000000000"), 0);
    for (u32 n = 0; n < ARRAY_SIZE(sources); ++n) {
        SCOPED_TRACE(sources[n].source);
        ASSERT_GT(u.write_attr(extra(4, 1, "Source"), sources[n].source), 0);
        EXPECT_EQ(u.fpga().read(regs::kFpgaMin2Source), n);
        EXPECT_EQ(u.read_attr(extra(4, 1, "TriggerLevelAvailable")), "0~" + std::to_string(100 + n) + "\n");
        ASSERT_GT(u.write_attr("TriggerSource", "MIN2"), 0);
        EXPECT_EQ(u.fpga().read(regs::kFpgaTriggerLevel), 100 + n);
    }
}

// A MIN source register holding a code past the items, however large, reads as refused like any
// other such code, never as an error number of its own.
TEST(MinSource, ACodeIsTheItemIndexAndACodePastTheItemsIsRefused) {
    BootedUnit u(tmtest::model(8));
    struct Case {
        u32 code;
        const char* reads; // null: refused with -EINVAL
    };
    // Valid codes run from 0 to 6. As a signed number 0xfffffffb is -5, which equals -EIO, so a
    // code passed through unchecked would look like a different failure from the -EINVAL expected
    // here.
    const Case cases[] = {{0, "VirtualCounter"},  {6, "Encoder2"},        {7, nullptr},
                          {0x7fffffffu, nullptr}, {0x80000000u, nullptr}, {0xfffffffbu, nullptr}};
    for (int which = 0; which < 2; ++which) {
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << "MIN" << which + 1 << " code " << c.code);
            u.fpga().write(which == 0 ? regs::kFpgaMin1Source : regs::kFpgaMin2Source, c.code);
            ssize_t error = 0;
            std::optional<std::string> text = u.read_attr(extra(8, which, "Source"), &error);
            if (c.reads) {
                EXPECT_EQ(text, std::string(c.reads) + "\n");
            } else {
                EXPECT_FALSE(text);
                EXPECT_EQ(error, -EINVAL);
            }
        }
    }
}

TEST(MinTriggerLevel, RefusesBadTextAndReportsBadRegisters) {
    BootedUnit u(tmtest::model(4));
    EXPECT_EQ(u.write_attr(extra(4, 1, "TriggerLevel"), "-1"), -EINVAL);
    // This is 2^32, one more than a u32 holds, and it gets -ERANGE, unlike malformed text. A
    // trailing space counts as malformed, although a trailing newline is accepted elsewhere.
    EXPECT_EQ(u.write_attr(extra(4, 1, "TriggerLevel"), "4294967296"), -ERANGE);
    EXPECT_EQ(u.write_attr(extra(4, 1, "TriggerLevel"), "12 "), -EINVAL);

    u.fpga().write(regs::kFpgaMin2Source, 9);
    ssize_t error = 0;
    // The same bad code gives two errors: -EIO where a maximum has to be looked up, -EINVAL where
    // the code itself is turned into an item name.
    EXPECT_FALSE(u.read_attr(extra(4, 1, "TriggerLevelAvailable"), &error));
    EXPECT_EQ(error, -EIO);
    EXPECT_FALSE(u.read_attr(extra(4, 1, "Source"), &error));
    EXPECT_EQ(error, -EINVAL);
    // An error here does not mean that nothing changed: the new source or level stays in place and
    // only the refresh of the level register failed.
    EXPECT_EQ(u.write_attr("TriggerSource", "MIN2"), -EIO);
    EXPECT_EQ(u.fpga().read(regs::kFpgaTriggerSource), 5u) << "the source is written before the refresh";
    EXPECT_EQ(u.write_attr(extra(4, 1, "TriggerLevel"), "3"), -EIO);
    EXPECT_EQ(u.state()->min2_trigger_level, 3u) << "the level is kept when its refresh fails";

    // A source code beyond AIN8 in the register.
    u.fpga().write(regs::kFpgaTriggerSource, 14);
    EXPECT_EQ(u.write_attr(extra(4, 0, "TriggerLevel"), "3"), -EIO);
}

TEST(MultiEdge, ALevelGoesOnlyToItsChannelRegister) {
    BootedUnit u;
    ASSERT_EQ(u.fpga().read(regs::kFpgaTriggerLevelValid), 1u);
    ASSERT_GT(u.write_attr("TriggerSource", "AIN1"), 0);
    ASSERT_GT(u.write_attr("TriggerMode", "MultiEdge"), 0);
    ASSERT_GT(u.write_attr(ain(0, "TriggerEdge"), "Posedge"), 0);
    const u32 global = u.fpga().read(regs::kFpgaTriggerLevel);
    // The log is emptied so that the lines matched below can only come from the level write that
    // follows.
    u.kernel().log().clear();

    ASSERT_GT(u.write_attr(ain(0, "TriggerLevel"), "-1"), 0);
    // The edge sits above a 24-bit level: Posedge is 1 in bit 24, and -1 V is -512000 counts,
    // which is 0xf83000 in 24-bit two's complement.
    EXPECT_EQ(u.fpga().read(regs::kFpgaChannelTrigger(0)), 0x01f83000u);
    EXPECT_EQ(u.fpga().read(regs::kFpgaTriggerLevel), global);
    EXPECT_EQ(u.read_attr(ain(0, "TriggerEdge")), "Posedge\n");
    for (const char* line : {"trigger_level valid == 1 && st->trigger_mode == MultiEdge",
                             ">>>1 level = -512000 ", ">>>2 level = -512000 ", "new_val=0x1f83000 "})
        EXPECT_TRUE(u.kernel().log().contains(kernel::LogLevel::Err, line)) << line;

    // The range check still applies: 10 V does not fit the 0.23272727 V range.
    ASSERT_GT(u.write_attr(ain(0, "InputRange"), "0"), 0);
    EXPECT_EQ(u.write_attr(ain(0, "TriggerLevel"), "10"), -EINVAL);

    // Outside MultiEdge the same write refreshes the global register instead.
    ASSERT_GT(u.write_attr("TriggerMode", "Posedge"), 0);
    ASSERT_GT(u.write_attr(ain(0, "TriggerLevel"), "0.1"), 0);
    // 0.1 V at 0.030517578 uV per count is 3276800 counts. The channel register keeps its earlier
    // level, since nothing outside MultiEdge rewrites it here.
    EXPECT_EQ(level_register(u), 3276800);
    EXPECT_EQ(u.fpga().read(regs::kFpgaChannelTrigger(0)), 0x01f83000u);

    // An FPGA without the channel trigger registers takes MultiEdge levels in the global one.
    u.fpga().set_trigger_level_valid(0);
    ASSERT_GT(u.write_attr("TriggerMode", "MultiEdge"), 0);
    ASSERT_GT(u.write_attr(ain(0, "TriggerLevel"), "-0.2"), 0);
    EXPECT_EQ(level_register(u), -6553600);
    EXPECT_EQ(u.fpga().read(regs::kFpgaChannelTrigger(0)), 0x01f83000u);
}

TEST(MultiEdge, ChannelLevelsSaturateAtTwentyFourBits) {
    BootedUnit u;
    adc_state* st = u.state();
    ASSERT_GT(u.write_attr(ain(3, "InputRange"), "0"), 0); // 0.030517578 uV per count
    ASSERT_GT(u.write_attr("TriggerMode", "MultiEdge"), 0);
    ASSERT_GT(u.write_attr(ain(3, "TriggerEdge"), "Negedge"), 0);
    // Ten volts on this range is 327680000 counts: the register keeps the 24-bit extreme.
    for (auto [level, bits] : {std::pair<s32, u32>{1000000000, 0x7fffff}, {-1000000000, 0x800000}}) {
        // The level goes straight into the state because the attribute refuses ten volts on this
        // range, and the saturation could not be reached through it.
        st->ain_trigger_level[3] = level;
        // The lock is held around trigger_level_set and released at the end of each pass, before
        // the guard after the loop takes it again.
        mutex_guard guard(st->lock);
        ASSERT_EQ(trigger_level_set(st, 3), 0);
        EXPECT_EQ(u.fpga().read(regs::kFpgaChannelTrigger(3)), 0x02000000u | bits);
    }
    mutex_guard guard(st->lock);
    // Channel indexes end at 7, so 8 is the first one refused.
    EXPECT_EQ(trigger_level_set(st, 8), -EINVAL);
}

TEST(TriggerEdge, NeedsTheChannelTriggerRegisters) {
    BootedUnit u;
    // The edge field starts as 0 over a recognisable level, so the write must merge Negedge, which
    // is 2 in bits 24 and 25, without disturbing the lower bits.
    u.fpga().write(regs::kFpgaChannelTrigger(2), 0x00123456);
    ASSERT_EQ(u.write_attr(ain(2, "TriggerEdge"), "Negedge"), 7);
    EXPECT_EQ(u.fpga().read(regs::kFpgaChannelTrigger(2)), 0x02123456u) << "the level bits stay";
    EXPECT_EQ(u.read_attr(ain(2, "TriggerEdge")), "Negedge\n");
    EXPECT_EQ(u.read_attr(ain(2, "TriggerEdgeAvailable")), "Disable,Posedge,Negedge\n");

    // The two edge bits can hold 3, which has no item, so the read is refused instead of indexing
    // past the three names.
    u.fpga().write(regs::kFpgaChannelTrigger(2), 0x03000000);
    ssize_t error = 0;
    EXPECT_FALSE(u.read_attr(ain(2, "TriggerEdge"), &error));
    EXPECT_EQ(error, -EINVAL);

    u.fpga().set_trigger_level_valid(0);
    for (const char* mode : {"Default", "MultiEdge"}) {
        SCOPED_TRACE(mode);
        ASSERT_GT(u.write_attr("TriggerMode", mode), 0);
        EXPECT_EQ(u.write_attr(ain(2, "TriggerEdge"), "Posedge"), -EINVAL);
        // The register still holds the edge code 3 that was refused above. Reading Disable now
        // shows that the answer does not come from the register when the channel registers are
        // unavailable.
        EXPECT_EQ(u.read_attr(ain(2, "TriggerEdge")), "Disable\n");
    }
    EXPECT_EQ(u.fpga().read(regs::kFpgaChannelTrigger(2)), 0x03000000u);
}

class SaveFlags : public tmtest::PerModel {};

TEST_P(SaveFlags, EachChannelHasItsOwnSlot) {
    const int channels = GetParam();
    BootedUnit u(tmtest::model(channels));
    struct Slot {
        std::string file;
        int slot;
    };
    // MIN1, MIN2 and DIN1 use slots 8 to 10 on both models, although their file names shift with
    // the channel count. With four channels, slots 4 to 7 must stay 0.
    std::vector<Slot> slots = {{ain(0, "Save"), 0},
                               {ain(channels - 1, "Save"), channels - 1},
                               {extra(channels, 0, "Save"), 8},
                               {extra(channels, 1, "Save"), 9},
                               {extra(channels, 2, "Save"), 10}};
    for (const Slot& s : slots) {
        SCOPED_TRACE(s.file);
        EXPECT_EQ(u.read_attr(s.file), "Disable\n");
        ASSERT_EQ(u.write_attr(s.file, "Enable\n"), 7);
        EXPECT_EQ(u.state()->save_flags[s.slot], 1);
        EXPECT_EQ(u.read_attr(s.file), "Enable\n");
        EXPECT_EQ(u.read_attr(s.file + "Available"), "Disable,Enable\n");
    }
    int enabled = 0;
    // Five files were enabled and each flag is 1, so a sum above 5 reveals a write that also hit
    // another slot.
    for (s32 flag : u.state()->save_flags)
        enabled += flag;
    EXPECT_EQ(enabled, static_cast<int>(slots.size())) << "no other slot changed";
}

INSTANTIATE_TEST_SUITE_P(Models, SaveFlags, ::testing::Values(4, 8), tmtest::model_name);

} // namespace
