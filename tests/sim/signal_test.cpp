// The simulated analog signals: shapes, defaults, and reproducible noise.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <set>
#include <thread>

#include "sim/fpga.h"
#include "sim/signal.h"

namespace {

constexpr u64 kMs = 1000000;

sim::SignalParams params(sim::SignalKind kind, double amplitude, double offset, double hz, double noise) {
    sim::SignalParams p;
    p.kind = kind;
    p.amplitude = amplitude;
    p.offset = offset;
    p.frequency_hz = hz;
    p.noise_amplitude = noise;
    return p;
}

} // namespace

TEST(Signals, ShapesAtKnownPhases) {
    sim::Signals s;
    s.set(0, params(sim::SignalKind::Dc, 0, 1.25, 0, 0));
    // Over a 100 ms period the sine peaks at 25 ms, 0.5 + 2.0 = 2.5, and bottoms out at 75 ms, 0.5
    // - 2.0 = -1.5.
    s.set(1, params(sim::SignalKind::Sine, 2.0, 0.5, 10, 0));
    s.set(2, params(sim::SignalKind::Square, 1.0, 0, 100, 0));
    EXPECT_DOUBLE_EQ(s.value(0, 123456789), 1.25);
    EXPECT_NEAR(s.value(1, 25 * kMs), 2.5, 1e-12); // a quarter period
    EXPECT_NEAR(s.value(1, 75 * kMs), -1.5, 1e-12);
    // At 100 Hz a period lasts 10 ms, so 2 ms falls in the high half and 7 ms in the low half.
    EXPECT_DOUBLE_EQ(s.value(2, 2 * kMs), 1.0);
    EXPECT_DOUBLE_EQ(s.value(2, 7 * kMs), -1.0);
    EXPECT_DOUBLE_EQ(s.value(8, 0), 0.0) << "no such channel";
}

TEST(Signals, NoiseIsBoundedAndOnlyInTheNoisyValue) {
    sim::Signals s;
    s.set(3, params(sim::SignalKind::Dc, 0, 1.0, 0, 0.01));
    s.set(4, params(sim::SignalKind::Noise, 0.5, -1.0, 0, 0));
    // The bound below would also hold if noise were never added, so at least one sample has to
    // leave 1.0.
    bool varied = false;
    for (u64 t = 0; t < 1000; ++t) {
        const double v = s.value(3, t * 1000);
        EXPECT_LE(std::abs(v - 1.0), 0.01);
        varied |= v != 1.0;
        // For the Noise kind the amplitude itself bounds the noise: values stay within -1.5 to
        // -0.5, and the noiseless value is the bare offset.
        EXPECT_LE(std::abs(s.value(4, t * 1000) + 1.0), 0.5);
        EXPECT_DOUBLE_EQ(s.noiseless(3, t * 1000), 1.0);
        EXPECT_DOUBLE_EQ(s.noiseless(4, t * 1000), -1.0);
    }
    EXPECT_TRUE(varied);
}

TEST(Signals, NoiseIsAFunctionOfSeedChannelAndTime) {
    sim::Signals a(7);
    sim::Signals b(7);
    sim::Signals c(8);
    int differs_by_seed = 0;
    int differs_by_channel = 0;
    for (u64 t = 0; t < 100; ++t) {
        EXPECT_EQ(a.value(0, t * 777), b.value(0, t * 777));
        // Asking again for the same time must give the same value, so noise cannot depend on how
        // many calls came before.
        EXPECT_EQ(a.value(0, t * 777), a.value(0, t * 777));
        differs_by_seed += a.value(0, t * 777) != c.value(0, t * 777);
        // The channels' default sines differ, so the noiseless part is subtracted to compare the
        // noise alone.
        differs_by_channel += (a.value(0, t) - a.noiseless(0, t)) != (a.value(1, t) - a.noiseless(1, t));
    }
    EXPECT_GT(differs_by_seed, 90);
    EXPECT_GT(differs_by_channel, 90);
}

TEST(Signals, DefaultsAreDistinctSinesWithinTheSmallestDefaultRange) {
    sim::Signals s;
    std::set<double> frequencies;
    std::set<double> amplitudes;
    for (int c = 0; c < sim::Signals::kChannels; ++c) {
        const sim::SignalParams p = s.get(c);
        EXPECT_EQ(p.kind, sim::SignalKind::Sine);
        EXPECT_GT(p.noise_amplitude, 0);
        // The sum is the farthest a sample can get from zero.
        EXPECT_LT(std::abs(p.offset) + p.amplitude + p.noise_amplitude, 10.0);
        EXPECT_LT(std::abs(p.offset) + p.amplitude + p.noise_amplitude, sim::Fpga::input_range_volts(4));
        frequencies.insert(p.frequency_hz);
        amplitudes.insert(p.amplitude);
    }
    // A set drops duplicates, so eight entries mean that no two channels share a frequency.
    EXPECT_EQ(frequencies.size(), 8u);
    EXPECT_EQ(amplitudes.size(), 8u);
}

// A reader never sees a mix of two parameter sets.
TEST(Signals, ReadersSeeWholeParameterSetsWhileAWriterChangesThem) {
    sim::Signals s;
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        for (int i = 0; !stop.load(); ++i) {
            // One number goes into three fields, so a torn read shows up as unequal fields.
            const double v = (i % 2) ? 3.0 : -2.0;
            s.set(5, params(sim::SignalKind::Dc, v, v, v, 0));
        }
    });
    for (int i = 0; i < 100000; ++i) {
        const sim::SignalParams p = s.get(5);
        // Until the writer's first set, channel 5 still holds its default sine, whose fields need
        // not match.
        if (p.kind == sim::SignalKind::Dc) {
            ASSERT_EQ(p.amplitude, p.offset);
            ASSERT_EQ(p.offset, p.frequency_hz);
        }
    }
    // The writer loops until it sees the flag, so join would never return without this store.
    stop.store(true);
    writer.join();
}
