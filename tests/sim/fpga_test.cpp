// The FPGA register block model: window layout, hardware-side values, clear pulses and counting,
// the front-end strobe, line levels and the analog path.
#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <string>
#include <vector>

#include "sim/adc_chip.h"
#include "sim/fpga.h"
#include "sim/signal.h"
#include "tests/support/manual_clock.h"

using namespace sim::fpga;
using tmtest::ManualClock;

namespace {

// Unit times are in nanoseconds, so this is one millisecond.
constexpr u64 kMs = 1000000;
constexpr u64 kSecond = 1000 * kMs;

// Writes the front-end word the way a driver must: strobe clear, low half, strobe set.
void set_front_end(sim::Fpga& fpga, u64 word) {
    // The strobe bit is masked out of the upper half. The first write therefore lowers the strobe
    // whatever an earlier call left, and the last write raises it again.
    const u32 high = static_cast<u32>(word >> 32) & ~kFrontEndStrobe;
    fpga.write(kFrontEndHigh, high);
    // The low half has to be in its register before the strobe rises, or the front end would latch
    // the previous low half with the new high one.
    fpga.write(kFrontEndLow, static_cast<u32>(word));
    fpga.write(kFrontEndHigh, high | kFrontEndStrobe);
}

// Every channel with the same 6-bit field.
u64 word_of_fields(u32 field) {
    // Eight fields of six bits take 48 bits, so each field is widened to u64 before it is shifted.
    // The field is not masked: a value above 0x3f would spill into the next channel.
    u64 word = 0;
    for (int c = 0; c < 8; ++c)
        word |= u64(field) << front_end_shift(c);
    return word;
}

// A constant signal, which makes the expected counts independent of the time at which they are
// read.
sim::SignalParams dc(double volts) {
    sim::SignalParams p;
    p.kind = sim::SignalKind::Dc;
    p.offset = volts;
    return p;
}

// Runs the FPGA model without a booted unit. The clock, log, signals and chips are declared before
// it because they are passed to its constructor, and members are built in declaration order. Time
// moves only when a test sets or advances the clock.
class FpgaModel : public ::testing::Test {
protected:
    ManualClock clock;
    sim::Signals signals;
    sim::AdcChip first{clock};
    sim::AdcChip second{clock};
    kernel::KernelLog log;
    sim::Fpga fpga{clock, log, signals, first, second};

    // The 1-then-0 pulse with time passing in between, as the driver's clear does.
    void pulse(u32 reg) {
        // The clock ends up 1 ms later than before the call. Counting resumes at the final write
        // of 0, so tests measure their intervals from the return of this function.
        fpga.write(reg, 1);
        clock.advance(kMs);
        fpga.write(reg, 0);
    }
};

} // namespace

TEST_F(FpgaModel, RegisterNIsTheWordAtOffsetNMinus0x1000) {
    // write32 and read32 take byte offsets into the window, write and read take register numbers.
    // Each pair of lines writes by one route and reads by the other.
    fpga.write32(0x58, 0x01100000);
    EXPECT_EQ(fpga.read(0x1058), 0x01100000u);
    fpga.write(0x1050, 0x405);
    EXPECT_EQ(fpga.read32(0x50), 0x405u);
    EXPECT_EQ(fpga.read32(0x40), kDefaultVersion);

    // 0x200 is the first offset past the 512 bytes. The write is dropped and the read gives 0,
    // with no error to the caller.
    fpga.write32(0x200, 5);
    EXPECT_EQ(fpga.read32(0x200), 0u) << "nothing lies beyond the first 512 bytes";
    EXPECT_EQ(fpga.read32(0x4a), 0u) << "unaligned";
}

TEST_F(FpgaModel, HardwareSideValuesHaveDefaultsAndAreSettable) {
    EXPECT_NE(fpga.read(kVersion), 0u);
    EXPECT_EQ(fpga.read(kTimebase), 100000000u);
    EXPECT_EQ(fpga.read(kTriggerLevelValid), 1u);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(fpga.read(kMachineId0 + 4 * i), sim::kDefaultMachineId[i]);

    // The setters are the hardware's side of these registers. The values differ from the defaults,
    // so the checks below cannot pass on a setter that did nothing.
    fpga.set_version(7);
    fpga.set_timebase_hz(125000000);
    fpga.set_trigger_level_valid(0);
    fpga.set_machine_id({1, 2, 3, 4});
    EXPECT_EQ(fpga.read(kVersion), 7u);
    EXPECT_EQ(fpga.read(kTimebase), 125000000u);
    EXPECT_EQ(fpga.read(kTriggerLevelValid), 0u);
    EXPECT_EQ(fpga.read(0x102c), 4u);

    // The driver cannot change them.
    for (u32 reg : {kVersion, kTimebase, kTriggerLevelValid, u32(0x1024)})
        fpga.write(reg, 0xdead);
    // The 0xdead writes took the driver's route, which leaves the values given by the setters in
    // place.
    EXPECT_EQ(fpga.read(kVersion), 7u);
    EXPECT_EQ(fpga.read(kTimebase), 125000000u);
    EXPECT_EQ(fpga.read(kTriggerLevelValid), 0u);
    EXPECT_EQ(fpga.read(0x1024), 2u);
}

TEST_F(FpgaModel, PlainRegistersStoreWhatIsWritten) {
    // Includes 0x1120, a word inside the register file that has no name in the register table but
    // still stores what is written.
    const std::vector<u32> plain = {kDeviceMode,
                                    kSamplingSize,
                                    kTriggerSource,
                                    kTriggerLevel,
                                    kMinSource1,
                                    pwm_period(3),
                                    pwm_duty(4),
                                    kTriggerOutputWidth,
                                    kTriggerOutputLevel,
                                    channel_trigger(7),
                                    counter_max(2),
                                    kEncoder2Max,
                                    0x1120};
    for (u32 reg : plain) {
        // The value depends on the register number, so two registers sharing one storage word
        // could not go unnoticed.
        fpga.write(reg, reg * 3 + 1);
        EXPECT_EQ(fpga.read(reg), reg * 3 + 1) << std::hex << reg;
    }
}

TEST_F(FpgaModel, PokeSetsAnyRegisterWithoutWriteEffects) {
    std::vector<std::pair<u32, u32>> seen;
    fpga.add_write_observer([&](u32 reg, u32 value) { seen.emplace_back(reg, value); });
    // Timebase ignores driver writes, yet poke changes it: poke is the hardware side's way in and
    // skips both the write rules and the observers.
    fpga.poke(kTimebase, 50000000);
    fpga.poke(kEnable, 0x01000010);
    EXPECT_EQ(fpga.read(kTimebase), 50000000u);
    EXPECT_EQ(fpga.read(kEnable), 0x01000010u);
    EXPECT_TRUE(seen.empty());

    fpga.write(kEnable, 0);
    fpga.write(kTriggerMode, 6);
    // Driver writes are reported in order, including the one that writes 0.
    EXPECT_EQ(seen, (std::vector<std::pair<u32, u32>>{{kEnable, 0}, {kTriggerMode, 6}}));
}

TEST_F(FpgaModel, AnObserverMayWriteTheFpgaItself) {
    std::vector<u32> seen;
    // The write inside the callback calls the observer again before the outer call returns. The
    // test for kEnable ends the recursion, because the inner write goes to another register.
    fpga.add_write_observer([&](u32 reg, u32 value) {
        seen.push_back(reg);
        if (reg == kEnable && value != 0)
            fpga.write(kSamplingSize, fpga.stored(kEnable) & 0xFFFFFF);
    });
    fpga.write(kEnable, 0x01000400);
    // The outer write is seen first, then the nested one. The value had already been stored when
    // the observer ran: 0x01000400 masked with 0xFFFFFF gives the 0x400 read below.
    EXPECT_EQ(seen, (std::vector<u32>{kEnable, kSamplingSize}));
    EXPECT_EQ(fpga.read(kSamplingSize), 0x400u);
}

struct CountingCase {
    const char* name;
    // The same register is read for the count and written for the clear.
    u32 value_reg;
    // A plain function pointer, so the lambdas in the table must not capture anything.
    void (*start)(sim::Fpga&); // makes the member count 1000 per second
};

class ClearPulse : public FpgaModel, public ::testing::WithParamInterface<CountingCase> {};

TEST_P(ClearPulse, HoldsTheValueAtZeroUntilReleasedThenCountsAgain) {
    const CountingCase& c = GetParam();
    c.start(fpga);
    clock.advance(kSecond);
    EXPECT_EQ(fpga.read(c.value_reg), 1000u);

    // Writing 1 zeroes the value and holds it there. The second that passes next would have added
    // 1000 events, and none of them may appear later.
    fpga.write(c.value_reg, 1);
    clock.advance(kSecond);
    EXPECT_EQ(fpga.read(c.value_reg), 0u) << "held while the 1 stands";
    // Writing 0 releases the value, which starts again from zero: half a second at 1000 per second
    // gives 500.
    fpga.write(c.value_reg, 0);
    EXPECT_EQ(fpga.read(c.value_reg), 0u);
    clock.advance(kSecond / 2);
    EXPECT_EQ(fpga.read(c.value_reg), 500u);

    // The millisecond inside the pulse falls in the held phase and is not counted. Otherwise the
    // result would be 251 and not 250.
    pulse(c.value_reg);
    clock.advance(kSecond / 4);
    EXPECT_EQ(fpga.read(c.value_reg), 250u) << "a second clear works like the first";
}

INSTANTIATE_TEST_SUITE_P(
    Members, ClearPulse,
    ::testing::Values(
        CountingCase{"Counter1", counter_value(1), [](sim::Fpga& f) { f.set_counter_input_hz(1, 1000); }},
        CountingCase{"Counter4", counter_value(4), [](sim::Fpga& f) { f.set_counter_input_hz(4, 1000); }},
        CountingCase{"Encoder1", kEncoder1, [](sim::Fpga& f) { f.set_encoder_velocity(1, 1000); }},
        CountingCase{"Encoder2", kEncoder2, [](sim::Fpga& f) { f.set_encoder_velocity(2, 1000); }},
        CountingCase{"VirtualCounter", kVirtualCounter,
                     [](sim::Fpga& f) { f.set_virtual_counter_rate_hz(1000); }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FpgaModel, CountersRollOverAfterTheirMaximum) {
    fpga.set_counter_input_hz(2, 1000);
    // The maximum is the last value shown, so the counter wraps at 100: 250 events read as 250 mod
    // 100 = 50.
    fpga.write(counter_max(2), 99);
    clock.advance(kSecond / 4);
    EXPECT_EQ(fpga.read(counter_value(2)), 50u);
    // Raising the maximum brings back the full 250, so the wrap applies to what is read and does
    // not discard the events counted so far.
    fpga.write(counter_max(2), 0xFFFFFFFF);
    EXPECT_EQ(fpga.read(counter_value(2)), 250u);

    fpga.add_counter_events(3, 7);
    EXPECT_EQ(fpga.read(counter_value(3)), 7u);
    // Poking a counter sets the value that later events add to: 0xFFFFFFFF plus 2 is 1 in 32 bits.
    fpga.poke(counter_value(3), 0xFFFFFFFF);
    fpga.add_counter_events(3, 2);
    EXPECT_EQ(fpga.read(counter_value(3)), 1u) << "32-bit roll-over without a maximum";
}

TEST_F(FpgaModel, EncoderPositionsAreSignedOrWithinOneTurn) {
    fpga.set_encoder_position(1, -5);
    EXPECT_EQ(static_cast<s32>(fpga.read(kEncoder1)), -5);
    // A negative velocity counts down: 10 per second for one second takes -5 to -15.
    fpga.set_encoder_velocity(1, -10);
    clock.advance(kSecond);
    EXPECT_EQ(static_cast<s32>(fpga.read(kEncoder1)), -15);

    // A maximum of 359 makes a turn of 360 positions, and a negative position is folded upwards:
    // -15 + 360 = 345.
    fpga.write(kEncoder1Max, 359);
    EXPECT_EQ(fpga.read(kEncoder1), 345u);
    fpga.set_encoder_position(2, 725);
    // The maximum may be set after the position: 725 less two turns of 360 is 5.
    fpga.write(kEncoder2Max, 359);
    EXPECT_EQ(fpga.read(kEncoder2), 5u);
}

TEST_F(FpgaModel, FrequencyMeterReportsPeriodsAndTicksAfterItsGate) {
    // One event per millisecond, so the 100 ms gate covers 100 periods.
    fpga.set_counter_input_hz(1, 1000);
    pulse(meter_periods(1));
    clock.advance(50 * kMs);
    EXPECT_EQ(fpga.read(meter_periods(1)), 0u) << "still measuring";
    EXPECT_EQ(fpga.read(meter_ticks(1)), 0u);
    clock.advance(50 * kMs);
    // Periods times timebase over ticks gives the frequency: 100 * 100000000 / 10000000 = 1000 Hz.
    // The ticks are the 100 ms gate counted at 100 MHz.
    const u32 a = fpga.read(meter_periods(1));
    const u32 b = fpga.read(meter_ticks(1));
    EXPECT_EQ(a, 100u);
    EXPECT_EQ(b, 10000000u);

    // A slow input is measured over one whole period.
    fpga.set_counter_input_hz(2, 2);
    // No clear is needed to start this measurement. At 2 Hz a period lasts 500 ms, longer than the
    // gate, so one period is reported with 500 ms of ticks, 50000000.
    clock.advance(kSecond);
    EXPECT_EQ(fpga.read(meter_periods(2)), 1u);
    EXPECT_EQ(fpga.read(meter_ticks(2)), 50000000u);

    // No input, no measurement; the tick count is not writable.
    EXPECT_EQ(fpga.read(meter_periods(3)), 0u);
    fpga.write(meter_ticks(3), 9);
    EXPECT_EQ(fpga.read(meter_ticks(3)), 0u);

    // Poked counts stand in for a measurement, here on an input that has no signal.
    fpga.poke(meter_periods(4), 7);
    fpga.poke(meter_ticks(4), 3);
    EXPECT_EQ(fpga.read(meter_periods(4)), 7u);
    EXPECT_EQ(fpga.read(meter_ticks(4)), 3u);
    pulse(meter_periods(4));
    // With the pinned values gone, the meter is back to its input. That has no signal, so the
    // ticks read 0.
    EXPECT_EQ(fpga.read(meter_ticks(4)), 0u) << "a clear drops pinned counts";
}

TEST_F(FpgaModel, VirtualTimerCountsMicrosecondsWithinItsInterval) {
    fpga.write(kVirtualTimerValue, 0);
    // 2.5 ms in nanoseconds, which the timer shows as 2500 microseconds.
    clock.advance(2500000);
    EXPECT_EQ(fpga.read(kVirtualTimerValue), 2500u);
    // The interval folds the running count and does not restart it: 2500 mod 1000 = 500.
    fpga.write(kVirtualTimerInterval, 1000);
    EXPECT_EQ(fpga.read(kVirtualTimerValue), 500u);
    fpga.write(kVirtualTimerValue, 12345);
    EXPECT_EQ(fpga.read(kVirtualTimerValue), 0u) << "any write restarts it";
}

TEST_F(FpgaModel, FrontEndWordIsLatchedOnlyByTheStrobe) {
    // The halves are written without the strobe, bit 31 of the high word, so they reach the
    // registers but not the front end.
    fpga.write(kFrontEndLow, 0x24924924);
    fpga.write(kFrontEndHigh, 0x00009249);
    EXPECT_EQ(fpga.front_end_word(), 0u) << "no strobe, nothing latched";
    fpga.write(kFrontEndHigh, 0xc0009249);
    // The latched word contains the high half as written, strobe bit included.
    EXPECT_EQ(fpga.front_end_word(), 0xc000924924924924ull);

    fpga.write(kFrontEndLow, 0x3f);
    EXPECT_EQ(fpga.read(kFrontEndLow), 0x3fu) << "the register holds the new half";
    EXPECT_EQ(fpga.front_end_word(), 0xc000924924924924ull) << "the front end keeps the latched word";
    // Lowering the strobe must not latch. It prepares the next rise, which is what takes over the
    // new low half.
    fpga.write(kFrontEndHigh, 0x40009249);
    EXPECT_EQ(fpga.front_end_word(), 0xc000924924924924ull);
    fpga.write(kFrontEndHigh, 0xc0009249);
    EXPECT_EQ(fpga.front_end_word(), 0xc00092490000003full);
}

TEST_F(FpgaModel, DioLevelsFollowEachLinesMode) {
    fpga.set_din_inputs(0b1010);
    EXPECT_EQ(fpga.read(kDio), 0b1010u);
    // The low nibble is written as 5 but reads back as 0xA, the input levels, since no line has
    // been made an output. The 0xF000 part comes back as stored.
    fpga.write(kDio, 0x0000F005);
    EXPECT_EQ(fpga.read(kDio), 0x0000F00Au) << "levels are inputs; other bits are stored";
    EXPECT_EQ(fpga.din_value(), fpga.read(kDio));

    // Line 0 output high, line 1 output low, line 2 one-wire, line 3 trigger output.
    fpga.write(kTriggerOutputLevel, 1);
    fpga.write(kDio, dio_flag_output(0) | dio_output_bit(0) | dio_flag_output(1) | dio_flag_ds18b20(2) |
                         dio_flag_trigger(3));
    fpga.set_din_inputs(0);
    EXPECT_EQ(fpga.read(kDio) & kDioLevelMask, 0b0101u);
    fpga.write(kTriggerOutputLevel, 0);
    // With low pulses selected the trigger line idles high, which adds bit 3. The Dio word itself
    // was not written again.
    EXPECT_EQ(fpga.read(kDio) & kDioLevelMask, 0b1101u);

    // Line 1 driven by PWM 2: 25 ticks high out of 100 (1 us at 100 MHz).
    fpga.write(pwm_period(2), 100);
    fpga.write(pwm_duty(2), 25);
    fpga.write(kDio, dio_flag_pwm(1));
    // 10 s is a whole number of 1 us periods, so the offset alone gives the phase. 100 ns lies
    // inside the 250 ns high part and 500 ns lies after it.
    clock.set(10 * kSecond + 100);
    EXPECT_EQ(fpga.read(kDio) & 0b10, 0b10u);
    clock.set(10 * kSecond + 500);
    EXPECT_EQ(fpga.read(kDio) & 0b10, 0u);
}

TEST_F(FpgaModel, LatestSampleIsTheSignalThroughTheLatchedGain) {
    struct Case {
        const char* name;
        u32 pga_code;
        double volts;
        s32 counts;
    };
    // Expected counts are volts * gain * 2048000, for example 2.5 * 1 * 2048000 = 5120000. The
    // clipping rows go past the range: 20 V at gain 0.25 would be 10240000 and is held at 7626007,
    // with the same limit on the negative side.
    const Case cases[] = {
        {"gain 0.25, 1 V", 4, 1.0, 512000},
        {"gain 0.25, -1 V", 4, -1.0, -512000},
        {"gain 16, 0.1 V", 7, 0.1, 3276800},
        {"gain 1, 2.5 V", 6, 2.5, 5120000},
        {"gain 0.25 clips at its range", 4, 20.0, 7626007},
        {"gain 16 clips at its range", 7, -1.0, -7626007},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The gain code goes into the upper three bits of the field. The lower three stay at 4 for
        // all cases, and the word is strobed in so that the new gain takes effect.
        set_front_end(fpga, word_of_fields(4 | (c.pga_code << 3)));
        for (int ch = 0; ch < 8; ++ch)
            signals.set(ch, dc(c.volts));
        for (int ch = 0; ch < 8; ++ch) {
            // Both routes to a sample must agree: the call that takes an explicit time and the
            // register read at the clock's present time.
            EXPECT_EQ(fpga.ain_counts(ch, clock.now_ns()), c.counts);
            EXPECT_EQ(static_cast<s32>(fpga.read(latest_sample(ch))), c.counts);
        }
    }
}

TEST_F(FpgaModel, LatestSampleTracksATimeVaryingSignal) {
    set_front_end(fpga, word_of_fields(0x24));
    sim::SignalParams sine = sim::Signals::default_params(2);
    // Without noise the sample can be computed from the signal's value at the same time.
    sine.noise_amplitude = 0;
    signals.set(2, sine);
    for (u64 t : {u64(0), 3 * kMs, 12 * kMs + 345, 40 * kMs}) {
        clock.set(t);
        // Field 0x24 holds gain code 4, a gain of 0.25. The result is rounded to the nearest count
        // before it is compared.
        const double expected = std::round(signals.value(2, t) * 0.25 * 2048000.0);
        EXPECT_EQ(static_cast<s32>(fpga.read(latest_sample(2))), static_cast<s32>(expected)) << t;
    }
}

TEST_F(FpgaModel, LatestSampleAppliesTheChannelsChipCalibration) {
    set_front_end(fpga, word_of_fields(0x24));
    for (int ch = 0; ch < 8; ++ch)
        signals.set(ch, dc(1.0));
    // Channel 5 is in-chip channel 1 of the second chip: offset word O = -2560 (-5120 codes).
    second.poke(0x30, 0x00);
    second.poke(0x31, 0xF6);
    second.poke(0x32, 0xFF);
    // The three bytes, lowest first, form 0xFFF600, which is -2560 in 24 bits. Each offset step is
    // worth two counts, hence -5120.
    EXPECT_EQ(fpga.ain_counts(5, 0), 512000 - 5120);
    // Channel 1 has the same position within the first chip, so it would shift too if the
    // calibration were taken from the wrong chip.
    EXPECT_EQ(fpga.ain_counts(1, 0), 512000);

    second.set_presence(sim::Presence::AbsentOnes);
    EXPECT_EQ(fpga.ain_counts(5, 0), 0) << "no chip, no conversion";
    // Holding a chip in reset stops its conversions just as its absence does, and the channel
    // reads 0.
    first.set_reset(true);
    EXPECT_EQ(fpga.ain_counts(1, 0), 0);
}

TEST_F(FpgaModel, PinnedLatestSampleIsWhatTheStreamSeesToo) {
    // Poking pins the sample: the register and ain_counts return it for whatever time is asked,
    // until it is unpinned.
    fpga.poke(latest_sample(3), static_cast<u32>(-512000));
    EXPECT_EQ(static_cast<s32>(fpga.read(latest_sample(3))), -512000);
    EXPECT_EQ(fpga.ain_counts(3, 12345), -512000);
    fpga.write(latest_sample(3), 1);
    EXPECT_EQ(fpga.ain_counts(3, 0), -512000) << "the driver cannot write a sample";
    // After this the channel follows its signal again, so a 0 V signal replaces the pinned count.
    fpga.unpin(latest_sample(3));
    signals.set(3, dc(0.0));
    EXPECT_EQ(fpga.ain_counts(3, 0), 0);
}

TEST_F(FpgaModel, MinValuesFollowTheirSourceRegisters) {
    fpga.set_virtual_counter_rate_hz(10);
    fpga.set_counter_input_hz(2, 100);
    fpga.set_encoder_position(2, -3);
    // One second turns the two rates into counts, 10 for the virtual counter and 100 for counter
    // 2.
    clock.advance(kSecond);
    struct Case {
        u32 source;
        u32 expected;
    };
    // Source 0 gives the virtual counter, 2 gives counter 2, and 6 gives encoder 2 as a 32-bit
    // negative number. Source 9 selects nothing and reads 0.
    for (const Case& c : {Case{0, 10}, Case{2, 100}, Case{1, 0}, Case{6, static_cast<u32>(-3)}, Case{9, 0}}) {
        fpga.write(kMinSource1, c.source);
        fpga.write(kMinSource2, c.source);
        EXPECT_EQ(fpga.min_value(0), c.expected) << c.source;
        EXPECT_EQ(fpga.read(kLatestMin1), c.expected) << c.source;
        EXPECT_EQ(fpga.read(kLatestMin2), c.expected) << c.source;
    }
    // Pins the second value only. The first still follows its source, left at 9 by the loop, and
    // reads 0. min_value counts from 0, so index 1 is kLatestMin2.
    fpga.poke(kLatestMin2, 77);
    EXPECT_EQ(fpga.min_value(1), 77u);
    EXPECT_EQ(fpga.min_value(0), 0u);
}

TEST(FpgaRegisterTable, HasOneRowPerRegisterInRegisterOrder) {
    std::set<std::string> names;
    u32 previous = 0;
    for (const sim::Fpga::Register& row : sim::Fpga::registers()) {
        EXPECT_TRUE(in_file(row.reg)) << std::hex << row.reg;
        // A strict comparison catches a row out of order and a register listed twice.
        EXPECT_GT(row.reg, previous) << row.name;
        EXPECT_TRUE(names.insert(row.name).second) << row.name;
        // The names are compared as text, so the lookup need not return the same pointer as the
        // table.
        EXPECT_EQ(sim::Fpga::register_name(row.reg), std::string(row.name));
        previous = row.reg;
    }
    EXPECT_STREQ(sim::Fpga::register_name(kEnable), "Enable");
    EXPECT_STREQ(sim::Fpga::register_name(counter_value(3)), "Counter3");
    // Channel numbers start at 0 in the code but at 1 in the names, so channel 7 is Ain8. Counters
    // start at 1 in both.
    EXPECT_STREQ(sim::Fpga::register_name(channel_trigger(7)), "Ain8Trigger");
    // No name is an ordinary answer: 0x1120 lies in the file without a register, and 0x1200 lies
    // past its end.
    EXPECT_EQ(sim::Fpga::register_name(0x1120), nullptr);
    EXPECT_EQ(sim::Fpga::register_name(0x1200), nullptr);
}

TEST_F(FpgaModel, EnableWordReadsTheRunStatus) {
    std::vector<u32> seen;
    fpga.add_write_observer([&](u32 reg, u32 value) {
        if (reg == kEnable)
            seen.push_back(value);
    });
    EXPECT_EQ(fpga.read(kEnable), 0u);
    fpga.write(kEnable, 0x01100000);
    // Reading gives a status of 0 or 1, not the word written. Code that needs the word itself has
    // to use stored().
    EXPECT_EQ(fpga.read(kEnable), 1u);
    EXPECT_EQ(fpga.stored(kEnable), 0x01100000u) << "the stream engine's word";
    fpga.write(kEnable, 0x81100000);
    EXPECT_EQ(fpga.read(kEnable), 1u);
    fpga.write(kEnable, 0x00000400);
    EXPECT_EQ(fpga.read(kEnable), 0u) << "no run bit: stopped";

    // Hardware side: the status reads as poked until the driver writes again; the engine hears
    // nothing of it.
    fpga.poke(kEnable, 0x01000400);
    EXPECT_EQ(fpga.read(kEnable), 0x01000400u);
    EXPECT_EQ(fpga.stored(kEnable), 0x00000400u);
    fpga.write(kEnable, 0);
    // A driver write ends the poked status, even when it writes 0.
    EXPECT_EQ(fpga.read(kEnable), 0u);
    // The poked 0x01000400 is missing here because observers hear driver writes alone.
    EXPECT_EQ(seen, (std::vector<u32>{0x01100000, 0x81100000, 0x00000400, 0}));
}

struct StrayCase {
    const char* name;
    u32 reg;
    u32 value;
    const char* logged; // the whole line, or "" when the write is sound
};

class StrayWrite : public FpgaModel, public testing::WithParamInterface<StrayCase> {};

TEST_P(StrayWrite, IsLoggedOnceWithTheRegistersName) {
    const StrayCase& c = GetParam();
    fpga.write(c.reg, c.value);
    if (*c.logged == 0) {
        // The streamed message is evaluated only if the check fails, so front() is not called on
        // an empty log.
        EXPECT_EQ(log.size(), 0u) << log.lines().front().text;
        return;
    }
    // The value is changed so that the second write is not an exact repeat: the log is kept quiet
    // per register, not per value.
    fpga.write(c.reg, c.value ^ 0x30000000); // stray again, not logged again
    const std::vector<kernel::LogLine> lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, kernel::LogLevel::Warning);
    EXPECT_EQ(lines[0].text, c.logged);
}

// The bits reported as changed are the written value XOR the held one: 0 over a timebase of
// 100000000 gives 0x05f5e100. For bits that are not modelled, those outside the known set are
// listed: 0xFFF on ChannelMask leaves 0x800 beyond 0x7FF.
INSTANTIATE_TEST_SUITE_P(
    Cases, StrayWrite,
    testing::Values(
        StrayCase{"ReadOnlyRegister", kTimebase, 0,
                  "fpga: driver write 0x00000000 to Timebase (0x10fc) changes read-only bits 0x05f5e100"},
        StrayCase{"ReadOnlyComputed", meter_ticks(3), 9,
                  "fpga: driver write 0x00000009 to Meter3Ticks (0x10c0) changes read-only bits 0x00000009"},
        StrayCase{"WordWithoutRegister", 0x1120, 0,
                  "fpga: driver write 0x00000000 to 0x1120, a word without a register"},
        StrayCase{"UnusedEnableBits", kEnable, 0x03000010,
                  "fpga: driver write 0x03000010 to Enable (0x1048) sets unmodelled bits 0x02000000"},
        StrayCase{"DioGapBits", kDio, 0x000000F0,
                  "fpga: driver write 0x000000f0 to Dio (0x1150) sets unmodelled bits 0x000000f0"},
        StrayCase{"MaskBeyondDin1", kChannelMask, 0xFFF,
                  "fpga: driver write 0x00000fff to ChannelMask (0x1050) sets unmodelled bits 0x00000800"},
        StrayCase{"BeyondTheFile", 0x1200, 5,
                  "fpga: driver write 0x00000005 to 0x1200, not a word of the register file"},
        StrayCase{"Unaligned", 0x104a, 5,
                  "fpga: driver write 0x00000005 to 0x104a, not a word of the register file"},
        // Sound writes: levels written back as read, the front end's spare bits, a restart word, a
        // read-only register written with what it holds.
        StrayCase{"DioLevelsWrittenBack", kDio, 0x0001010F, ""},
        StrayCase{"FrontEndSpareBits", kFrontEndHigh, 0xc0009249, ""},
        StrayCase{"RestartWord", kEnable, 0x81100000, ""},
        StrayCase{"ReadOnlyAsRead", kVersion, kDefaultVersion, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FpgaModel, WriteLogKeepsTheNewestDriverWritesWithTheirUnitTime) {
    for (u32 i = 0; i < 40; ++i) {
        clock.set(i * kMs);
        // Time, register and value all depend on i, so each record can be traced back to the write
        // that made it.
        fpga.write(pwm_duty(1 + i % 4), i);
    }
    fpga.poke(kDeviceMode, 3);
    // The count covers all 40 writes, including those already pushed out of the log. The poke just
    // before adds nothing.
    EXPECT_EQ(fpga.write_count(), 40u);
    const std::vector<sim::Fpga::WriteRecord> records = fpga.write_log();
    ASSERT_EQ(records.size(), sim::Fpga::kWriteLogSize);
    for (std::size_t k = 0; k < records.size(); ++k) {
        // Records run from oldest to newest. The last one, at k = kWriteLogSize - 1, is write 39.
        const u32 i = static_cast<u32>(40 - sim::Fpga::kWriteLogSize + k);
        EXPECT_EQ(records[k].reg, pwm_duty(1 + i % 4));
        EXPECT_EQ(records[k].value, i);
        EXPECT_EQ(records[k].time_ns, i * kMs);
    }

    fpga.clear_write_log();
    EXPECT_TRUE(fpga.write_log().empty());
    pulse(counter_value(2));
    // A pulse is two driver writes, 1 and then 0, stamped 1 ms apart by the clock step between
    // them.
    ASSERT_EQ(fpga.write_log().size(), 2u);
    EXPECT_EQ(fpga.write_log()[1].value, 0u);
    EXPECT_EQ(fpga.write_log()[1].time_ns - fpga.write_log()[0].time_ns, kMs);
}
