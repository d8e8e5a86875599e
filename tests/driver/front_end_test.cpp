// Analog front end on the booted unit: start-up readings, range selection, the front-end word's
// write sequence, input type names and their lists, and the refusals.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "driver/analog/front_end.h"
#include "driver/core/regs.h"
#include "iio/buffer.h"
#include "kernel/errno.h"
#include "sim/fpga.h"
#include "tests/support/booted_unit.h"
#include "tests/support/per_model.h"

namespace {

using tmtest::BootedUnit;

// Attribute names count the channel from 0 and the AIN label from 1, so ain(0, "InputRange") gives
// in_voltage0_AIN1_InputRange. Callers pass the zero-based number.
std::string ain(int c, const char* attr) {
    return "in_voltage" + std::to_string(c) + "_AIN" + std::to_string(c + 1) + "_" + attr;
}

// Joins the two registers into one 64-bit word, shifts channel c's field down to bit 0 and keeps
// its six bits: the type in bits 0-2, the PGA code in bits 3-5. At start-up a field is 0x24, code
// 4 above type 4. The result shows what the registers hold, which is not the same question as what
// the strobe latched; front_end_word() answers that one.
u32 field_of(sim::Fpga& fpga, int c) {
    u64 word = (u64(fpga.read(regs::kFpgaFrontEndHigh)) << 32) | fpga.read(regs::kFpgaFrontEndLow);
    return static_cast<u32>(word >> front_end::channel_field_shift(c)) & 0x3F;
}

// Every write the driver makes to the FPGA, in order.
struct WriteLog {
    // Taken by the observer in watch() and by the methods here, so a write can be appended while a
    // test reads the log.
    std::mutex m;
    std::vector<std::pair<u32, u32>> writes;
    // Filters by register but keeps the order of the writes, which the strobe sequence test
    // depends on. The result is a copy, so later writes do not change it once the lock is
    // released.
    std::vector<std::pair<u32, u32>> to(std::initializer_list<u32> regs) {
        std::lock_guard<std::mutex> guard(m);
        std::vector<std::pair<u32, u32>> out;
        for (auto& w : writes)
            for (u32 r : regs)
                if (w.first == r)
                    out.push_back(w);
        return out;
    }
    void clear() {
        std::lock_guard<std::mutex> guard(m);
        writes.clear();
    }
};

// The observer holds its own shared pointer, so the log stays alive for it even after the test's
// pointer is gone. Only writes made after this call are recorded, which keeps those of the boot
// out of an expected sequence.
std::shared_ptr<WriteLog> watch(sim::Fpga& fpga) {
    auto log = std::make_shared<WriteLog>();
    fpga.add_write_observer([log](u32 reg, u32 value) {
        std::lock_guard<std::mutex> guard(log->m);
        log->writes.emplace_back(reg, value);
    });
    return log;
}

// The parameter is the number of analog channels, 4 or 8; it selects the model and bounds the
// channel loop.
class FrontEndStartUp : public tmtest::PerModel {};

TEST_P(FrontEndStartUp, EveryAnalogChannelReadsTheStartUpFrontEnd) {
    BootedUnit u(tmtest::model(GetParam()));
    ASSERT_NE(u.dev(), nullptr);
    for (int c = 0; c < GetParam(); ++c) {
        SCOPED_TRACE(c);
        EXPECT_EQ(u.read_attr(ain(c, "InputType")), "Differential\n");
        // 10 is the limit put on requests, not the full span of the start-up gain: gain 0.25 is
        // gain index 1, whose range in the table is 14.89454545.
        EXPECT_EQ(u.read_attr(ain(c, "InputRange")), "10.00000000\n");
        EXPECT_EQ(u.read_attr(ain(c, "InputRangeAvailable")), "0~10.00000000\n");
        EXPECT_EQ(u.read_attr(ain(c, "InputGain")), "0.2500000\n");
        EXPECT_EQ(u.read_attr(ain(c, "ScaleMultiplier")), "1.953125000\n");
        EXPECT_EQ(u.read_attr(ain(c, "ScaleDivisor")), "1000000\n");
        EXPECT_EQ(u.read_attr(ain(c, "InputTypeAvailableValue")), "0,2,4,6\n");
    }
}

INSTANTIATE_TEST_SUITE_P(Models, FrontEndStartUp, ::testing::Values(4, 8), tmtest::model_name);

// Ranges are in units of 1e-8, so 372363636 stands for 3.72363636. Each index halves the range of
// the one before it. Index 0 would be twice 1489454545, or 2978909090, which is more than a signed
// 32-bit value holds, so it is limited to 2147483647.
TEST(FrontEndTables, RangesAreRoundedAndLimitedAndIndexZeroIsNotOffered) {
    const u32 expected[front_end::kGainCount] = {2147483647, 1489454545, 744727273, 372363636,
                                                 186181818,  93090909,   46545455,  23272727};
    for (unsigned i = 0; i < front_end::kGainCount; ++i) {
        EXPECT_EQ(gain_index_range(i), expected[i]) << i;
        EXPECT_EQ(gain_index_available(i), i != 0) << i;
        // Because the map undoes itself, one table serves both directions: gain index 1 gives the
        // start-up code 4, and code 4 gives index 1 again.
        EXPECT_EQ(PGA_MAP_TAB[PGA_MAP_TAB[i]], i) << "the map is its own inverse";
    }
}

struct RangeCase {
    const char* name;
    const char* text;
    // Index into the range table, not the PGA code found in the field; PGA_MAP_TAB turns one into
    // the other.
    unsigned gain_index;
    // Mostly the request itself with eight decimals, not the range of the chosen gain: "5" reads
    // 5.00000000 although index 2 spans 7.44727273. Both cases that end on index 1 read
    // 10.00000000.
    const char* reads;
    const char* gain;
    // Multiplier times gain is the same for each case before rounding: 0.9765625 x 0.5 and
    // 1.953125 x 0.25 are both 0.48828125. The text is rounded to nine decimals, so 0.48828125 / 4
    // = 0.1220703125 reads 0.122070313.
    const char* scale;
};

class InputRangeSelection : public ::testing::TestWithParam<RangeCase> {};

TEST_P(InputRangeSelection, SelectsTheSmallestRangeThatCoversTheRequest) {
    const RangeCase& rc = GetParam();
    BootedUnit u;
    // AIN6 has its whole field in the low register, with neighbours on both sides that a wrong
    // shift or mask would disturb.
    const int c = 5;
    const u32 before_type = field_of(u.fpga(), c) & front_end::kTypeMask;
    std::vector<u32> others;
    for (int o = 0; o < 8; ++o)
        others.push_back(field_of(u.fpga(), o));

    // A successful store returns the length of the whole text, line feed included: 4 for "7.5\n".
    ASSERT_EQ(u.write_attr(ain(c, "InputRange"), rc.text), static_cast<ssize_t>(strlen(rc.text)));
    const u32 field = field_of(u.fpga(), c);
    EXPECT_EQ(front_end::field_pga_code(field), PGA_MAP_TAB[rc.gain_index]);
    EXPECT_EQ(field & front_end::kTypeMask, before_type) << "the type bits stay";
    for (int o = 0; o < 8; ++o) {
        if (o != c) {
            EXPECT_EQ(field_of(u.fpga(), o), others[o]) << "channel " << o << " untouched";
        }
    }
    // The strobe must be back on after the write, even though this channel's bits are all in the
    // other register.
    EXPECT_EQ(u.fpga().read(regs::kFpgaFrontEndHigh) & front_end::kStrobe, front_end::kStrobe);

    EXPECT_EQ(u.read_attr(ain(c, "InputRange")), rc.reads);
    EXPECT_EQ(u.read_attr(ain(c, "InputGain")), rc.gain);
    EXPECT_EQ(u.read_attr(ain(c, "ScaleMultiplier")), rc.scale);
    // The applied field takes the full range of the chosen gain rather than the request: 744727273
    // after writing "5".
    EXPECT_EQ(u.state()->input_range_applied[c], gain_index_range(rc.gain_index));
}

// The cases sit around the table's steps. 7.5 is just over index 2's 7.44727273, so it needs index
// 1. 3.72363636 equals index 3's range and still fits it. 0.4654546 is 46545460, five units above
// index 6, so index 5 is taken. 25 is first limited to 10, and 0 takes the smallest range, index
// 7.
INSTANTIATE_TEST_SUITE_P(
    Cases, InputRangeSelection,
    ::testing::Values(
        RangeCase{"Five", "5", 2, "5.00000000\n", "0.5000000\n", "0.976562500\n"},
        RangeCase{"SevenAndAHalf", "7.5\n", 1, "10.00000000\n", "0.2500000\n", "1.953125000\n"},
        RangeCase{"Zero", "0", 7, "0.00000000\n", "16.0000000\n", "0.030517578\n"},
        RangeCase{"LimitedToTen", "25", 1, "10.00000000\n", "0.2500000\n", "1.953125000\n"},
        RangeCase{"ExactRange", "3.72363636", 3, "3.72363636\n", "1.0000000\n", "0.488281250\n"},
        RangeCase{"GainTwo", "1.8", 4, "1.80000000\n", "2.0000000\n", "0.244140625\n"},
        RangeCase{"GainEight", "0.4", 6, "0.40000000\n", "8.0000000\n", "0.061035156\n"},
        RangeCase{"JustAboveARange", "0.4654546", 5, "0.46545460\n", "4.0000000\n", "0.122070313\n"}),
    [](const ::testing::TestParamInfo<RangeCase>& info) { return std::string(info.param.name); });

// Changes the gain and then the type of each channel in turn and compares the whole word, so a bit
// that moves in another channel's field fails the test as well.
TEST(FrontEndWord, EachChannelOwnsItsSixBits) {
    BootedUnit u;
    // Lowest bit of each channel's field in the 64-bit word (0x10f0 above 0x10ec): AIN1 highest.
    const unsigned field_start[8] = {42, 36, 30, 24, 18, 12, 6, 0};
    auto word = [&u] {
        return (u64(u.fpga().read(regs::kFpgaFrontEndHigh)) << 32) | u.fpga().read(regs::kFpgaFrontEndLow);
    };
    for (int c = 0; c < 8; ++c) {
        SCOPED_TRACE(c);
        // Read again for each channel, because the changes made to earlier channels stay in the
        // word.
        const u64 before = word();
        // Range 0 is PGA code 7 in place of the start-up code 4; SingleEnded is type 5 in place of 4.
        ASSERT_GT(u.write_attr(ain(c, "InputRange"), "0"), 0);
        // Codes 4 and 7 differ by 3, and the code starts at bit 3 of the field, so the difference
        // is 3 << 3 = 0x18.
        EXPECT_EQ(before ^ word(), 0x18ull << field_start[c]);
        ASSERT_GT(u.write_attr(ain(c, "InputType"), "SingleEnded"), 0);
        // Still measured from before both writes: types 4 and 5 differ in bit 0, which adds 1 to
        // the 0x18 of the gain change.
        EXPECT_EQ(before ^ word(), 0x19ull << field_start[c]);
        EXPECT_EQ(u.fpga().read(regs::kFpgaFrontEndHigh) >> 16, 0xc000u) << "bits 16-31 of 0x10f0 stay";
    }
}

TEST(InputRange, RefusalsLeaveTheChannelAsItWas) {
    BootedUnit u;
    // Moves the channel off its start-up range first, so a refusal that reset it to the default
    // would show.
    ASSERT_GT(u.write_attr(ain(1, "InputRange"), "2"), 0);
    const u32 field = field_of(u.fpga(), 1);
    // The number needs a digit before the point, and text after it such as an exponent is refused
    // rather than ignored.
    for (const char* bad : {"-1", "", "abc", "1e3", ".5"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(u.write_attr(ain(1, "InputRange"), bad), -EINVAL);
        EXPECT_EQ(field_of(u.fpga(), 1), field);
        EXPECT_EQ(u.read_attr(ain(1, "InputRange")), "2.00000000\n");
    }
}

// The gain goes to the hardware first, then the trigger level is refreshed, and the two range
// fields change only after that succeeds. A failure in the middle therefore leaves the new gain
// beside the old fields, and reading has to cope with the mismatch.
TEST(InputRange, AFailedTriggerRefreshKeepsTheNewGainButNotTheRangeFields) {
    BootedUnit u;
    ASSERT_GT(u.write_attr(ain(4, "InputRange"), "3"), 0);
    const u32 requested = u.state()->input_range_requested[4];
    const u32 applied = u.state()->input_range_applied[4];
    // A trigger source code beyond AIN8 makes the level refresh after the gain change fail.
    u.fpga().write(regs::kFpgaTriggerSource, 14);
    // 0.5 is above index 6's 0.46545455, so index 5 is selected and written before the error comes
    // back.
    EXPECT_EQ(u.write_attr(ain(4, "InputRange"), "0.5"), -EIO);
    EXPECT_EQ(PGA_MAP_TAB[front_end::field_pga_code(field_of(u.fpga(), 4))], 5u) << "the gain is in hardware";
    EXPECT_EQ(u.state()->input_range_requested[4], requested);
    EXPECT_EQ(u.state()->input_range_applied[4], applied);
    // The stored request is still 3, which the new gain cannot cover, so the reading is the range
    // of index 5.
    EXPECT_EQ(u.read_attr(ain(4, "InputRange")), "0.93090909\n");
}

TEST(InputRange, IsRefusedWhileStreamingBeforeTheTextIsRead) {
    BootedUnit u;
    iio_dev* dev = u.dev();
    ASSERT_EQ(iio::buffer_set_scan_mask(dev, 0x1), 0);
    ASSERT_EQ(iio::buffer_set_length(dev, 1000), 0);
    ASSERT_EQ(iio::buffer_enable(dev), 0);
    EXPECT_EQ(u.write_attr(ain(0, "InputRange"), "5"), -EBUSY);
    // -EBUSY instead of -EINVAL shows that the streaming check comes before parsing.
    EXPECT_EQ(u.write_attr(ain(0, "InputRange"), "not a number"), -EBUSY);
    ASSERT_EQ(iio::buffer_disable(dev), 0);
    EXPECT_EQ(u.write_attr(ain(0, "InputRange"), "5"), 1);
}

TEST(InputType, AStraddlingFieldIsWrittenWithTheStrobeSetLast) {
    BootedUnit u;
    auto log = watch(u.fpga());
    const u64 before =
        (u64(u.fpga().read(regs::kFpgaFrontEndHigh)) << 32) | u.fpga().read(regs::kFpgaFrontEndLow);
    // Pins the complete start-up word, since the expected register values below contain the bits
    // of the other channels too.
    ASSERT_EQ(before, 0xc000924924924924ull);

    // AIN3's type bits are 30-32 of the word: two in 0x10ec, one in 0x10f0.
    ASSERT_EQ(u.write_attr(ain(2, "InputType"), "IEPE\n"), 5);
    // Type 4 (binary 100) becomes 1 (001): bit 32 clears, bit 30 sets. The first write carries the
    // new high half with bit 31 off, the second the low half, and the third repeats the high half
    // with bit 31 on. Setting it earlier would latch a word with only half of the new type.
    const std::vector<std::pair<u32, u32>> expected = {{regs::kFpgaFrontEndHigh, 0x40009248},
                                                       {regs::kFpgaFrontEndLow, 0x64924924},
                                                       {regs::kFpgaFrontEndHigh, 0xc0009248}};
    EXPECT_EQ(log->to({regs::kFpgaFrontEndLow, regs::kFpgaFrontEndHigh}), expected);
    const u64 after =
        (u64(u.fpga().read(regs::kFpgaFrontEndHigh)) << 32) | u.fpga().read(regs::kFpgaFrontEndLow);
    // The shift binds tighter than &, so this holds when masking the difference with bits 30-32
    // removes nothing. Here the difference is bits 30 and 32.
    EXPECT_EQ(before ^ after, 0x7ull << 30 & (before ^ after)) << "only bits 30-32 change";
    EXPECT_EQ(u.fpga().front_end_word(), after) << "the strobe latched the new word";
    EXPECT_EQ(u.read_attr(ain(2, "InputType")), "IEPE\n");
}

struct DivisorCase {
    const char* type;
    const char* divisor;
};

TEST(ScaleDivisor, FollowsTheInputType) {
    BootedUnit u;
    // A sense resistor of 250 gives a divisor of 250 x 1000000 for Current. IEPE uses the
    // sensitivity as stored, because it is already in millionths, and the voltage types use plain
    // 1000000.
    u.state()->rsense[3] = 250;
    u.state()->accel_sensitivity[3] = 10200000; // 10.2 mV per unit, in millionths
    for (const DivisorCase& dc :
         {DivisorCase{"Current", "250000000\n"}, DivisorCase{"IEPE", "10200000\n"},
          DivisorCase{"SingleEnded", "1000000\n"}, DivisorCase{"Differential", "1000000\n"}}) {
        SCOPED_TRACE(dc.type);
        ASSERT_GT(u.write_attr(ain(3, "InputType"), dc.type), 0);
        EXPECT_EQ(u.read_attr(ain(3, "InputType")), std::string(dc.type) + "\n");
        EXPECT_EQ(u.read_attr(ain(3, "ScaleDivisor")), dc.divisor);
    }
}

struct TypeNameCase {
    const char* name;
    const char* names;  // InputTypeAvailable, or null to keep the default
    const char* values; // InputTypeAvailableValue, or null to keep the default
    const char* written;
    const char* reads;
};

class InputTypeNames : public ::testing::TestWithParam<TypeNameCase> {};

TEST_P(InputTypeNames, SelectAndReadBack) {
    const TypeNameCase& tc = GetParam();
    BootedUnit u;
    const int c = 0;
    // Starts from a type that is not first in the list, so reading "Differential" afterwards
    // proves a fallback to the first type and not a write that did nothing.
    ASSERT_GT(u.write_attr(ain(c, "InputType"), "SingleEnded"), 0);
    // The lists go in before the type is written, because the name is looked up in them and its
    // position picks the value.
    if (tc.names) {
        ASSERT_EQ(u.write_attr(ain(c, "InputTypeAvailable"), tc.names),
                  static_cast<ssize_t>(strlen(tc.names)));
    }
    if (tc.values) {
        ASSERT_EQ(u.write_attr(ain(c, "InputTypeAvailableValue"), tc.values),
                  static_cast<ssize_t>(strlen(tc.values)));
    }
    // A name the lists do not give never makes the write fail.
    EXPECT_EQ(u.write_attr(ain(c, "InputType"), tc.written), static_cast<ssize_t>(strlen(tc.written)));
    EXPECT_EQ(u.read_attr(ain(c, "InputType")), tc.reads);
    // Type and gain share the field, so a type write must carry the start-up PGA code 4 over.
    EXPECT_EQ(front_end::field_pga_code(field_of(u.fpga(), c)), 4u) << "the gain stays";
}

// Blanks around a written name are trimmed, but list entries keep a trailing line feed, so
// "Current\n" in the list does not match "Current". PE is the fifth name while the default value
// list has four entries, so it has no value and selects the first type.
INSTANTIATE_TEST_SUITE_P(
    Cases, InputTypeNames,
    ::testing::Values(
        TypeNameCase{"Known", nullptr, nullptr, "  Current \n", "Current\n"},
        TypeNameCase{"UnknownSelectsTheFirst", nullptr, nullptr, "Thermocouple", "Differential\n"},
        TypeNameCase{"NameWithoutValue", "Differential,SingleEnded,IEPE,Current,PE", nullptr, "PE",
                     "Differential\n"},
        TypeNameCase{"TrailingLineFeedHidesTheLastName", "Differential,SingleEnded,IEPE,Current\n", nullptr,
                     "Current", "Differential\n"},
        TypeNameCase{"OwnLists", "Volt,Amp", "2,5", "Amp", "Amp\n"},
        // 9 is no input type index: the first type of the table, never a read past it.
        TypeNameCase{"ValueOutsideTheTable", "Differential,Odd", "0,9", "Odd", "Differential\n"}),
    [](const ::testing::TestParamInfo<TypeNameCase>& info) { return std::string(info.param.name); });

// A list fills at most its slot less the terminator. A store is handed up to a page: a list of a
// whole page is ignored (InputTypeAvailable, still a success) or refused (the value list); a
// longer write never reaches the handler.
TEST(InputTypeLists, OverLongListsAreIgnoredOrRefused) {
    struct Case {
        std::size_t len;
        ssize_t names;  // InputTypeAvailable's result
        ssize_t values; // InputTypeAvailableValue's result
        bool stored;
    };
    const Case cases[] = {
        {4095, 4095, 4095, true},
        {4096, 4096, -EINVAL, false},
        {4097, -EINVAL, -EINVAL, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.len);
        // A fresh unit per case, so a list stored by one length cannot pass for the default of the
        // next.
        BootedUnit u;
        // Copied before the writes, to compare with the state after a list was ignored or refused.
        const std::string names = u.state()->input_type_available[0];
        const std::string values = u.state()->input_type_available_value[0];
        // The text has no digits or commas, yet the value list accepts it at 4095 bytes: storing
        // checks the length, not the contents.
        const std::string list(c.len, 'x');
        EXPECT_EQ(u.write_attr(ain(0, "InputTypeAvailable"), list), c.names);
        EXPECT_EQ(u.write_attr(ain(0, "InputTypeAvailableValue"), list), c.values);
        const adc_state* st = u.state();
        EXPECT_EQ(std::string(st->input_type_available[0]), c.stored ? list : names);
        EXPECT_EQ(std::string(st->input_type_available_value[0]), c.stored ? list : values);
    }
}

TEST(ChannelOperations, RefuseChannelsAboveSevenAndTheUnofferedGain) {
    BootedUnit u;
    adc_state* st = u.state();
    // Channels run from 0 to 7, so 8 is the first number out of range.
    EXPECT_EQ(get_channel_pga(st, 8), -EINVAL);
    EXPECT_EQ(get_channel_type(st, 8), -EINVAL);
    EXPECT_EQ(set_channel_pga(st, 8, 0x24), -EINVAL);
    EXPECT_EQ(get_channel_gain_scale_range(st, 8, nullptr, nullptr, nullptr), -EINVAL);

    // PGA code 0 is gain index 0, which is never offered.
    ASSERT_EQ(set_channel_pga(st, 0, front_end::field_make(front_end::kTypeDifferential, 0)), 0);
    ssize_t error = 0;
    // These three are derived from the gain, so they fail together when the code maps to index 0.
    // InputType uses only the type bits and still reads.
    for (const char* attr : {"InputRange", "InputGain", "ScaleMultiplier"}) {
        EXPECT_FALSE(u.read_attr(ain(0, attr), &error)) << attr;
        EXPECT_EQ(error, -EIO) << attr;
    }
    EXPECT_EQ(u.read_attr(ain(0, "InputType")), "Differential\n");
}

} // namespace
