// PWM generators on the booted unit: start-up values, the carrier frequency and duty cycle
// arithmetic at the ordinary points and at the 32- and 64-bit extremes, the duty kept across a
// carrier change, a period of 0, and the Available texts.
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

std::string pwm(int n, const char* what) {
    return "Pwm" + std::to_string(n) + what;
}
u32 period(BootedUnit& u, int n) {
    return u.fpga().stored(regs::kFpgaPwmPeriod(static_cast<unsigned>(n)));
}
u32 duty(BootedUnit& u, int n) {
    return u.fpga().stored(regs::kFpgaPwmDuty(static_cast<unsigned>(n)));
}

TEST(Pwm, EveryGeneratorStartsAtOneHertzAndDutyZero) {
    BootedUnit u;
    for (int n = 1; n <= 4; ++n) {
        SCOPED_TRACE(n);
        EXPECT_EQ(period(u, n), 100000000u);
        EXPECT_EQ(duty(u, n), 0u);
        EXPECT_EQ(u.read_attr(pwm(n, "CarrierFrequency")), "1.000\n");
        EXPECT_EQ(u.read_attr(pwm(n, "DutyCycle")), "0.000000000000\n");
        EXPECT_EQ(u.read_attr(pwm(n, "CarrierFrequencyAvailable")), "0.050~1000000.000\n");
        EXPECT_EQ(u.read_attr(pwm(n, "DutyCycleAvailable")), "0.000000000000~1.000000000000\n");
    }
    EXPECT_EQ(u.read_attr("PwmList"), "Pwm1,Pwm2,Pwm3,Pwm4\n");
}

struct CarrierCase {
    u32 clk;
    const char* text;
    ssize_t result; // 0: the text's length
    u32 period;     // when accepted
    const char* reads;
};

TEST(PwmCarrier, WritesThePeriodInTicksAndReadsItBack) {
    BootedUnit u;
    const CarrierCase cases[] = {
        {100000000, "1000", 0, 100000, "1000.000\n"},
        {100000000, "700000", 0, 142, "704225.352\n"},
        {100000000, "0.050", 0, 2000000000, "0.050\n"},
        {100000000, "0.0509", 0, 2000000000, "0.050\n"},
        {100000000, "1000000", 0, 100, "1000000.000\n"},
        {100000000, "1\n", 0, 100000000, "1.000\n"},
        {100000000, "0.049", -EINVAL, 0, nullptr},
        {100000000, "1000000.001", -EINVAL, 0, nullptr},
        {100000000, "-5", -EINVAL, 0, nullptr},
        {100000000, "", -EINVAL, 0, nullptr},
        {100000000, "fast", -EINVAL, 0, nullptr},
        {125000000, "0.050", 0, 2500000000u, "0.050\n"},
        // The slowest carriers at the fastest timebases need more than 32 bits of period.
        {4294967295u, "1", 0, 4294967295u, "1.000\n"},
        {4294967295u, "0.999", -EINVAL, 0, nullptr},
        {4294967295u, "0.050", -EINVAL, 0, nullptr},
        {214748364, "0.050", 0, 4294967280u, "0.050\n"},
        // A period under one tick cannot be produced.
        {1000, "1000000", -EINVAL, 0, nullptr},
    };
    for (const CarrierCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.clk) + " Hz <- '" + c.text + "'");
        u.fpga().set_timebase_hz(c.clk);
        u.fpga().poke(regs::kFpgaPwmPeriod(2), 12345);
        u.fpga().poke(regs::kFpgaPwmDuty(2), 0);
        const ssize_t expected = c.result ? c.result : static_cast<ssize_t>(std::string(c.text).size());
        EXPECT_EQ(u.write_attr("Pwm2CarrierFrequency", c.text), expected);
        EXPECT_EQ(period(u, 2), c.result ? 12345u : c.period);
        if (c.reads) {
            EXPECT_EQ(u.read_attr("Pwm2CarrierFrequency"), c.reads);
        }
    }
}

// Millihertz are not cut to 32 bits: a short period at a fast timebase reads in full.
TEST(PwmCarrier, ReadsFastCarriersInFull) {
    BootedUnit u;
    u.fpga().set_timebase_hz(4294967295u);
    u.fpga().poke(regs::kFpgaPwmPeriod(1), 1);
    EXPECT_EQ(u.read_attr("Pwm1CarrierFrequency"), "4294967295.000\n");
    u.fpga().set_timebase_hz(100000000);
    u.fpga().poke(regs::kFpgaPwmPeriod(1), 3);
    EXPECT_EQ(u.read_attr("Pwm1CarrierFrequency"), "33333333.333\n");
}

struct DutyCase {
    u32 period;
    const char* text;
    ssize_t result; // 0: the text's length
    u32 duty;       // when accepted
    const char* reads;
};

TEST(PwmDuty, WritesTheOnTimeAsAFractionOfThePeriod) {
    BootedUnit u;
    const DutyCase cases[] = {
        {100000, "0.25", 0, 25000, "0.250000000000\n"},
        {100000, "-0.5", 0, 0, "0.000000000000\n"},
        {100000, "1.5", 0, 100000, "1.000000000000\n"},
        {100000, "1", 0, 100000, "1.000000000000\n"},
        {100000, "0.0000000001", 0, 0, "0.000000000000\n"},
        {100000, "0.99999999999", 0, 99999, "0.999990000000\n"},
        {33333333, "0.333333333333", 0, 11111110, "0.333333303333\n"},
        {3, "0.5", 0, 1, "0.333333333333\n"},
        // v x P passes 2^64 here and is still exact.
        {4294967295u, "0.9999999999", 0, 4294967294u, "0.999999999767\n"},
        {4294967295u, "0.5", 0, 2147483647u, "0.499999999883\n"},
        {4294967295u, "0.0000000001", 0, 0, "0.000000000000\n"},
        {100000, "", -EINVAL, 0, nullptr},
        {100000, "half", -EINVAL, 0, nullptr},
    };
    for (const DutyCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.period) + " <- '" + c.text + "'");
        u.fpga().poke(regs::kFpgaPwmPeriod(3), c.period);
        u.fpga().poke(regs::kFpgaPwmDuty(3), 777);
        const ssize_t expected = c.result ? c.result : static_cast<ssize_t>(std::string(c.text).size());
        EXPECT_EQ(u.write_attr("Pwm3DutyCycle", c.text), expected);
        EXPECT_EQ(duty(u, 3), c.result ? 777u : c.duty);
        if (c.reads) {
            EXPECT_EQ(u.read_attr("Pwm3DutyCycle"), c.reads);
        }
    }
}

TEST(PwmDuty, AnOnTimeBeyondThePeriodReadsAsOne) {
    BootedUnit u;
    u.fpga().poke(regs::kFpgaPwmPeriod(4), 1000);
    u.fpga().poke(regs::kFpgaPwmDuty(4), 4294967295u);
    EXPECT_EQ(u.read_attr("Pwm4DutyCycle"), "1.000000000000\n");
    u.fpga().poke(regs::kFpgaPwmDuty(4), 1);
    EXPECT_EQ(u.read_attr("Pwm4DutyCycle"), "0.001000000000\n");
}

TEST(PwmCarrier, ANewCarrierKeepsTheDutyCycleAsAFraction) {
    BootedUnit u;
    ASSERT_GT(u.write_attr("Pwm1CarrierFrequency", "1000"), 0);
    ASSERT_GT(u.write_attr("Pwm1DutyCycle", "0.3"), 0);
    EXPECT_EQ(duty(u, 1), 30000u);
    ASSERT_EQ(u.write_attr("Pwm1CarrierFrequency", "700000"), 6);
    EXPECT_EQ(period(u, 1), 142u);
    EXPECT_EQ(duty(u, 1), 42u);
    EXPECT_EQ(u.read_attr("Pwm1DutyCycle"), "0.295774647887\n");
    // Full on stays full on.
    ASSERT_GT(u.write_attr("Pwm1DutyCycle", "1"), 0);
    ASSERT_GT(u.write_attr("Pwm1CarrierFrequency", "3"), 0);
    EXPECT_EQ(duty(u, 1), period(u, 1));
    // Another generator is not touched.
    EXPECT_EQ(period(u, 2), 100000000u);
}

// Before programming, a period of 0 has no frequency and no duty cycle: the reads and a carrier
// write fail with -ERANGE and change nothing; a duty write stores 0.
TEST(PwmCarrier, APeriodOfZeroIsOutOfRange) {
    BootedUnit u;
    u.fpga().poke(regs::kFpgaPwmPeriod(2), 0);
    u.fpga().poke(regs::kFpgaPwmDuty(2), 5);
    ssize_t error = 0;
    EXPECT_EQ(u.read_attr("Pwm2CarrierFrequency", &error), std::nullopt);
    EXPECT_EQ(error, -ERANGE);
    EXPECT_EQ(u.read_attr("Pwm2DutyCycle", &error), std::nullopt);
    EXPECT_EQ(error, -ERANGE);
    EXPECT_EQ(u.write_attr("Pwm2CarrierFrequency", "1000"), -ERANGE);
    EXPECT_EQ(period(u, 2), 0u);
    EXPECT_EQ(duty(u, 2), 5u);
    EXPECT_EQ(u.write_attr("Pwm2DutyCycle", "0.5"), 3);
    EXPECT_EQ(duty(u, 2), 0u);
}

// Carrier and duty writes of one generator from several clients never leave an on-time that is
// not the written fraction of the period in force.
TEST(PwmConcurrency, CarrierAndDutyWritesOfOneGeneratorDoNotInterleave) {
    BootedUnit u;
    ASSERT_GT(u.write_attr("Pwm4DutyCycle", "0.5"), 0);
    std::vector<std::thread> clients;
    for (int k = 0; k < 3; ++k) {
        clients.emplace_back([&u, k] {
            for (int i = 0; i < 100; ++i)
                u.write_attr("Pwm4CarrierFrequency", (k + i) % 2 ? "1000" : "250");
        });
    }
    clients.emplace_back([&u] {
        for (int i = 0; i < 100; ++i)
            u.write_attr("Pwm4DutyCycle", "0.5");
    });
    for (std::thread& t : clients)
        t.join();
    EXPECT_EQ(duty(u, 4), period(u, 4) / 2);
}

} // namespace
