// Signal shapes and the deterministic noise of the simulated analog inputs.
#include "sim/signal.h"

#include <cmath>
#include <numbers>
#include <thread>

#include "sim/rng.h"

namespace sim {

namespace {

// Keeps the parameters of eight channels in slots and turns them into volts at a given unit time.
// Writers hold m_write_mutex and pass through store, which leaves the slot's sequence number odd
// while the fields change; read copies the fields without that mutex and tries again until the
// number is even and unchanged. evaluate works from one such copy and sums offset, shape and
// noise, so a sample does not mix two settings. Noise is computed from seed, stream, channel and
// time, with no generator state to keep in step between threads.
constexpr u64 kWhiteNoise = 0x6E6F697365ull;  // the noise added to every kind
constexpr u64 kSignalNoise = 0x7369676E61ull; // the Noise kind's own signal

} // namespace

Signals::Signals(u64 seed) : m_seed(seed) {
    for (int c = 0; c < kChannels; ++c)
        set(c, default_params(c));
}

SignalParams Signals::default_params(int channel) {
    SignalParams p;
    p.kind = SignalKind::Sine;
    p.amplitude = 0.5 * (channel + 1);
    p.frequency_hz = 10.0 * (channel + 1);
    p.noise_amplitude = 0.001;
    return p;
}

// Doubles are compared exactly. The file is compared by pointer, so the same recording loaded
// twice counts as two different signals.
bool same_signal(const SignalParams& a, const SignalParams& b) {
    const bool same = a.kind == b.kind && a.amplitude == b.amplitude && a.offset == b.offset &&
                      a.frequency_hz == b.frequency_hz && a.noise_amplitude == b.noise_amplitude;
    if (!same || a.kind != SignalKind::File)
        return same;
    return a.file == b.file && a.file_scale == b.file_scale && a.file_loop == b.file_loop &&
           a.file_start_ns == b.file_start_ns;
}

// Release stores and acquire loads of the fields (no fences): a reader that sees any new field
// also sees the odd sequence number before it, and so retries.
void Signals::store(Slot& s, const SignalParams& params) {
    // The caller holds m_write_mutex, or has the slot to itself. This increment makes the number
    // odd, and its acquire half keeps the field stores below from moving ahead of it.
    s.sequence.fetch_add(1, std::memory_order_acq_rel);
    s.kind.store(static_cast<int>(params.kind), std::memory_order_release);
    s.amplitude.store(params.amplitude, std::memory_order_release);
    s.offset.store(params.offset, std::memory_order_release);
    s.frequency_hz.store(params.frequency_hz, std::memory_order_release);
    s.noise_amplitude.store(params.noise_amplitude, std::memory_order_release);
    // Copied before the lock is taken, so that the spinlock covers a pointer swap and no reference
    // counting.
    std::shared_ptr<const SignalFile> file = params.file;
    s.file_lock.lock();
    s.file.swap(file);
    s.file_lock.unlock(); // the file replaced goes outside the lock
    s.file_scale.store(params.file_scale, std::memory_order_release);
    s.file_loop.store(params.file_loop, std::memory_order_release);
    s.file_start_ns.store(params.file_start_ns, std::memory_order_release);
    s.sequence.fetch_add(1, std::memory_order_release);
}

void Signals::set(int channel, const SignalParams& params) {
    if (channel < 0 || channel >= kChannels)
        return;
    // Two writers at once would bring the number back to even with both still storing, and readers
    // would accept a mixture.
    std::lock_guard<std::mutex> guard(m_write_mutex);
    store(m_slots[channel], params);
}

void Signals::restart_files(u64 t_ns) {
    std::lock_guard<std::mutex> guard(m_write_mutex);
    for (int c = 0; c < kChannels; ++c) {
        // Read and stored under one hold of the write mutex, so a set() of the same channel cannot
        // fall in between and be lost.
        SignalParams p = read(c, true);
        if (p.kind != SignalKind::File)
            continue;
        p.file_start_ns = t_ns;
        store(m_slots[c], p);
    }
}

SignalParams Signals::read(int channel, bool with_file) const {
    SignalParams p;
    const Slot& s = m_slots[channel];
    for (;;) {
        const u32 before = s.sequence.load(std::memory_order_acquire);
        if (before & 1) {
            std::this_thread::yield(); // a writer is between its two increments
            continue;
        }
        p.kind = static_cast<SignalKind>(s.kind.load(std::memory_order_acquire));
        p.amplitude = s.amplitude.load(std::memory_order_acquire);
        p.offset = s.offset.load(std::memory_order_acquire);
        p.frequency_hz = s.frequency_hz.load(std::memory_order_acquire);
        p.noise_amplitude = s.noise_amplitude.load(std::memory_order_acquire);
        // The file pointer costs a reference count: the sample path of the other kinds skips it.
        if (with_file || p.kind == SignalKind::File) {
            s.file_lock.lock();
            p.file = s.file;
            s.file_lock.unlock();
            p.file_scale = s.file_scale.load(std::memory_order_acquire);
            p.file_loop = s.file_loop.load(std::memory_order_acquire);
            p.file_start_ns = s.file_start_ns.load(std::memory_order_acquire);
        }
        // A writer that began or finished since the first load has moved the number, and the copy
        // is dropped.
        if (s.sequence.load(std::memory_order_acquire) == before)
            return p;
    }
}

// A channel outside 0..7 reads as a Dc signal of 0 V, not as default_params.
SignalParams Signals::get(int channel) const {
    if (channel < 0 || channel >= kChannels)
        return {};
    return read(channel, true);
}

void Signals::set_seed(u64 seed) {
    m_seed.store(seed, std::memory_order_relaxed);
}
u64 Signals::seed() const {
    return m_seed.load(std::memory_order_relaxed);
}

double Signals::shape(const SignalParams& p, u64 t_ns) {
    // Only the fraction of the cycle count matters, which keeps the shape exact at any phase.
    const double seconds = static_cast<double>(t_ns) * 1e-9;
    // At 10 Hz and 75 ms this is 0.75 cycles: the sine is at -amplitude and the square in its low
    // half. At 1.075 s the count is 10.75 and the phase again 0.75.
    const double cycles = p.frequency_hz * seconds;
    const double phase = cycles - std::floor(cycles);
    switch (p.kind) {
    case SignalKind::Sine:
        return p.amplitude * std::sin(2.0 * std::numbers::pi * phase);
    case SignalKind::Square:
        return phase < 0.5 ? p.amplitude : -p.amplitude;
    case SignalKind::File:
        if (!p.file)
            return 0.0;
        // A time before file_start_ns counts as 0, as the unsigned difference would wrap.
        return p.file_scale * static_cast<double>(p.file->at(
                                  t_ns > p.file_start_ns ? t_ns - p.file_start_ns : 0, p.file_loop));
    // The Noise kind's random part is added in evaluate, so noiseless gives its offset alone.
    case SignalKind::Dc:
    case SignalKind::Noise:
        break;
    }
    return 0.0;
}

double Signals::noise(int channel, u64 t_ns, u64 stream) const {
    // Seed and channel are mixed before the time joins them, so neighbouring channels get keys far
    // apart. The stream keeps the two noises of a Noise channel from being the same draw.
    const u64 key = mix64(seed() ^ stream) ^ mix64(static_cast<u64>(channel) + 1) ^ t_ns;
    return unit_noise(mix64(key));
}

double Signals::evaluate(int channel, u64 t_ns, bool with_noise) const {
    if (channel < 0 || channel >= kChannels)
        return 0.0;
    const SignalParams p = read(channel, false);
    double v = p.offset + shape(p, t_ns);
    if (with_noise) {
        if (p.kind == SignalKind::Noise)
            v += p.amplitude * noise(channel, t_ns, kSignalNoise);
        if (p.noise_amplitude != 0.0)
            v += p.noise_amplitude * noise(channel, t_ns, kWhiteNoise);
    }
    return v;
}

double Signals::value(int channel, u64 t_ns) const {
    return evaluate(channel, t_ns, true);
}
double Signals::noiseless(int channel, u64 t_ns) const {
    return evaluate(channel, t_ns, false);
}
// Uses the stream evaluate adds, so for kinds other than Noise value() is noiseless() plus
// noise_amplitude times this, up to rounding.
double Signals::white_noise(int channel, u64 t_ns) const {
    return noise(channel, t_ns, kWhiteNoise);
}

} // namespace sim
