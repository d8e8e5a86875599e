// Gain and offset calibration on the booted unit: the words in the simulated chips for factors and
// offsets at the edges of their ranges, the read-back texts, the refusals, the offset's dependence
// on the range, the corrected latest values, and what a DeviceMode re-initialisation keeps.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "driver/analog/front_end.h"
#include "driver/core/regs.h"
#include "kernel/errno.h"
#include "kernel/mutex.h"
#include "sim/adc_chip.h"
#include "sim/signal.h"
#include "tests/support/booted_unit.h"
#include "tests/support/per_model.h"

namespace {

using tmtest::BootedUnit;

// Writes calibration texts through the unit's attribute files and checks three views of the
// outcome: the return value, the three bytes in the simulated chip and the text read back. Small
// helpers turn a channel number into a file name, a chip and register addresses, and a table
// runner applies rows of writes in order to one unit, so state carries over from row to row. Later
// tests put words, transfer errors or a streaming flag straight into the simulation or the driver
// state and check what the files then report. Raw readings tie the stored words to corrected
// values.
std::string ain(int c, const char* attr) {
    return "in_voltage" + std::to_string(c) + "_AIN" + std::to_string(c + 1) + "_" + attr;
}

// A channel of one model: the chip that carries it and its three gain and offset registers.
struct Where {
    int channels;
    int channel;
    // Four channels share a chip, so channel 5 is on chip 1 with the local index 5 % 4 = 1.
    int chip() const { return channel / 4; }
    // Each channel's registers start 6 after those of the channel before it. Channel 5 has its
    // gain word from 0x27 + 6 = 0x2D and its offset word from 0x2A + 6 = 0x30, three registers
    // each.
    u8 gain_reg() const { return static_cast<u8>(0x27 + 6 * (channel % 4)); }
    u8 offset_reg() const { return static_cast<u8>(0x2A + 6 * (channel % 4)); }
};

// gtest needs a distinct name of letters, digits or underscores for each instance. Where{8, 5}
// becomes 8chAIN6, counted from one as in the file names.
std::string where_name(const ::testing::TestParamInfo<Where>& info) {
    return std::to_string(info.param.channels) + "chAIN" + std::to_string(info.param.channel + 1);
}

// The set takes both models, both chips of the larger one, and the first and last channel of a
// chip, where a wrong chip or register step would show.
const auto kChannels = ::testing::Values(Where{4, 0}, Where{4, 3}, Where{8, 2}, Where{8, 5}, Where{8, 7});

using Bytes = std::array<u8, 3>;

// The lowest address holds the low byte, so the result {0xff, 0xff, 0x17} stands for the word
// 0x17ffff.
Bytes peek3(BootedUnit& u, int chip, u8 first) {
    sim::AdcChip& adc = u.adc(chip);
    return {adc.peek(first), adc.peek(first + 1), adc.peek(first + 2)};
}

// One row of a write table. The rows share one unit, so after a refused write the bytes and the
// read-back text repeat those of the last accepted row.
struct CalCase {
    const char* text;
    ssize_t result; // 0 for the written length
    Bytes bytes;    // the word after the write
    const char* reads;
};

// Writes each case in turn and checks the result, the chip's word and the text read back.
template <std::size_t N>
void run_cases(BootedUnit& u, const std::string& file, int chip, u8 first, const CalCase (&cases)[N]) {
    for (const CalCase& cc : cases) {
        SCOPED_TRACE(cc.text);
        // An accepted write returns the whole text length with a trailing newline included, so
        // -0.5 and its newline give 5.
        const ssize_t expected = cc.result ? cc.result : static_cast<ssize_t>(strlen(cc.text));
        EXPECT_EQ(u.write_attr(file, cc.text), expected);
        // The chip is checked apart from the text, because a mistake made alike in encoding and
        // decoding would cancel out in the read-back.
        EXPECT_EQ(peek3(u, chip, first), cc.bytes);
        EXPECT_EQ(u.read_attr(file), cc.reads);
    }
}

class GainCalibration : public ::testing::TestWithParam<Where> {};

TEST_P(GainCalibration, WritesTheTwentyBitWordAndReadsTheFactorBack) {
    const Where w = GetParam();
    BootedUnit u(tmtest::model(w.channels));
    const std::string file = ain(w.channel, "GainCalibration");
    EXPECT_EQ(u.read_attr(file), "1.000000000\n");
    // Only bit 20 is set at power-on. The 20 bits below it are zero, which reads as a factor of
    // exactly 1.
    EXPECT_EQ(peek3(u, w.chip(), w.gain_reg()), (Bytes{0x00, 0x00, 0x10})) << "power-on word";

    // The stored number is (factor - 1) x 2^20 in two's complement, with bit 20 set as enable and
    // bits 21 to 23 copying the sign. 0.5 gives -524288, which is 0x80000 in 20 bits and 0xf80000
    // as the word. Half a step is about 0.00000047684, so 1.000000476 rounds to no step and
    // 1.000000477 to one.
    const CalCase cases[] = {
        {"1", 0, {0x00, 0x00, 0x10}, "1.000000000\n"},
        {"1.5", 0, {0xff, 0xff, 0x17}, "1.499999046\n"},
        {"0.5", 0, {0x00, 0x00, 0xf8}, "0.500000000\n"},
        {"1.000000476", 0, {0x00, 0x00, 0x10}, "1.000000000\n"},
        {"1.000000477", 0, {0x01, 0x00, 0x10}, "1.000000953\n"},
        {"0.9999995", 0, {0xff, 0xff, 0xff}, "0.999999047\n"},
        {"1.6", -EINVAL, {0xff, 0xff, 0xff}, "0.999999047\n"},
        {"0.4", -EINVAL, {0xff, 0xff, 0xff}, "0.999999047\n"},
        // The edges of the accepted range; 2^19 steps up is stored as 2^19 - 1.
        {"1.500000476624165", 0, {0xff, 0xff, 0x17}, "1.499999046\n"},
        {"1.500000476624166", -EINVAL, {0xff, 0xff, 0x17}, "1.499999046\n"},
        {"0.499999523375835\n", 0, {0x00, 0x00, 0xf8}, "0.500000000\n"},
        {"0.499999523375834", -EINVAL, {0x00, 0x00, 0xf8}, "0.500000000\n"},
        // The extremes of the parsed range: far outside, whatever the sign.
        {"-9223.372036854775808", -EINVAL, {0x00, 0x00, 0xf8}, "0.500000000\n"},
        {"9223.372036854775807", -EINVAL, {0x00, 0x00, 0xf8}, "0.500000000\n"},
        {"-1", -EINVAL, {0x00, 0x00, 0xf8}, "0.500000000\n"},
        {"9223.372036854775808", -ERANGE, {0x00, 0x00, 0xf8}, "0.500000000\n"},
        {"1,5", -EINVAL, {0x00, 0x00, 0xf8}, "0.500000000\n"},
        {"", -EINVAL, {0x00, 0x00, 0xf8}, "0.500000000\n"},
        {"1.25", 0, {0x00, 0x00, 0x14}, "1.250000000\n"},
    };
    run_cases(u, file, w.chip(), w.gain_reg(), cases);
    // XOR with 1 picks the other channel of a pair, which is on the same chip, so a write that ran
    // into the next register group would show here.
    EXPECT_EQ(u.read_attr(ain(w.channel ^ 1, "GainCalibration")), "1.000000000\n")
        << "a neighbour keeps its own";
    // The published limits are nominal; the table above has writes accepted up to
    // 1.500000476624165.
    EXPECT_EQ(u.read_attr(ain(w.channel, "GainCalibrationAvailable")), "0.5~1.5\n");
}

INSTANTIATE_TEST_SUITE_P(Channels, GainCalibration, kChannels, where_name);

// The words are poked into the chip because the accepted writes above leave bit 20 set and so
// cannot produce 0x07ffff. In 0xe80000 bit 20 is clear, yet the low 20 bits are still 0x80000, or
// -524288, and read as 0.5.
TEST(GainCalibrationRead, UsesOnlyTheTwentyBitsOfTheWord) {
    BootedUnit u;
    struct Case {
        Bytes bytes;
        const char* reads;
    };
    // The enable bit and the sign copies above bit 19 do not take part.
    for (const Case& c :
         {Case{{0xff, 0xff, 0x07}, "1.499999046\n"}, Case{{0x00, 0x00, 0xe8}, "0.500000000\n"},
          Case{{0x00, 0x00, 0x00}, "1.000000000\n"}, Case{{0xff, 0xff, 0x0f}, "0.999999047\n"}}) {
        // 0x2D is the low gain register of channel 5, the second channel on chip 1.
        for (int i = 0; i < 3; ++i)
            u.adc(1).poke(0x2D + i, c.bytes[i]);
        EXPECT_EQ(u.read_attr(ain(5, "GainCalibration")), c.reads);
    }
}

class OffsetCalibration : public ::testing::TestWithParam<Where> {};

// The low 23 bits hold minus the offset in two's complement, in units of two counts or 3.90625 uV
// on this range, and bit 23 is set in each expected word. 0.01 V is 5120 counts or 2560 units, and
// -2560 gives the bytes 00 f6 ff. For -0.01 V the number is +2560, or 0x0a00, which with bit 23
// becomes 0x800a00.
TEST_P(OffsetCalibration, CountsTwoCodesPerUnitAndHoldsTheNegatedOffset) {
    const Where w = GetParam();
    BootedUnit u(tmtest::model(w.channels));
    const std::string file = ain(w.channel, "OffsetCalibration");
    EXPECT_EQ(u.read_attr(file), "0.00000000\n");

    // On the 14.89454545 V range, 1.953125 uV per count.
    const CalCase cases[] = {
        {"0.01", 0, {0x00, 0xf6, 0xff}, "0.01000000\n"},
        {"-0.01", 0, {0x00, 0x0a, 0x80}, "-0.01000000\n"},
        {"0", 0, {0x00, 0x00, 0x80}, "0.00000000\n"},
        {"-0.000002", 0, {0x00, 0x00, 0x80}, "0.00000000\n"}, // one count rounds to no unit of O
        {"-0.000004", 0, {0x01, 0x00, 0x80}, "-0.00000391\n"},
        {"14.89454545", 0, {0x75, 0xd1, 0xc5}, "14.89454297\n"}, // the whole range
        {"-14.89454545", 0, {0x8b, 0x2e, 0xba}, "-14.89454297\n"},
        {"14.89454546", -EINVAL, {0x8b, 0x2e, 0xba}, "-14.89454297\n"},
        {"-9223.372036854775808", -EINVAL, {0x8b, 0x2e, 0xba}, "-14.89454297\n"},
        {"9223.372036854775807", -EINVAL, {0x8b, 0x2e, 0xba}, "-14.89454297\n"},
        {"-0.5\n", 0, {0x00, 0xf4, 0x81}, "-0.50000000\n"},
        {"0.5V", -EINVAL, {0x00, 0xf4, 0x81}, "-0.50000000\n"},
        {"", -EINVAL, {0x00, 0xf4, 0x81}, "-0.50000000\n"},
    };
    // The whole-range rows lose a part of a unit: 14.89454545 V is 7626007 counts, which halve to
    // 3813003 units, and these read back as 14.89454297 V.
    run_cases(u, file, w.chip(), w.offset_reg(), cases);
    EXPECT_EQ(u.read_attr(ain(w.channel ^ 1, "OffsetCalibration")), "0.00000000\n");
    // This text is nominal as well: the writes above are accepted up to 14.89454545 V.
    EXPECT_EQ(u.read_attr(ain(w.channel, "OffsetCalibrationAvailable")), "-10.00000000~10.00000000\n");
}

INSTANTIATE_TEST_SUITE_P(Channels, OffsetCalibration, kChannels, where_name);

TEST(OffsetCalibrationRange, TheWordCountsCodesSoItReadsAtThePresentScale) {
    BootedUnit u;
    const int c = 1;
    ASSERT_EQ(u.write_attr(ain(c, "OffsetCalibration"), "0.01"), 4);
    ASSERT_EQ(u.write_attr(ain(c, "InputRange"), "5"), 1); // 7.44727273 V
    // Halving the range halves the worth of a unit. The stored 2560 units now count 1.953125 uV
    // each, which makes 0.005 V.
    EXPECT_EQ(u.read_attr(ain(c, "OffsetCalibration")), "0.00500000\n");
    // 0x30 is the low offset register of channel 1, 0x2A + 6, and the bytes are still those
    // written for 0.01 V on the wider range.
    EXPECT_EQ(peek3(u, 0, 0x30), (Bytes{0x00, 0xf6, 0xff})) << "the range change does not rewrite it";

    ASSERT_EQ(u.write_attr(ain(c, "InputRange"), "3"), 1); // 3.72363636 V
    // The limit follows the present range, so 5 V is refused once the range is 3.72363636 V. The
    // exact limit is accepted, and one more in the eighth decimal is refused.
    EXPECT_EQ(u.write_attr(ain(c, "OffsetCalibration"), "5"), -EINVAL) << "beyond the channel's range";
    EXPECT_EQ(u.write_attr(ain(c, "OffsetCalibration"), "3.72363636"), 10);
    EXPECT_EQ(u.write_attr(ain(c, "OffsetCalibration"), "3.72363637"), -EINVAL);
}

TEST(Calibration, UnavailableGainAndStreamingAreRefused) {
    BootedUnit u;
    adc_state* st = u.state();
    const int c = 6;
    {
        // The driver state is changed directly, under its lock, and the block releases the guard
        // before the attribute calls.
        mutex_guard guard(st->lock);
        // With this setting the channel has no usable scale, so an offset in volts cannot be
        // converted in either direction and both the read and the write give -EIO.
        ASSERT_EQ(set_channel_pga(st, c, front_end::field_make(front_end::kTypeDifferential, 0)), 0);
    }
    ssize_t error = 0;
    EXPECT_EQ(u.read_attr(ain(c, "OffsetCalibration"), &error), std::nullopt);
    EXPECT_EQ(error, -EIO);
    EXPECT_EQ(u.write_attr(ain(c, "OffsetCalibration"), "0.01"), -EIO);
    EXPECT_EQ(u.read_attr(ain(c, "GainCalibration")), "1.000000000\n") << "the gain word needs no scale";

    // Clearing the flag makes the handlers see a running stream without starting one.
    st->acquisition_idle = false;
    // Channel 6 is the third on chip 1, so its gain registers start at 0x27 + 12 = 0x33. The bytes
    // are kept to show that the refused write changed nothing there.
    const Bytes gain = peek3(u, 1, 0x27 + 6 * 2);
    EXPECT_EQ(u.write_attr(ain(2 + 4, "GainCalibration"), "1.5"), -EBUSY);
    // Channel 0 still has a usable range, so this refusal comes from the stream and not from a
    // missing scale.
    EXPECT_EQ(u.write_attr(ain(0, "OffsetCalibration"), "0.01"), -EBUSY);
    EXPECT_EQ(u.write_attr(ain(0, "GainCalibration"), ""), -EBUSY) << "before the text is looked at";
    EXPECT_EQ(peek3(u, 1, 0x27 + 6 * 2), gain);
    EXPECT_EQ(u.read_attr(ain(0, "GainCalibration")), "1.000000000\n") << "reads go on while streaming";
    // The flag goes back before the unit is destroyed at the end of the scope, so teardown finds
    // it idle.
    st->acquisition_idle = true;
}

TEST(Calibration, FailedFramesReturnTheirError) {
    BootedUnit u;
    // Channel 4 is the first on chip 1 and channel 3 the last on chip 0, so the error must reach
    // the one and not the other.
    u.adc(1).set_transfer_error(-ETIMEDOUT);
    ssize_t error = 0;
    EXPECT_EQ(u.read_attr(ain(4, "GainCalibration"), &error), std::nullopt);
    EXPECT_EQ(error, -ETIMEDOUT);
    EXPECT_EQ(u.read_attr(ain(4, "OffsetCalibration"), &error), std::nullopt);
    EXPECT_EQ(error, -ETIMEDOUT);
    EXPECT_EQ(u.write_attr(ain(4, "GainCalibration"), "1.5"), -ETIMEDOUT);
    EXPECT_EQ(u.write_attr(ain(4, "OffsetCalibration"), "0.01"), -ETIMEDOUT);
    EXPECT_EQ(u.read_attr(ain(3, "GainCalibration")), "1.000000000\n") << "the first chip answers";
    u.adc(1).set_transfer_error(0);

    // Only the low register's frame fails: the other two are still written, and the error of the
    // first failure is the result.
    u.adc(0).set_transfer_error(-EIO, 1);
    EXPECT_EQ(u.write_attr(ain(0, "GainCalibration"), "1.5"), -EIO);
    // The old word was 00 00 10 and 1.5 encodes as ff ff 17, so the chip is left with 0x17ff00, a
    // mix of both.
    EXPECT_EQ(peek3(u, 0, 0x27), (Bytes{0x00, 0xff, 0x17}));
}

TEST(Calibration, CorrectsTheLatestValuesAsTheConverterDoes) {
    BootedUnit u;
    const int c = 5;
    sim::SignalParams one_volt;
    one_volt.offset = 1.0;
    u.unit().signals().set(c, one_volt);
    EXPECT_EQ(u.read_attr(ain(c, "Raw")), "512000\n");
    ASSERT_EQ(u.write_attr(ain(c, "GainCalibration"), "1.5"), 3);
    EXPECT_EQ(u.read_attr(ain(c, "Raw")), "768000\n") << "512000 x (1 + 524287 / 2^20), rounded";
    EXPECT_EQ(u.read_attr(ain(c, "Voltage")), "1.50000000\n");
    ASSERT_EQ(u.write_attr(ain(c, "OffsetCalibration"), "0.01"), 4);
    EXPECT_EQ(u.read_attr(ain(c, "Raw")), "762880\n") << "the offset of 0.01 V is taken off";
    ASSERT_EQ(u.write_attr(ain(c, "GainCalibration"), "0.5"), 3);
    // 256000 - 5120: the offset takes off the same 5120 counts whatever the gain.
    EXPECT_EQ(u.read_attr(ain(c, "Raw")), "250880\n");
}

class Reinitialisation : public tmtest::PerModel {};

TEST_P(Reinitialisation, KeepsEveryChannelsCalibrationAndFilter) {
    const int channels = GetParam();
    BootedUnit u(tmtest::model(channels));
    adc_state* st = u.state();
    // The last channel and channel 0 get different settings, so a restore that mixed up channels
    // would be noticed.
    const int last = channels - 1;
    sim::SignalParams one_volt;
    one_volt.offset = 1.0;
    u.unit().signals().set(last, one_volt);
    ASSERT_GT(u.write_attr("SamplingFrequency", "2000"), 0);
    ASSERT_GT(u.write_attr(ain(last, "GainCalibration"), "1.25"), 0);
    ASSERT_GT(u.write_attr(ain(last, "OffsetCalibration"), "-0.5"), 0);
    ASSERT_GT(u.write_attr(ain(0, "GainCalibration"), "0.75"), 0);
    ASSERT_GT(u.write_attr(ain(last, "FilterType"), "Wideband"), 0);
    ASSERT_GT(u.write_attr(ain(last, "WidebandBandwidthScale"), "0.10825"), 0);
    ASSERT_GT(u.write_attr(ain(0, "SincOrder"), "6"), 0);
    ASSERT_GT(u.write_attr(ain(0, "FilterType"), "Sinc"), 0);

    // There are seven files per channel and one Raw file at the end. Hence size - 8 is the last
    // channel's GainCalibration, size - 2 its Bandwidth and size - 1 its Raw.
    std::vector<std::string> files;
    for (int c = 0; c < channels; ++c)
        for (const char* attr : {"GainCalibration", "OffsetCalibration", "FilterType", "SincOrder",
                                 "Sinc3With50Hz60HzRejection", "WidebandBandwidthScale", "Bandwidth"})
            files.push_back(ain(c, attr));
    files.push_back(ain(last, "Raw"));
    std::vector<std::string> before;
    for (const std::string& f : files)
        before.push_back(u.read_attr(f).value_or("error"));
    // These fixed values show that the settings took effect; the comparison further down would on
    // its own also accept two equal failed reads. For Raw, 512000 x 1.25 + 256000 = 896000.
    EXPECT_EQ(before[files.size() - 8], "1.250000000\n");
    EXPECT_EQ(before[files.size() - 2], "216.500\n") << "2 kHz x 0.10825";
    EXPECT_EQ(before[files.size() - 1], "896000\n") << "1 V x 1.25, and an offset of -0.5 V taken off";

    ASSERT_EQ(u.write_attr("DeviceMode", "Master"), 6);
    // The saved file names fit only the same number of channels, so the test stops here if it
    // changed.
    ASSERT_EQ(st->channels_count, channels);
    for (std::size_t i = 0; i < files.size(); ++i)
        EXPECT_EQ(u.read_attr(files[i]).value_or("error"), before[i]) << files[i];
}

INSTANTIATE_TEST_SUITE_P(Models, Reinitialisation, ::testing::Values(4, 8), tmtest::model_name);

} // namespace
