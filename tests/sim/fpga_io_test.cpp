// The FPGA model's digital and auxiliary outputs at exact unit times: what each line does and the
// level it shows in every mode, the PWM waveform, trigger output pulses, and the generators as the
// control device reads them.
#include <gtest/gtest.h>

#include <memory>

#include "sim/fpga.h"
#include "sim/fpga_regs.h"
#include "tests/support/booted_unit.h"
#include "tests/support/manual_clock.h"

namespace {

using namespace sim::fpga;
using Function = sim::Fpga::LineFunction;

constexpr u64 kUs = 1000;
constexpr u64 kMs = 1000000;

class FpgaIoTest : public ::testing::Test {
protected:
    FpgaIoTest() {
        tmtest::BootOptions options = tmtest::hardware_only();
        options.clock = [this] {
            auto clock = std::make_unique<tmtest::ManualClock>();
            m_clock = clock.get();
            return clock;
        };
        m_unit = std::make_unique<tmtest::BootedUnit>(std::move(options));
    }
    sim::Fpga& fpga() { return m_unit->fpga(); }
    void at(u64 ns) { m_clock->set(ns); }
    int level(int line) { return fpga().line_state(line).level; }

    tmtest::ManualClock* m_clock = nullptr;
    std::unique_ptr<tmtest::BootedUnit> m_unit;
};

TEST_F(FpgaIoTest, EachLineReportsItsFunctionByItsFirstSetFlag) {
    struct Case {
        u32 flags; // of line 1.2
        Function function;
        int level;
    };
    // Inputs low, output bit of line 1.2 set, trigger level high (idle low), generator 2 off.
    const Case cases[] = {
        {0, Function::Input, 0},
        {dio_flag_output(1), Function::Output, 1},
        {dio_flag_ds18b20(1), Function::OneWire, 1},
        {dio_flag_pwm(1) | dio_flag_output(1), Function::Pwm, 0},
        {dio_flag_trigger(1) | dio_flag_pwm(1), Function::TriggerOutput, 0},
    };
    fpga().write(kTriggerOutputLevel, kTriggerOutputHigh);
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.function));
        fpga().write(kDio, c.flags | dio_output_bit(1));
        const sim::Fpga::LineState state = fpga().line_state(1);
        EXPECT_EQ(state.function, c.function);
        EXPECT_EQ(state.level, c.level);
        EXPECT_EQ((fpga().read(kDio) >> 1) & 1, static_cast<u32>(c.level));
    }
    fpga().write(kDio, 0);
    fpga().set_din_input(1, 1);
    EXPECT_EQ(level(1), 1);
}

// Generator 2 at 100 ticks per period and 25 high (1 us at 100 MHz): line 1.2 is high for the
// first 250 ns of each microsecond.
TEST_F(FpgaIoTest, APwmLineIsHighForTheDutyFractionOfEachPeriod) {
    fpga().write(pwm_period(2), 100);
    fpga().write(pwm_duty(2), 25);
    fpga().write(kDio, dio_flag_pwm(1));
    const std::pair<u64, int> samples[] = {
        {0, 1}, {240, 1}, {250, 0}, {999, 0}, {1000, 1}, {7249, 1}, {7250, 0},
    };
    for (const auto& [t, expected] : samples) {
        SCOPED_TRACE(t);
        at(5 * kMs + t);
        EXPECT_EQ(level(1), expected);
    }
    fpga().write(pwm_duty(2), 100);
    at(5 * kMs + 999);
    EXPECT_EQ(level(1), 1) << "full on";
    fpga().write(pwm_period(2), 0);
    EXPECT_EQ(level(1), 0) << "no period, no output";
}

TEST_F(FpgaIoTest, TheGeneratorsAsTheyRun) {
    fpga().write(pwm_period(3), 142);
    fpga().write(pwm_duty(3), 42);
    fpga().write(pwm_period(4), 10);
    fpga().write(pwm_duty(4), 4000000000u);
    const sim::Fpga::PwmOutput three = fpga().pwm_output(3);
    EXPECT_EQ(three.period_ticks, 142u);
    EXPECT_EQ(three.high_ticks, 42u);
    EXPECT_EQ(three.timebase_hz, 100000000u);
    EXPECT_EQ(fpga().pwm_output(4).high_ticks, 10u) << "never more than the period";
    EXPECT_EQ(fpga().pwm_output(5).period_ticks, 0u);
}

// A pulse takes the level setting for its width; the line idles at the inverse. The width is the
// one programmed when the pulse starts.
TEST_F(FpgaIoTest, ATriggerOutputPulseLastsItsWidthAtItsLevel) {
    fpga().write(kDio, dio_flag_trigger(3));
    fpga().write(kTriggerOutputWidth, 1000); // 10 us
    at(1 * kMs);
    EXPECT_EQ(level(3), 1) << "idles high for a low pulse";
    fpga().fire_trigger_output(2 * kMs);
    fpga().write(kTriggerOutputWidth, 5);
    const std::pair<u64, int> samples[] = {
        {2 * kMs - 1, 1}, {2 * kMs, 0}, {2 * kMs + 9999, 0}, {2 * kMs + 10 * kUs, 1}};
    for (const auto& [t, expected] : samples) {
        SCOPED_TRACE(t);
        at(t);
        EXPECT_EQ(level(3), expected);
    }
    sim::Fpga::TriggerPulses pulses = fpga().trigger_output_pulses();
    EXPECT_EQ(pulses.count, 1u);
    EXPECT_EQ(pulses.last_width_ticks, 1000u);
    EXPECT_EQ(pulses.last_width_ns, 10 * kUs);
    EXPECT_EQ(pulses.last_start_ns, 2 * kMs);

    fpga().write(kTriggerOutputLevel, kTriggerOutputHigh);
    fpga().fire_trigger_output(3 * kMs);
    at(3 * kMs);
    EXPECT_EQ(level(3), 1) << "a high pulse";
    at(3 * kMs + 50);
    EXPECT_EQ(level(3), 0) << "5 ticks are 50 ns";
    EXPECT_EQ(fpga().trigger_output_pulses().count, 2u);
    fpga().clear_trigger_output_pulses();
    EXPECT_EQ(fpga().trigger_output_pulses().count, 0u);
    EXPECT_EQ(fpga().trigger_output_pulses().last_width_ticks, 5u);

    fpga().set_timebase_hz(0);
    fpga().fire_trigger_output(4 * kMs);
    EXPECT_EQ(fpga().trigger_output_pulses().last_width_ns, 0u) << "no timebase, no width";
}

} // namespace
