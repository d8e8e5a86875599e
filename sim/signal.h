// The simulated analog inputs: one signal per channel, in volts at the input terminals, as a
// function of unit time. Noise is deterministic (a function of seed, channel and time), so a test
// can reproduce any value.
#pragma once

#include <array>
#include <atomic>
#include <mutex>

#include "kernel/types.h"

namespace sim {

enum class SignalKind { Dc, Sine, Square, Noise };

struct SignalParams {
    SignalKind kind = SignalKind::Dc;
    double amplitude = 0.0;       // V: peak of the sine, half swing of the square, noise of Noise
    double offset = 0.0;          // V, added to every kind
    double frequency_hz = 0.0;    // sine and square
    double noise_amplitude = 0.0; // V, peak of the uniform noise added to every kind
};

class Signals {
public:
    static constexpr int kChannels = 8;

    explicit Signals(u64 seed = 1);
    Signals(const Signals&) = delete;
    Signals& operator=(const Signals&) = delete;

    // A sine per channel of distinct frequency (10 Hz x (c + 1)) and amplitude (0.5 V x (c + 1)),
    // plus 1 mV of noise: all within the smallest range the default front end offers.
    static SignalParams default_params(int channel);

    void set(int channel, const SignalParams& params);
    SignalParams get(int channel) const;
    void set_seed(u64 seed);
    u64 seed() const;

    // Volts at channel `channel` at unit time t_ns; 0 for a channel outside 0..7.
    double value(int channel, u64 t_ns) const;
    // The same without the noise terms.
    double noiseless(int channel, u64 t_ns) const;

private:
    // Each channel's parameters behind a sequence counter: readers (the sample path) never block,
    // and retry when a writer changed the channel while they read it.
    struct Slot {
        std::atomic<u32> sequence{0};
        std::atomic<int> kind{0};
        std::atomic<double> amplitude{0};
        std::atomic<double> offset{0};
        std::atomic<double> frequency_hz{0};
        std::atomic<double> noise_amplitude{0};
    };

    static double shape(const SignalParams& params, u64 t_ns);
    double noise(int channel, u64 t_ns, u64 stream) const;
    double evaluate(int channel, u64 t_ns, bool with_noise) const;

    std::array<Slot, kChannels> m_slots;
    std::atomic<u64> m_seed;
    std::mutex m_write_mutex; // one writer at a time per sequence counter
};

} // namespace sim
