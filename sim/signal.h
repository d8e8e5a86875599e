// The simulated analog inputs: one signal per channel, in volts at the input terminals, as a
// function of unit time. Noise is deterministic (a function of seed, channel and time), so a test
// can reproduce any value.
#pragma once

#include <array>
#include <atomic>
#include <memory>
#include <mutex>

#include "kernel/types.h"
#include "sim/signal_file.h"
#include "sim/spinlock.h"

namespace sim {

enum class SignalKind { Dc, Sine, Square, Noise, File };

struct SignalParams {
    SignalKind kind = SignalKind::Dc;
    double amplitude = 0.0;       // V: peak of the sine, half swing of the square, noise of Noise
    double offset = 0.0;          // V, added to every kind
    double frequency_hz = 0.0;    // sine and square
    double noise_amplitude = 0.0; // V, peak of the uniform noise added to every kind
    // The File kind plays `file` sample-and-hold, each sample times file_scale volts, its first
    // sample from unit time file_start_ns on; at the end it starts again, or holds its last sample
    // when file_loop is false. The file stays with the channel while another kind plays.
    std::shared_ptr<const SignalFile> file;
    double file_scale = 1.0;
    bool file_loop = true;
    u64 file_start_ns = 0;
};

// Volts of a file sample on a channel with parameters p, before noise.
inline double file_volts(const SignalParams& p, float sample) {
    return p.offset + p.file_scale * static_cast<double>(sample);
}
// Whether two parameter sets give the same signal (file fields count for the File kind only).
bool same_signal(const SignalParams& a, const SignalParams& b);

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
    // Every channel that plays a file starts it again from its first sample at unit time t (the
    // player follows the acquisition's start, so a stream meets a recording from its beginning).
    void restart_files(u64 t_ns);
    void set_seed(u64 seed);
    u64 seed() const;

    // Volts at channel `channel` at unit time t_ns; 0 for a channel outside 0..7.
    double value(int channel, u64 t_ns) const;
    // The same without the noise terms.
    double noiseless(int channel, u64 t_ns) const;
    // The white noise added to channel `channel` at t_ns for a noise amplitude of 1 V (the
    // parameters' noise_amplitude scales it).
    double white_noise(int channel, u64 t_ns) const;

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
        // The file behind a lock of its own (the standard atomic shared pointer hides its lock
        // from the thread checker); held for a pointer copy only.
        mutable SpinLock file_lock;
        std::shared_ptr<const SignalFile> file;
        std::atomic<double> file_scale{1.0};
        std::atomic<bool> file_loop{true};
        std::atomic<u64> file_start_ns{0};
    };

    // The parameters as get() reads them; the file only when `with_file` or the kind plays it.
    SignalParams read(int channel, bool with_file) const;
    void store(Slot& s, const SignalParams& params);
    static double shape(const SignalParams& params, u64 t_ns);
    double noise(int channel, u64 t_ns, u64 stream) const;
    double evaluate(int channel, u64 t_ns, bool with_noise) const;

    std::array<Slot, kChannels> m_slots;
    std::atomic<u64> m_seed;
    std::mutex m_write_mutex; // one writer at a time per sequence counter
};

} // namespace sim
