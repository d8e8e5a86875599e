// Digital filter on the booted unit: the filter fields of register 0x1E and the bandwidth bits of
// 0x1F in the simulated chips, the remembered sinc settings and how a fast sampling rate brings them
// back, the bandwidth texts from the measured output rate, and the refusals.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "driver/analog/filter.h"
#include "kernel/errno.h"
#include "sim/adc_chip.h"
#include "tests/support/booted_unit.h"
#include "tests/support/per_model.h"

namespace {

using tmtest::BootedUnit;

// The voltage index counts from 0 and the AIN label from 1, so ain(2, "SincOrder") gives
// "in_voltage2_AIN3_SincOrder".
std::string ain(int c, const char* attr) {
    return "in_voltage" + std::to_string(c) + "_AIN" + std::to_string(c + 1) + "_" + attr;
}

// Each simulated chip serves four channels: channel 5 is on chip 5 / 4 = 1. The register is read
// from the simulated chip itself, so the tests compare the driver's answer with what the hardware
// holds.
u8 filter_reg(BootedUnit& u, int c) {
    return u.adc(c / 4).peek(0x1E);
}
// Two bits per channel, the lowest channel in the lowest bits: channel 6 is k = 2 on its chip,
// bits 4 and 5. The tests below pin the values: 0 is wideband, 1 sinc of order 6, 2 sinc of order
// 3, 3 sinc of order 3 with rejection.
u32 field(BootedUnit& u, int c) {
    return (filter_reg(u, c) >> (2 * (c % 4))) & 3;
}

// `channels` picks the model to boot; `channel` counts from 0 and must stay below it.
struct Where {
    int channels;
    int channel;
};

class FilterType : public ::testing::TestWithParam<Where> {};

TEST_P(FilterType, ReplacesOnlyTheChannelsTwoBits) {
    const Where w = GetParam();
    BootedUnit u(tmtest::probe_values_only(tmtest::model(w.channels)));
    const int c = w.channel;
    const unsigned shift = 2 * (c % 4);
    EXPECT_EQ(u.read_attr(ain(c, "FilterType")), "Wideband\n");
    EXPECT_EQ(u.read_attr(ain(c, "FilterTypeAvailable")), "Wideband,Sinc\n");

    // The neighbours' fields are whatever the chip holds.
    u.adc(c / 4).poke(0x1E, static_cast<u8>(0xFF & ~(3u << shift)));
    // A successful write returns the length of the text it took. With channel 5 the shift is 2:
    // the poke left 0xF3, and field 2 (binary 10) makes it 0xFB, so a write that touched a
    // neighbour's ones would show.
    ASSERT_EQ(u.write_attr(ain(c, "FilterType"), "Sinc"), 4);
    EXPECT_EQ(filter_reg(u, c), 0xFF & ~(1u << shift)) << "sinc of order 3: field 2";
    EXPECT_EQ(u.read_attr(ain(c, "FilterType")), "Sinc\n");
    // The state holds the position in the "Wideband,Sinc" list, not the value of the chip's field:
    // 1 here, while the field is 2.
    EXPECT_EQ(u.state()->channel_filter_type[c], 1u);

    // The trailing newline is accepted and counted: eight letters and the line break make 9.
    ASSERT_EQ(u.write_attr(ain(c, "FilterType"), "Wideband\n"), 9);
    EXPECT_EQ(filter_reg(u, c), 0xFF & ~(3u << shift));
    EXPECT_EQ(u.read_attr(ain(c, "FilterType")), "Wideband\n");
    EXPECT_EQ(u.state()->channel_filter_type[c], 0u);
    // Names must match in case too.
    EXPECT_EQ(u.write_attr(ain(c, "FilterType"), "sinc"), -EINVAL);
}

// The channels cover the lowest and highest fields of a chip (shifts 0 and 6), a middle one, and
// two on the second chip, where an index not reduced modulo 4 would shift out of the byte.
INSTANTIATE_TEST_SUITE_P(Channels, FilterType,
                         ::testing::Values(Where{4, 0}, Where{4, 3}, Where{8, 1}, Where{8, 5}, Where{8, 7}),
                         [](const ::testing::TestParamInfo<Where>& info) {
                             // The suffix has to be unique and made of letters, digits or
                             // underscores, as GoogleTest demands: Where{8, 5} becomes "8chAIN6".
                             return std::to_string(info.param.channels) + "chAIN" +
                                    std::to_string(info.param.channel + 1);
                         });

TEST(SincSettings, AreRememberedWhileWidebandRunsAndAppliedWithSinc) {
    BootedUnit u(tmtest::probe_values_only({}));
    const int c = 2;
    ASSERT_EQ(u.write_attr(ain(c, "SincOrder"), "6"), 1);
    EXPECT_EQ(filter_reg(u, c), 0) << "wideband runs: the register stays";
    EXPECT_EQ(u.read_attr(ain(c, "SincOrder")), "6\n");
    // Starting the sinc is what carries the remembered order 6 into the chip, as field 1.
    ASSERT_EQ(u.write_attr(ain(c, "FilterType"), "Sinc"), 4);
    EXPECT_EQ(field(u, c), 1u);

    // Order 3 with rejection.
    ASSERT_EQ(u.write_attr(ain(c, "FilterType"), "Wideband"), 8);
    ASSERT_EQ(u.write_attr(ain(c, "SincOrder"), "3"), 1);
    // Both settings are made under wideband, so the field must still be 0 afterwards; the next
    // FilterType write has to combine them into 3.
    ASSERT_EQ(u.write_attr(ain(c, "Sinc3With50Hz60HzRejection"), "Enable"), 6);
    EXPECT_EQ(field(u, c), 0u);
    ASSERT_EQ(u.write_attr(ain(c, "FilterType"), "Sinc"), 4);
    EXPECT_EQ(field(u, c), 3u);
    // With a sinc running, a change of order reaches the chip at once, without another FilterType
    // write.
    ASSERT_EQ(u.write_attr(ain(c, "SincOrder"), "6"), 1);
    EXPECT_EQ(field(u, c), 1u);
    EXPECT_EQ(u.read_attr(ain(c, "Sinc3With50Hz60HzRejection")), "Enable\n") << "order 6 tells nothing of it";
    ASSERT_EQ(u.write_attr(ain(c, "Sinc3With50Hz60HzRejection"), "Disable"), 7);
    EXPECT_EQ(field(u, c), 1u) << "rejection only changes a running order-3 sinc";
    // Going back to order 3 picks up the rejection choice made under order 6: disabled, hence
    // field 2 and not the 3 seen before.
    ASSERT_EQ(u.write_attr(ain(c, "SincOrder"), "3"), 1);
    EXPECT_EQ(field(u, c), 2u);
    ASSERT_EQ(u.write_attr(ain(c, "Sinc3With50Hz60HzRejection"), "Enable"), 6);
    EXPECT_EQ(field(u, c), 3u);

    EXPECT_EQ(u.read_attr(ain(c, "SincOrderAvailable")), "3,6\n");
    EXPECT_EQ(u.read_attr(ain(c, "Sinc3With50Hz60HzRejectionAvailable")), "Disable,Enable\n");
}

TEST(SincSettings, ReadsRefreshTheRememberedChoiceFromTheRunningFilter) {
    BootedUnit u;
    const int c = 6; // second chip, k = 2
    struct Case {
        u32 field;
        const char* order;
        const char* rejection;
    };
    // Each row starts from the settings the row above left; field 0 and order 6 tell nothing of
    // what they do not run.
    for (const Case& rc :
         {Case{1, "6\n", "Disable\n"}, Case{3, "3\n", "Enable\n"}, Case{0, "3\n", "Enable\n"},
          Case{1, "6\n", "Enable\n"}, Case{2, "3\n", "Disable\n"}, Case{0, "3\n", "Disable\n"}}) {
        SCOPED_TRACE(rc.field);
        // Poking the chip changes the filter behind the driver's back, so the reads can only be
        // right by looking at the register. Field 3 is poked as 0x30. Row four then pokes field 1:
        // the order becomes 6, while the rejection still reads "Enable" from row two, until field
        // 2 in row five turns it off.
        u.adc(1).poke(0x1E, static_cast<u8>(rc.field << 4));
        EXPECT_EQ(u.read_attr(ain(c, "SincOrder")), rc.order);
        EXPECT_EQ(u.read_attr(ain(c, "Sinc3With50Hz60HzRejection")), rc.rejection);
        EXPECT_EQ(u.read_attr(ain(c, "FilterType")), rc.field ? "Sinc\n" : "Wideband\n");
    }
}

TEST(FilterTypeRate, WidebandNeedsASamplingFrequencyUpTo374Kilohertz) {
    BootedUnit u;
    const int c = 5;
    ASSERT_EQ(u.write_attr(ain(c, "FilterType"), "Sinc"), 4);
    // One millihertz above the limit is already too fast, while exactly 374000 below is accepted:
    // the limit itself belongs to wideband.
    ASSERT_GT(u.write_attr("SamplingFrequency", "374000.001"), 0);
    EXPECT_EQ(u.write_attr(ain(c, "FilterType"), "Wideband"), -EINVAL);
    // The refused write must leave both the chip and the state at sinc; checking only one would
    // miss a half-made change.
    EXPECT_EQ(field(u, c), 2u);
    EXPECT_EQ(u.state()->channel_filter_type[c], 1u);
    ASSERT_GT(u.write_attr("SamplingFrequency", "374000"), 0);
    EXPECT_EQ(u.write_attr(ain(c, "FilterType"), "Wideband"), 8);
    EXPECT_EQ(field(u, c), 0u);
}

TEST(FilterTypeRate, AFastSamplingFrequencyMovesWidebandChannelsToTheirRememberedSinc) {
    BootedUnit u;
    // AIN2 remembers order 6, AIN3 order 3 with rejection, AIN6 the start-up choice; AIN8 already
    // runs a sinc of order 3 and keeps it, though it now remembers order 6.
    ASSERT_GT(u.write_attr(ain(1, "SincOrder"), "6"), 0);
    ASSERT_GT(u.write_attr(ain(2, "Sinc3With50Hz60HzRejection"), "Enable"), 0);
    ASSERT_GT(u.write_attr(ain(7, "FilterType"), "Sinc"), 0);
    // Index 1 stands for order 6. It is put into the state directly because writing SincOrder on a
    // running sinc would change the chip's field too, and the test needs the two to differ.
    u.state()->sinc_filter_order[7] = 1;

    ASSERT_GT(u.write_attr("SamplingFrequency", "400000"), 0);
    EXPECT_EQ(field(u, 1), 1u);
    EXPECT_EQ(field(u, 2), 3u);
    EXPECT_EQ(field(u, 5), 2u);
    EXPECT_EQ(field(u, 7), 2u) << "a sinc channel is left alone";
    for (int c = 0; c < 8; ++c) {
        EXPECT_EQ(u.read_attr(ain(c, "FilterType")), "Sinc\n") << c;
        EXPECT_EQ(u.state()->channel_filter_type[c], 1u) << c;
    }
    // Field 3 carries the rejection, so this read agrees with the chip after the move.
    EXPECT_EQ(u.read_attr(ain(2, "Sinc3With50Hz60HzRejection")), "Enable\n");
}

TEST(WidebandBandwidthScale, SetsTheChannelsBitWhateverTheFilterAndClearsTheHighBits) {
    BootedUnit u;
    const int c = 5; // second chip, k = 1
    EXPECT_EQ(u.read_attr(ain(c, "WidebandBandwidthScale")), "0.433\n");
    EXPECT_EQ(u.read_attr(ain(c, "WidebandBandwidthScaleAvailable")), "0.433,0.10825\n");
    // 0xF5 has bits 0 and 2 set, the channel's bit 1 clear and the upper four bits set. Choosing
    // 0.10825 sets bit 1 and drops the upper half, giving 0x07; the neighbours' bits survive.
    u.adc(1).poke(0x1F, 0xF5);
    ASSERT_EQ(u.write_attr(ain(c, "WidebandBandwidthScale"), "0.10825"), 7);
    EXPECT_EQ(u.adc(1).peek(0x1F), 0x07);
    EXPECT_EQ(u.read_attr(ain(c, "WidebandBandwidthScale")), "0.10825\n");
    // The scale is written once more under a sinc, which does not use it: the bit must follow all
    // the same, from 0x07 to 0x05.
    ASSERT_EQ(u.write_attr(ain(c, "FilterType"), "Sinc"), 4);
    ASSERT_EQ(u.write_attr(ain(c, "WidebandBandwidthScale"), "0.433"), 5);
    EXPECT_EQ(u.adc(1).peek(0x1F), 0x05);
    // Channel 1 has the same bit position on the other chip, so a write sent to the wrong chip
    // would show here.
    EXPECT_EQ(u.read_attr(ain(c - 4, "WidebandBandwidthScale")), "0.433\n") << "the first chip's bit";
}

TEST(Bandwidth, IsTheOutputRateTimesTheFiltersFactor) {
    BootedUnit u;
    const int c = 3;
    ASSERT_GT(u.write_attr("SamplingFrequency", "100000"), 0);
    struct Case {
        const char* filter;
        const char* order;
        const char* rejection;
        const char* wideband;
        const char* bandwidth;
    };
    // At 100000 Hz the factors can be read off the results: 0.433 or 0.10825 for wideband, 0.1861
    // for order 6 and 0.2617 for order 3. The sinc rows vary the wideband scale and the rejection
    // to show that neither enters a sinc's bandwidth.
    for (const Case& bc : {Case{"Wideband", "3", "Disable", "0.433", "43300.000\n"},
                           Case{"Wideband", "3", "Disable", "0.10825", "10825.000\n"},
                           Case{"Sinc", "6", "Disable", "0.433", "18610.000\n"},
                           Case{"Sinc", "6", "Disable", "0.10825", "18610.000\n"},
                           Case{"Sinc", "3", "Disable", "0.10825", "26170.000\n"},
                           Case{"Sinc", "3", "Enable", "0.433", "26170.000\n"}}) {
        SCOPED_TRACE(std::string(bc.filter) + bc.order + bc.rejection + bc.wideband);
        // The first sinc row sets its order while wideband still runs and the later ones change a
        // running sinc, so the rows take both the remembered and the immediate path.
        ASSERT_GT(u.write_attr(ain(c, "SincOrder"), bc.order), 0);
        ASSERT_GT(u.write_attr(ain(c, "Sinc3With50Hz60HzRejection"), bc.rejection), 0);
        ASSERT_GT(u.write_attr(ain(c, "WidebandBandwidthScale"), bc.wideband), 0);
        ASSERT_GT(u.write_attr(ain(c, "FilterType"), bc.filter), 0);
        EXPECT_EQ(u.read_attr(ain(c, "Bandwidth")), bc.bandwidth);
    }
    EXPECT_EQ(u.read_attr(ain(c, "Sinc3BandwidthScale")), "0.2617\n");
    EXPECT_EQ(u.read_attr(ain(c, "Sinc6BandwidthScale")), "0.1861\n");

    // Rounded half up to a millihertz: 1 Hz x 0.10825.
    ASSERT_GT(u.write_attr("SamplingFrequency", "10"), 0);
    // 10 x 0.10825 = 1.0825 Hz, exactly half a millihertz over 1.082, so the text must say 1.083.
    ASSERT_GT(u.write_attr(ain(c, "FilterType"), "Wideband"), 0);
    ASSERT_GT(u.write_attr(ain(c, "WidebandBandwidthScale"), "0.10825"), 0);
    EXPECT_EQ(u.read_attr(ain(c, "Bandwidth")), "1.083\n");
    // The largest product: the top rate with the wideband filter (set in the chip directly, as the
    // driver moves a channel to sinc above 374 kHz).
    ASSERT_GT(u.write_attr(ain(c, "WidebandBandwidthScale"), "0.433"), 0);
    ASSERT_GT(u.write_attr("SamplingFrequency", "1496000"), 0);
    EXPECT_EQ(u.read_attr(ain(c, "FilterType")), "Sinc\n");
    // This clears the fields of all four channels on the first chip. The bandwidth must follow the
    // field now in the chip: 1496000 x 0.433 = 647768.
    u.adc(0).poke(0x1E, 0);
    EXPECT_EQ(u.read_attr(ain(c, "Bandwidth")), "647768.000\n");
}

// The bandwidth of every channel is figured from the first chip's measured rate: when that chip
// cannot be read, no channel's bandwidth can be, whichever chip the channel is on.
TEST(Bandwidth, FailsOnEveryChannelWhenTheFirstChipsRateCannotBeRead) {
    struct Case {
        const char* name;
        std::function<void(sim::AdcChip&)> fault;
        int error; // the rate's error, which comes first on either chip
    };
    const Case cases[] = {
        {"absent, line low", [](sim::AdcChip& a) { a.set_presence(sim::Presence::AbsentZeros); }, -EAGAIN},
        {"absent, line high", [](sim::AdcChip& a) { a.set_presence(sim::Presence::AbsentOnes); }, -EAGAIN},
        {"every CRC damaged", [](sim::AdcChip& a) { a.set_reply_crc_corruption(1.0); }, -EAGAIN},
        {"transfers fail", [](sim::AdcChip& a) { a.set_transfer_error(-ETIMEDOUT); }, -ETIMEDOUT},
        {"ratio byte unstable",
         [](sim::AdcChip& a) {
             // The replies cycle through 1, 2, 3, so two reads in a row never agree, and the rate
             // fails with -EIO instead of using one of them.
             a.set_read_script(0x16, {{1}, {2}, {3}}, sim::ScriptEnd::Repeat);
         },
         -EIO},
    };
    for (const Case& fc : cases) {
        SCOPED_TRACE(fc.name);
        // A new unit for each fault, so that no fault carries over into the next case.
        BootedUnit u;
        // A good read before the fault, on a channel of the second chip, shows that the later
        // failure comes from the first chip.
        ASSERT_EQ(u.read_attr(ain(5, "Bandwidth")), "26170.000\n");
        fc.fault(u.adc(0));
        // The first and last channel of each chip; 4 and 7 sit on a healthy chip and must still
        // report the first chip's error.
        for (int c : {0, 3, 4, 7}) {
            ssize_t error = 0;
            EXPECT_EQ(u.read_attr(ain(c, "Bandwidth"), &error), std::nullopt) << c;
            EXPECT_EQ(error, fc.error) << c;
        }
    }
}

TEST(Filter, WritesAreRefusedWhileStreamingAndFailedFramesReturnTheirError) {
    BootedUnit u(tmtest::probe_values_only({}));
    adc_state* st = u.state();
    // Clearing the flag is enough to make the driver refuse writes; no stream has to be started.
    st->acquisition_idle = false;
    for (const char* attr :
         {"FilterType", "SincOrder", "Sinc3With50Hz60HzRejection", "WidebandBandwidthScale"}) {
        SCOPED_TRACE(attr);
        // Each attribute gets a text it would accept when idle and that differs from the present
        // setting, so -EBUSY cannot be mistaken for -EINVAL and a write that slipped through would
        // leave a trace.
        const std::string item = std::string(attr) == "FilterType"               ? "Sinc"
                                 : std::string(attr) == "SincOrder"              ? "6"
                                 : std::string(attr) == "WidebandBandwidthScale" ? "0.10825"
                                                                                 : "Enable";
        EXPECT_EQ(u.write_attr(ain(4, attr), item), -EBUSY);
        EXPECT_EQ(u.adc(1).peek(0x1E), 0);
        EXPECT_EQ(u.adc(1).peek(0x1F), 0);
        EXPECT_TRUE(u.read_attr(ain(4, attr)).has_value()) << "reads go on";
    }
    // Under wideband these two settings would not show in the registers, so the remembered values
    // are checked separately.
    EXPECT_EQ(st->sinc_filter_order[4], 0u);
    EXPECT_EQ(st->sinc3_rejection[4], 0u);
    st->acquisition_idle = true;

    u.adc(1).set_transfer_error(-ETIMEDOUT);
    ssize_t error = 0;
    for (const char* attr :
         {"FilterType", "SincOrder", "Sinc3With50Hz60HzRejection", "WidebandBandwidthScale", "Bandwidth"}) {
        SCOPED_TRACE(attr);
        // Even the remembered settings fail to read, because a read first consults the chip's
        // field.
        EXPECT_EQ(u.read_attr(ain(4, attr), &error), std::nullopt);
        EXPECT_EQ(error, -ETIMEDOUT);
    }
    EXPECT_EQ(u.write_attr(ain(4, "SincOrder"), "6"), -ETIMEDOUT);
    EXPECT_EQ(st->sinc_filter_order[4], 0u) << "a failed write is not remembered";
    EXPECT_EQ(u.write_attr(ain(4, "FilterType"), "Sinc"), -ETIMEDOUT);
    // Channel 0 needs only the first chip, so the second chip's fault must not reach it.
    EXPECT_TRUE(u.read_attr(ain(0, "Bandwidth")).has_value()) << "the first chip answers";
    u.adc(1).set_transfer_error(0);
}

TEST(Filter, ChannelsOfOneChipChangeTheirFieldsSideBySide) {
    BootedUnit u;
    // Four clients, one per channel of the second chip, against a fifth moving the sampling
    // frequency: every read-modify-write of the shared register keeps the others' fields.
    std::vector<std::thread> threads;
    for (int c = 4; c < 8; ++c) {
        // The channel is captured by value, since the loop variable moves on while the threads
        // run; the unit is shared and outlives them because all are joined below.
        threads.emplace_back([&u, c] {
            for (int i = 0; i < 40; ++i) {
                EXPECT_GT(u.write_attr(ain(c, "SincOrder"), i % 2 ? "6" : "3"), 0);
                EXPECT_GT(u.write_attr(ain(c, "FilterType"), "Sinc"), 0);
                // The last pass has i = 39, which is odd, so every channel ends on 0.433 and its
                // bit in 0x1F ends clear.
                EXPECT_GT(u.write_attr(ain(c, "WidebandBandwidthScale"), i % 2 ? "0.433" : "0.10825"), 0);
            }
            // A different final order for neighbouring channels makes a lost update visible: even
            // channels end in field 2, odd ones in field 1.
            EXPECT_GT(u.write_attr(ain(c, "SincOrder"), c % 2 ? "6" : "3"), 0);
        });
    }
    // The rate ends at 1000, after two visits to 400000 that each move wideband channels to sinc
    // on both chips.
    threads.emplace_back([&u] {
        for (int i = 0; i < 4; ++i)
            EXPECT_GT(u.write_attr("SamplingFrequency", i % 2 ? "1000" : "400000"), 0);
    });
    for (std::thread& t : threads)
        t.join();
    // Fields 2, 1, 2, 1 from the lowest bits up: 0x02 + 0x04 + 0x20 + 0x40 = 0x66.
    EXPECT_EQ(u.adc(1).peek(0x1E), 0x66) << "order 3, 6, 3, 6 on AIN5..AIN8";
    EXPECT_EQ(u.adc(1).peek(0x1F), 0x00);
    // Four fields of 2 make 0xAA. They stay there although the rate ended low: slowing down does
    // not bring wideband back.
    EXPECT_EQ(u.adc(0).peek(0x1E), 0xAA) << "the first chip's channels moved to sinc of order 3";
}

} // namespace
