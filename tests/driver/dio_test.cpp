// Digital lines on the booted unit: modes and output levels as read-modify-writes of the DIO
// register under both spellings, present levels, the 4-bit word, the name lists and the DIN1 mask.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "driver/core/regs.h"
#include "kernel/errno.h"
#include "sim/fpga.h"
#include "tests/support/booted_unit.h"

namespace {

using tmtest::BootedUnit;

constexpr const char* kMaskFile = "in_voltage10_DIN1_Mask";

std::string line_attr(const char* spelling, int line, const char* what) {
    return std::string(spelling) + "1." + std::to_string(line + 1) + what;
}

// The four flags of line i, as stored.
u32 line_flags(BootedUnit& u, int i) {
    return u.fpga().stored(regs::kFpgaDio) & regs::kDioModeFlags(static_cast<unsigned>(i));
}

struct ModeCase {
    const char* item;
    unsigned flag_shift; // 32: no flag
};
constexpr ModeCase kModes[] = {
    {"DigitalInput", 32},
    {"DigitalOutput", regs::kDioFlagDigitalOutputShift},
    {"Ds18b20", regs::kDioFlagDs18b20Shift},
    {"Pwm", regs::kDioFlagPwmShift},
    {"TriggerOutput", regs::kDioFlagTriggerOutputShift},
};

// Every mode of every line under both spellings sets exactly its flag and keeps every other bit of
// the register, the other lines' flags and all output bits included.
TEST(DioMode, EachModeSetsOnlyItsLinesFlag) {
    BootedUnit u;
    const u32 others = 0xF0F0FF00;
    for (const char* spelling : {"Dio", "DIO"}) {
        for (int i = 0; i < 4; ++i) {
            const u32 line_mask = regs::kDioModeFlags(static_cast<unsigned>(i));
            for (const ModeCase& m : kModes) {
                SCOPED_TRACE(line_attr(spelling, i, "Mode") + " " + m.item);
                u.fpga().poke(regs::kFpgaDio, others & ~line_mask);
                ASSERT_GT(u.write_attr(line_attr(spelling, i, "Mode"), m.item), 0);
                const u32 flag = m.flag_shift == 32 ? 0 : 1u << (m.flag_shift + i);
                EXPECT_EQ(u.fpga().stored(regs::kFpgaDio), (others & ~line_mask) | flag);
                EXPECT_EQ(u.read_attr(line_attr("Dio", i, "Mode")), std::string(m.item) + "\n");
                EXPECT_EQ(u.read_attr(line_attr("DIO", i, "Mode")), std::string(m.item) + "\n");
            }
        }
    }
}

TEST(DioMode, PwmOnLine2SetsBit29AndDigitalInputClearsAllFourFlags) {
    BootedUnit u;
    u.fpga().poke(regs::kFpgaDio, 0x00220000); // DigitalOutput and TriggerOutput of line 1.2
    ASSERT_EQ(u.write_attr("Dio1.2Mode", "Pwm"), 3);
    EXPECT_EQ(u.fpga().stored(regs::kFpgaDio), 1u << 29);
    u.fpga().poke(regs::kFpgaDio, 0xFFFFFF00);
    ASSERT_GT(u.write_attr("Dio1.2Mode", "DigitalInput"), 0);
    EXPECT_EQ(u.fpga().stored(regs::kFpgaDio), 0xFFFFFF00 & ~0x22220000u);
}

// With several flags of a line set, the first of TriggerOutput, Pwm, Ds18b20, DigitalOutput wins.
TEST(DioMode, ReadReportsTheFirstSetFlagInPriorityOrder) {
    BootedUnit u;
    struct Case {
        u32 flags; // for line 1.3
        const char* reads;
    };
    const Case cases[] = {
        {0x11110000, "TriggerOutput"}, {0x11010000, "Pwm"},           {0x01010000, "Ds18b20"},
        {0x10010000, "Pwm"},           {0x00010000, "DigitalOutput"}, {0x00000000, "DigitalInput"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reads);
        u.fpga().poke(regs::kFpgaDio, c.flags << 2);
        EXPECT_EQ(u.read_attr("DIO1.3Mode"), std::string(c.reads) + "\n");
    }
    EXPECT_EQ(u.write_attr("Dio1.3Mode", "pwm"), -EINVAL);
    EXPECT_EQ(u.read_attr("Dio1.1ModeAvailable"), "DigitalInput,DigitalOutput,Ds18b20,Pwm,TriggerOutput\n");
    EXPECT_EQ(u.read_attr("DIO1.4ModeAvailable"), "DigitalInput,DigitalOutput,Ds18b20,Pwm,TriggerOutput\n");
}

// A Data write sets the output bit; a Data read reports the line's present level, which for an
// input line is the outside level, and for an output line follows the output bit.
TEST(DioData, WritesTheOutputBitAndReadsThePresentLevel) {
    BootedUnit u;
    u.fpga().poke(regs::kFpgaDio, 0);
    u.fpga().set_din_inputs(0);
    ASSERT_EQ(u.write_attr("Dio1.3Data", "1"), 1);
    EXPECT_EQ(u.fpga().stored(regs::kFpgaDio), 1u << 10);
    EXPECT_EQ(u.read_attr("Dio1.3Data"), "0\n");
    u.fpga().set_din_input(2, 1);
    EXPECT_EQ(u.read_attr("DIO1.3Data"), "1\n");
    u.fpga().set_din_input(2, 0);
    ASSERT_GT(u.write_attr("DIO1.3Mode", "DigitalOutput"), 0);
    EXPECT_EQ(u.read_attr("Dio1.3Data"), "1\n");
    ASSERT_GT(u.write_attr("DIO1.3Data", "0"), 0);
    EXPECT_EQ(u.fpga().stored(regs::kFpgaDio), 1u << 18);
    EXPECT_EQ(u.read_attr("Dio1.3Data"), "0\n");
    EXPECT_EQ(u.write_attr("Dio1.3Data", "2"), -EINVAL);
    EXPECT_EQ(u.read_attr("Dio1.2DataAvailable"), "0,1\n");
    EXPECT_EQ(u.read_attr("DIO1.2DataAvailable"), "0,1\n");
}

TEST(DioData, TheWordSetsAllFourOutputBitsAndReadsAllFourLevels) {
    BootedUnit u;
    u.fpga().poke(regs::kFpgaDio, 0xABCD0500);
    ASSERT_EQ(u.write_attr("Dio1Data", "10"), 2);
    EXPECT_EQ(u.fpga().stored(regs::kFpgaDio), 0xABCD0A00);
    EXPECT_EQ(u.write_attr("DIO1Data", "16"), -EINVAL);
    EXPECT_EQ(u.write_attr("DIO1Data", "-1"), -EINVAL);
    EXPECT_EQ(u.fpga().stored(regs::kFpgaDio), 0xABCD0A00);
    u.fpga().poke(regs::kFpgaDio, 0);
    for (u32 levels : {0u, 1u, 8u, 9u, 15u}) {
        u.fpga().set_din_inputs(levels);
        EXPECT_EQ(u.read_attr("Dio1Data"), std::to_string(levels) + "\n");
        EXPECT_EQ(u.read_attr("DIO1Data"), std::to_string(levels) + "\n");
    }
    EXPECT_EQ(u.read_attr("Dio1DataAvailable"), "0~15\n");
    EXPECT_EQ(u.read_attr("DIO1DataAvailable"), "0~15\n");
}

TEST(DioList, BothSpellingsEndWithANewlineAndNoComma) {
    BootedUnit u;
    EXPECT_EQ(u.read_attr("DioList"), "Dio1.1,Dio1.2,Dio1.3,Dio1.4\n");
    EXPECT_EQ(u.read_attr("DIOList"), "DIO1.1,DIO1.2,DIO1.3,DIO1.4\n");
}

// Writers of different lines, of modes and of levels, never lose each other's bits.
TEST(DioConcurrency, ReadModifyWritesOfDifferentLinesKeepEachOthersBits) {
    BootedUnit u;
    u.fpga().poke(regs::kFpgaDio, 0);
    std::vector<std::thread> writers;
    for (int i = 0; i < 4; ++i) {
        writers.emplace_back([&u, i] {
            for (int k = 0; k < 200; ++k) {
                u.write_attr(line_attr("Dio", i, "Mode"), k % 2 ? "Pwm" : "Ds18b20");
                u.write_attr(line_attr("DIO", i, "Data"), k % 2 ? "0" : "1");
            }
        });
    }
    for (std::thread& t : writers)
        t.join();
    // The last iteration (k = 199) leaves every line in Pwm mode with its output bit clear.
    EXPECT_EQ(u.fpga().stored(regs::kFpgaDio), 0xF0000000);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(line_flags(u, i), regs::kDioFlag(regs::kDioFlagPwmShift, static_cast<unsigned>(i)));
}

struct MaskCase {
    const char* text;
    ssize_t result; // 0: the text's length
    const char* reads;
};

TEST(DioMask, ClampsToZeroToFifteenAndKeepsItsValueOnRefusal) {
    BootedUnit u;
    EXPECT_EQ(u.read_attr(kMaskFile), "0\n");
    const MaskCase cases[] = {
        {"7", 0, "7\n"},
        {"-3", 0, "0\n"},
        {"99", 0, "15\n"},
        {"12\n", 0, "12\n"},
        {"+15", 0, "15\n"},
        {"abc", -EINVAL, "15\n"},
        {"", -EINVAL, "15\n"},
        {"0x5", -EINVAL, "15\n"},
        {"9223372036854775807", 0, "15\n"},
        {"-9223372036854775808", 0, "0\n"},
        {"9223372036854775808", -ERANGE, "0\n"},
    };
    for (const MaskCase& c : cases) {
        SCOPED_TRACE(c.text);
        const ssize_t expected = c.result ? c.result : static_cast<ssize_t>(std::string(c.text).size());
        EXPECT_EQ(u.write_attr(kMaskFile, c.text), expected);
        EXPECT_EQ(u.read_attr(kMaskFile), c.reads);
    }
    EXPECT_EQ(u.read_attr("in_voltage10_DIN1_MaskAvailable"), "0~15\n");
}

TEST(DioMask, TheFourChannelUnitCarriesItOnItsDin1) {
    BootedUnit u(tmtest::model(4));
    ASSERT_EQ(u.write_attr("in_voltage6_DIN1_Mask", "5"), 1);
    EXPECT_EQ(u.read_attr("in_voltage6_DIN1_Mask"), "5\n");
    EXPECT_EQ(u.state()->din_mask, 5);
}

} // namespace
