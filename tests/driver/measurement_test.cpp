// Measured values and sensor parameters on the booted unit: the latest values of every channel from
// the simulated inputs, the voltage text at the extremes of the count range, the refusals of Voltage,
// and the sensor and offline parameters with their start-up-only and streaming rules.
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <thread>
#include <vector>

#include "driver/analog/front_end.h"
#include "driver/analog/measurement.h"
#include "driver/core/regs.h"
#include "kernel/errno.h"
#include "kernel/log.h"
#include "kernel/mutex.h"
#include "sim/fpga.h"
#include "sim/signal.h"
#include "tests/support/booted_unit.h"
#include "tests/support/per_model.h"

namespace {

using tmtest::BootedUnit;

// The voltage number counts from 0 and the AIN label from 1, so ain(5, "Raw") gives
// "in_voltage5_AIN6_Raw".
std::string ain(int c, const char* attr) {
    return "in_voltage" + std::to_string(c) + "_AIN" + std::to_string(c + 1) + "_" + attr;
}

// MIN1, MIN2 and DIN1 follow the analog channels.
std::string min_file(int channels, int which) {
    // The index runs on after the analog channels while the label counts from 1: with 8 channels,
    // which = 1 gives "in_count9_MIN2_Raw".
    return "in_count" + std::to_string(channels + which) + "_MIN" + std::to_string(which + 1) + "_Raw";
}
// The two MIN channels sit between the analog inputs and DIN1, hence the + 2:
// "in_voltage10_DIN1_Raw" with 8 channels.
std::string din_file(int channels) {
    return "in_voltage" + std::to_string(channels + 2) + "_DIN1_Raw";
}

// A constant level makes the expected count independent of the moment at which a sample is taken.
sim::SignalParams dc(double volts) {
    sim::SignalParams p;
    p.kind = sim::SignalKind::Dc;
    p.offset = volts;
    return p;
}

// Sets the channel's field directly instead of through an attribute, so a test can choose a gain
// code that is never offered. The state lock is held around the call because the unit is live. A
// failed ASSERT here leaves only this helper; the calling test goes on.
void set_field(BootedUnit& u, int c, u32 field) {
    adc_state* st = u.state();
    mutex_guard guard(st->lock);
    ASSERT_EQ(set_channel_pga(st, c, field), 0);
}

class LatestValues : public tmtest::PerModel {};

// All inputs are set before the first read, so a channel that returned a neighbour's value would
// show a wrong level or sign.
TEST_P(LatestValues, EveryChannelReadsWhatItsInputsGiveNow) {
    const int channels = GetParam();
    BootedUnit u(tmtest::model(channels));
    // A distinct level on every analog input, alternating in sign, within the 14.89 V range.
    for (int c = 0; c < channels; ++c)
        u.unit().signals().set(c, dc((c % 2 ? -1.0 : 1.0) * (c + 1) * 0.5));
    for (int c = 0; c < channels; ++c) {
        SCOPED_TRACE(c);
        // Channel 3 is set to -2.0 V and must read -4 * 256000 = -1024000.
        const s32 counts = (c % 2 ? -1 : 1) * (c + 1) * 256000; // 0.5 V = 256000 counts at gain 0.25
        EXPECT_EQ(u.read_attr(ain(c, "Raw")), std::to_string(counts) + "\n");
        // Holds tenths of a volt: c = 2 gives 15, split into 1 and 5 and printed as "1.50000000".
        // The sign is printed separately from the magnitude, and the seven fixed zeros fill the
        // text up to eight decimals.
        const int half_volts = (c + 1) * 5;
        char text[32];
        snprintf(text, sizeof(text), "%s%d.%d0000000\n", c % 2 ? "-" : "", half_volts / 10, half_volts % 10);
        EXPECT_EQ(u.read_attr(ain(c, "Voltage")), text);
    }

    // MIN1 on Counter2, MIN2 on Encoder1.
    ASSERT_GT(u.write_attr("in_count" + std::to_string(channels) + "_MIN1_Source", "Counter2"), 0);
    ASSERT_GT(u.write_attr("in_count" + std::to_string(channels + 1) + "_MIN2_Source", "Encoder1"), 0);
    u.fpga().add_counter_events(2, 1234);
    // As a 32-bit unsigned value, position -5 is 4294967296 - 5 = 4294967291.
    u.fpga().set_encoder_position(1, -5);
    EXPECT_EQ(u.read_attr(min_file(channels, 0)), "1234\n");
    EXPECT_EQ(u.read_attr(min_file(channels, 1)), "4294967291\n") << "MIN values are unsigned";

    // Over the four patterns each of the four lines is seen both low and high. The attribute
    // prints the bits as one decimal number, so 0xA reads "10".
    for (u32 levels : {0x0u, 0x5u, 0xAu, 0xFu}) {
        u.fpga().set_din_inputs(levels);
        EXPECT_EQ(u.read_attr(din_file(channels)), std::to_string(levels) + "\n");
    }
}

// Drives the last channel past the range edge at two gains. The limit is the same count, 7626007,
// both times; only the voltage it means changes with the gain.
TEST_P(LatestValues, RangeClipsTheInputAndFollowsTheGain) {
    const int channels = GetParam();
    BootedUnit u(tmtest::model(channels));
    const int c = channels - 1;
    u.unit().signals().set(c, dc(20.0));
    EXPECT_EQ(u.read_attr(ain(c, "Raw")), "7626007\n") << "clipped at the 14.89 V range edge";
    // The text follows the clipped count, not the 20 V applied: 7626007 / 512000 = 14.89454492.
    EXPECT_EQ(u.read_attr(ain(c, "Voltage")), "14.89454492\n");

    u.unit().signals().set(c, dc(-0.1));
    // The smallest range has 64 times the counts per volt of the first one, 32768000 instead of
    // 512000, so -0.1 V becomes -3276800. The write returns 3, the length of "0.2".
    ASSERT_EQ(u.write_attr(ain(c, "InputRange"), "0.2"), 3);
    EXPECT_EQ(u.read_attr(ain(c, "Raw")), "-3276800\n");
    EXPECT_EQ(u.read_attr(ain(c, "Voltage")), "-0.10000000\n");
    u.unit().signals().set(c, dc(-1.0));
    EXPECT_EQ(u.read_attr(ain(c, "Raw")), "-7626007\n") << "clipped at the 0.23 V range edge";
}

INSTANTIATE_TEST_SUITE_P(Models, LatestValues, ::testing::Values(4, 8), tmtest::model_name);

// One count and the text it must give on one range. The range matters because it selects the scale
// by which the count is multiplied.
struct VoltageCase {
    const char* name;
    const char* range; // written to InputRange
    s32 raw;
    const char* volts;
};

class VoltageText : public ::testing::TestWithParam<VoltageCase> {};

// Puts the count straight into the latest-sample register, because simulated inputs are clipped at
// 7626007 counts and could never reach the ends of the 32-bit range.
TEST_P(VoltageText, IsTheRoundedProductOfCountAndScale) {
    const VoltageCase& vc = GetParam();
    BootedUnit u;
    const int c = 6;
    ASSERT_GT(u.write_attr(ain(c, "InputRange"), vc.range), 0);
    // The cast keeps the bit pattern, so -1 is stored as 0xFFFFFFFF and has to come back through
    // Raw as -1.
    u.fpga().poke(regs::kFpgaLatestSample(c), static_cast<u32>(vc.raw));
    EXPECT_EQ(u.read_attr(ain(c, "Raw")), std::to_string(vc.raw) + "\n");
    EXPECT_EQ(u.read_attr(ain(c, "Voltage")), vc.volts);
}

// On range "10" a volt is 512000 counts, so INT_MIN gives 2147483648 / 512000 = 4194.304, a
// magnitude that does not fit in an s32. On "0.2" the exact quotient would be 65.536; the expected
// 65.53599973 matches a scale rounded to 0.000000030517578 per count. One count there is about
// 0.00000003 V, the last printed decimal, and a negative one keeps its minus sign.
INSTANTIATE_TEST_SUITE_P(
    Cases, VoltageText,
    ::testing::Values(VoltageCase{"MinusOneVolt", "10", -512000, "-1.00000000\n"},
                      VoltageCase{"TenthOnTheSmallestRange", "0.2", 3276800, "0.10000000\n"},
                      VoltageCase{"Zero", "10", 0, "0.00000000\n"},
                      VoltageCase{"OneCountBelowZeroKeepsItsSign", "0.2", -1, "-0.00000003\n"},
                      VoltageCase{"OneCountAboveZero", "0.2", 1, "0.00000003\n"},
                      VoltageCase{"MostNegativeCountHasAMagnitude", "10", INT_MIN, "-4194.30400000\n"},
                      VoltageCase{"LargestCountDoesNotWrap", "10", INT_MAX, "4194.30399805\n"},
                      VoltageCase{"MostNegativeOnTheSmallestRange", "0.2", INT_MIN, "-65.53599973\n"}),
    [](const ::testing::TestParamInfo<VoltageCase>& info) { return std::string(info.param.name); });

// A refused Voltage must not affect Raw or the other channels. The two refusals have different
// codes: -EPERM for the input type and -EIO for the gain.
TEST(Voltage, RefusedForCurrentInputsAndUnavailableGainsWhileRawStillReads) {
    BootedUnit u;
    const int c = 2;
    u.fpga().poke(regs::kFpgaLatestSample(c), static_cast<u32>(-512000));
    // The neighbour gets a known 0 V, so its reading at the end can be checked exactly.
    u.unit().signals().set(c + 1, dc(0.0));

    ASSERT_GT(u.write_attr(ain(c, "InputType"), "Current"), 0);
    ssize_t error = 0;
    EXPECT_EQ(u.read_attr(ain(c, "Voltage"), &error), std::nullopt);
    EXPECT_EQ(error, -EPERM);
    EXPECT_EQ(u.read_attr(ain(c, "Raw")), "-512000\n");

    // PGA code 0 is the gain index that is never offered.
    set_field(u, c, front_end::field_make(front_end::kTypeDifferential, 0));
    EXPECT_EQ(u.read_attr(ain(c, "Voltage"), &error), std::nullopt);
    EXPECT_EQ(error, -EIO);
    EXPECT_EQ(u.read_attr(ain(c, "Raw")), "-512000\n");
    EXPECT_EQ(u.read_attr(ain(c + 1, "Voltage")), "0.00000000\n") << "other channels read on";
}

// Covers three states: after start-up a write reports its full length but is ignored, during
// start-up it is parsed and stored, and while streaming it is refused.
TEST(Rsense, AcceptsValuesOnlyWhileTheStartUpConfigurationIsApplied) {
    BootedUnit u(tmtest::probe_values_only({}));
    adc_state* st = u.state();
    const int c = 4;
    EXPECT_EQ(u.read_attr(ain(c, "Rsense")), "1\n");
    EXPECT_EQ(u.write_attr(ain(c, "Rsense"), "100"), 3);
    EXPECT_EQ(u.read_attr(ain(c, "Rsense")), "1\n") << "after start-up a write has no effect";
    EXPECT_EQ(u.write_attr(ain(c, "Rsense"), "0"), 1) << "nor is it checked";

    // Reopens the start-up window by hand; until the flag is cleared again, writes are parsed and
    // stored.
    st->init_in_progress = true;
    struct Case {
        const char* text;
        ssize_t result;
        const char* reads;
    };
    // The rows build on each other: a refused text must leave the value of the row before. A plus
    // sign and one trailing line feed are accepted and counted in the returned length. 4294967295
    // is the largest 32-bit value; one more gives -ERANGE, not -EINVAL. The last row puts 250
    // back, which the divisor check at the end relies on.
    for (const Case& rc :
         {Case{"250", 3, "250\n"}, Case{"+7\n", 3, "7\n"}, Case{"0", -EINVAL, "7\n"},
          Case{"-1", -EINVAL, "7\n"}, Case{"12ohm", -EINVAL, "7\n"}, Case{"4294967295", 10, "4294967295\n"},
          Case{"4294967296", -ERANGE, "4294967295\n"}, Case{"250", 3, "250\n"}}) {
        SCOPED_TRACE(rc.text);
        EXPECT_EQ(u.write_attr(ain(c, "Rsense"), rc.text), rc.result);
        EXPECT_EQ(u.read_attr(ain(c, "Rsense")), rc.reads);
    }
    EXPECT_EQ(u.read_attr(ain(c - 1, "Rsense")), "1\n") << "one value per channel";
    // The start-up flag is still set here, so -EBUSY shows that a running acquisition blocks the
    // write even in the window where values are otherwise accepted.
    st->acquisition_idle = false;
    EXPECT_EQ(u.write_attr(ain(c, "Rsense"), "300"), -EBUSY);
    st->acquisition_idle = true;
    st->init_in_progress = false;

    // The divisor of a current input is its sense resistance in millionths of an ohm.
    ASSERT_GT(u.write_attr(ain(c, "InputType"), "Current"), 0);
    EXPECT_EQ(u.read_attr(ain(c, "ScaleDivisor")), "250000000\n");
}

// One write and the text read after it. For a refused write, `reads` repeats the value still in
// force, so the rows of a table only hold in their given order.
struct MillionthsCase {
    const char* text;
    ssize_t result; // the write's; 0 for the written length
    const char* reads;
};

// `name` becomes part of the test's name, while `attribute` is the suffix given to ain().
struct ParameterCase {
    const char* name;
    const char* attribute;
    std::vector<MillionthsCase> writes;
};

class MillionthsParameter : public ::testing::TestWithParam<ParameterCase> {};

// Writes go to channel 7 and channel 0 is read at the end, so a value shared between channels
// would be noticed.
TEST_P(MillionthsParameter, ParsesSixDecimalsAndPrintsThemBack) {
    const ParameterCase& pc = GetParam();
    BootedUnit u(tmtest::probe_values_only({}));
    const int c = 7;
    // Zero is the value before the first write. The positive-only parameters refuse "0", so they
    // cannot be written back to it.
    EXPECT_EQ(u.read_attr(ain(c, pc.attribute)), "0.000000\n");
    for (const MillionthsCase& mc : pc.writes) {
        SCOPED_TRACE(mc.text);
        // An accepted write reports the whole text, line feed included: "0.05\n" gives 5.
        const ssize_t expected = mc.result ? mc.result : static_cast<ssize_t>(strlen(mc.text));
        EXPECT_EQ(u.write_attr(ain(c, pc.attribute), mc.text), expected);
        EXPECT_EQ(u.read_attr(ain(c, pc.attribute)), mc.reads);
    }
    EXPECT_EQ(u.read_attr(ain(0, pc.attribute)), "0.000000\n") << "one value per channel";

    u.state()->acquisition_idle = false;
    EXPECT_EQ(u.write_attr(ain(c, pc.attribute), "2"), -EBUSY);
}

// Digits after the sixth decimal are dropped before the check for zero, so "0.0000009" becomes 0
// millionths and is refused, while "0.000001" is the smallest value taken. The upper limit is the
// largest signed 64-bit number of millionths, 9223372036854775807; one more gives -ERANGE.
// Exponents are not understood.
const std::vector<MillionthsCase> kPositiveOnly = {
    {"0.1", 0, "0.100000\n"},
    {"0", -EINVAL, "0.100000\n"},
    {"-1", -EINVAL, "0.100000\n"},
    {"0.0000009", -EINVAL, "0.100000\n"},
    {"0.000001", 0, "0.000001\n"},
    {"5000", 0, "5000.000000\n"},
    {"0.05\n", 0, "0.050000\n"},
    {"1e3", -EINVAL, "0.050000\n"},
    {"9223372036854.775807", 0, "9223372036854.775807\n"},
    {"9223372036854.775808", -ERANGE, "9223372036854.775807\n"},
};

// Values between -1 and 0 need care, since their whole part is 0 and carries no sign: "-0.25" must
// not read back as 0.25. "-0" loses its sign. The negative end reaches one millionth further than
// the positive one, as in any signed 64-bit number.
const std::vector<MillionthsCase> kSigned = {
    {"-1.5", 0, "-1.500000\n"},
    {"-0.25", 0, "-0.250000\n"},
    {"-0.000001", 0, "-0.000001\n"},
    {"0.25", 0, "0.250000\n"},
    {"-0", 0, "0.000000\n"},
    {"-12.0000005", 0, "-12.000000\n"},
    {"-9223372036854.775808", 0, "-9223372036854.775808\n"},
    {"9223372036854.775807", 0, "9223372036854.775807\n"},
    {"", -EINVAL, "9223372036854.775807\n"},
    {"1,5", -EINVAL, "9223372036854.775807\n"},
};

INSTANTIATE_TEST_SUITE_P(
    Parameters, MillionthsParameter,
    ::testing::Values(ParameterCase{"AccelSensitivity", "AccelSensitivity", kPositiveOnly},
                      ParameterCase{"OfflineScale", "OfflineScale", kPositiveOnly},
                      ParameterCase{"OfflineMax", "OfflineMax", kSigned},
                      ParameterCase{"OfflineMin", "OfflineMin", kSigned}),
    [](const ::testing::TestParamInfo<ParameterCase>& info) { return std::string(info.param.name); });

// The divisor is the sensitivity in millionths: 0.05 * 1000000 = 50000.
TEST(AccelSensitivity, IsTheDivisorOfAnIepeInput) {
    BootedUnit u;
    ASSERT_GT(u.write_attr(ain(1, "AccelSensitivity"), "0.05"), 0);
    ASSERT_GT(u.write_attr(ain(1, "InputType"), "IEPE"), 0);
    EXPECT_EQ(u.read_attr(ain(1, "ScaleDivisor")), "50000\n");
}

// Calls the handlers directly with a channel number of the test's choosing. Analog channels are 0
// to 7 here, so 8 is the first number beyond them, and both reads and writes must refuse it.
TEST(SensorParameters, HandlersRefuseChannelsBeyondTheAnalogInputs) {
    BootedUnit u;
    iio_chan_spec chan{};
    chan.channel = 8; // MIN1's number on the 8-channel model
    char page[4096];
    for (auto read :
         {rsense_read, accel_sensitivity_read, offline_scale_read, offline_max_read, offline_min_read})
        EXPECT_EQ(read(u.dev(), 0, &chan, page), -EINVAL);
    for (auto write :
         {rsense_write, accel_sensitivity_write, offline_scale_write, offline_max_write, offline_min_write})
        EXPECT_EQ(write(u.dev(), 0, &chan, "1", 1), -EINVAL);
}

TEST(Impedance, AcceptsAListedTextTrimmedAndLogsARefusal) {
    BootedUnit u;
    const int c = 5;
    EXPECT_EQ(u.read_attr(ain(c, "Impedance")), "100M\n");
    // Blanks, tab and line feed around the text are ignored for the match but counted in the
    // result: 8 characters for a 4-character value.
    EXPECT_EQ(u.write_attr(ain(c, "Impedance"), " \t100M \n"), 8);
    EXPECT_EQ(u.read_attr(ain(c, "Impedance")), "100M\n");

    EXPECT_EQ(u.write_attr(ain(c, "Impedance"), "1M"), -EINVAL);
    // The message names the channel by its AIN label, then gives the value kept and the text
    // refused.
    EXPECT_EQ(u.log_level("AIN6 Impedance write fail   100M   1M "), kernel::LogLevel::Err);
    EXPECT_EQ(u.read_attr(ain(c, "Impedance")), "100M\n");
}

// The list is shared, but each channel keeps its own choice from it. Writes through several
// channels and reads through others show both.
TEST(ImpedanceAvailable, OneListForTheDeviceSetOnlyAtStartUp) {
    BootedUnit u;
    adc_state* st = u.state();
    EXPECT_EQ(u.write_attr(ain(0, "ImpedanceAvailable"), "100M,1M"), 7);
    EXPECT_EQ(u.read_attr(ain(3, "ImpedanceAvailable")), "100M\n") << "ignored after start-up";

    st->init_in_progress = true;
    // Longer than the 63 characters a channel's slot holds, to separate matching an item from
    // storing it.
    const std::string long_item(100, 'x');
    const std::string list = "100M, 1M," + long_item;
    EXPECT_EQ(u.write_attr(ain(0, "ImpedanceAvailable"), list), static_cast<ssize_t>(list.size()));
    // The longest text taken is 4095 characters, one less than a 4096-byte page.
    EXPECT_EQ(u.write_attr(ain(1, "ImpedanceAvailable"), std::string(4096, 'y')), -EINVAL);
    EXPECT_EQ(u.write_attr(ain(1, "ImpedanceAvailable"), std::string(4095, 'z')), 4095);
    EXPECT_EQ(u.read_attr(ain(2, "ImpedanceAvailable")), std::string(4095, 'z'))
        << "stored verbatim; the reply's line feed does not fit in the page";
    // Replaces the 4095-character text just stored, because the Impedance writes below need these
    // items in the list.
    ASSERT_EQ(u.write_attr(ain(1, "ImpedanceAvailable"), list), static_cast<ssize_t>(list.size()));
    st->init_in_progress = false;

    EXPECT_EQ(u.read_attr(ain(3, "ImpedanceAvailable")), list + "\n") << "whichever channel wrote it";
    EXPECT_EQ(u.write_attr(ain(3, "Impedance"), "1M"), 2) << "a blank after a comma is skipped";
    EXPECT_EQ(u.read_attr(ain(3, "Impedance")), "1M\n");
    // The full 100 characters are matched against the list and reported as written, although the
    // channel then keeps only the first 63.
    EXPECT_EQ(u.write_attr(ain(2, "Impedance"), long_item), static_cast<ssize_t>(long_item.size()));
    EXPECT_EQ(u.read_attr(ain(2, "Impedance")), std::string(63, 'x') + "\n")
        << "the slot keeps 63 characters";
    EXPECT_EQ(u.read_attr(ain(4, "Impedance")), "100M\n") << "other channels keep theirs";
}

// A write reports success with its full length, so only reading back shows that nothing changed.
// The blank before the line feed belongs to the fixed texts.
TEST(CurrentSettings, AreFixedTextsThatWritesLeaveAlone) {
    BootedUnit u;
    for (const char* attr : {"CurrentMax", "CurrentMaxAvailable", "CurrentMode"}) {
        SCOPED_TRACE(attr);
        const std::string fixed = std::string(attr) == "CurrentMode" ? "Disable \n" : "20mA \n";
        EXPECT_EQ(u.read_attr(ain(0, attr)), fixed);
        EXPECT_EQ(u.write_attr(ain(0, attr), "5mA"), 3);
        EXPECT_EQ(u.read_attr(ain(0, attr)), fixed);
    }
}

// Three threads read and write attributes while the main thread switches the range of channel 0.
// Its input stays at 1 V, so the right voltage text is the same in both ranges, and a count paired
// with the other range's scale would give a different one.
TEST(Measurement, ConcurrentReadersAndWritersSeeWholeValues) {
    BootedUnit u;
    u.unit().signals().set(0, dc(1.0));
    // Set before the threads start, so the first divisor read is already one of the two accepted
    // values, 2000000.
    ASSERT_GT(u.write_attr(ain(4, "AccelSensitivity"), "2"), 0);
    ASSERT_GT(u.write_attr(ain(4, "InputType"), "IEPE"), 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) {
        // `t` is captured by value because the loop goes on changing it; `u` can be a reference
        // because the threads are joined before it goes out of scope.
        threads.emplace_back([&u, t] {
            for (int i = 0; i < 200; ++i) {
                // The scale and the count are taken in one lock section, so a gain change
                // between them cannot show.
                EXPECT_EQ(u.read_attr(ain(0, "Voltage")), "1.00000000\n");
                u.write_attr(ain(t, "OfflineMax"), i % 2 ? "-0.5" : "0.5");
                const std::string max = *u.read_attr(ain(t, "OfflineMax"));
                EXPECT_TRUE(max == "-0.500000\n" || max == "0.500000\n") << max;
                u.write_attr(ain(0, "Impedance"), "100M");
                EXPECT_EQ(u.read_attr(ain(0, "Impedance")), "100M\n");
                // All three threads write this one channel, so a reader may find another thread's
                // value. Either complete value is right, and anything else would be a mixed one.
                u.write_attr(ain(4, "AccelSensitivity"), i % 2 ? "0.5" : "2");
                const std::string divisor = *u.read_attr(ain(4, "ScaleDivisor"));
                EXPECT_TRUE(divisor == "500000\n" || divisor == "2000000\n") << divisor;
            }
        });
    }
    for (int i = 0; i < 100; ++i)
        ASSERT_GT(u.write_attr(ain(0, "InputRange"), i % 2 ? "5" : "10"), 0);
    for (std::thread& th : threads)
        th.join();
}

} // namespace
