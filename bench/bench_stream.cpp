// The FPGA stream engine: unpaced generation into 1 MiB DMA blocks against memcpy of the same
// bytes into the same blocks (measured in the same run, reported as a ratio), and paced streaming
// of all eleven channels at 1496000 scans per second with the engine thread's CPU use, for the
// default sines and for recorded files played on the analog channels.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kernel/dma.h"
#include "sim/fpga.h"
#include "sim/fpga_regs.h"
#include "sim/signal.h"
#include "sim/signal_file.h"
#include "sim/stream_engine.h"
#include "sim/unit.h"
#include "tests/support/booted_unit.h"
#include "tests/support/spi.h"

namespace {

using namespace sim::fpga;

constexpr u32 kRun = 1u << 24;
constexpr size_t kBlockBytes = 1 << 20;
constexpr u32 kFullRateMhz = 1496000000;

// Hands every completed block straight back to the engine, as a reader keeping up would.
class Recycler final : public kernel::DmaCompletion {
public:
    explicit Recycler(sim::StreamEngine& engine) : m_engine(engine) {}
    void dma_complete(void* cookie, size_t bytes) override {
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            m_bytes += bytes;
            ++m_blocks;
            m_cv.notify_all();
        }
        if (m_recycle)
            m_engine.submit({static_cast<u8*>(cookie), kBlockBytes, cookie}, this);
    }
    void wait_blocks(u64 count) {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_cv.wait(lock, [&] { return m_blocks >= count; });
    }
    u64 blocks() {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_blocks;
    }
    u64 bytes() {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_bytes;
    }
    void set_recycle(bool recycle) { m_recycle = recycle; }

private:
    sim::StreamEngine& m_engine;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    u64 m_bytes = 0;
    u64 m_blocks = 0;
    std::atomic<bool> m_recycle{false};
};

// A unit on a temporary root, real time, its chips converting at the full rate.
class BenchUnit {
public:
    explicit BenchUnit(u32 timebase_hz) : m_unit(options(timebase_hz)) {
        m_unit->stream_engine().set_signals(&m_unit->signals());
        tmtest::chip_set_rate(m_unit.adc(0), kFullRateMhz);
        tmtest::chip_set_rate(m_unit.adc(1), kFullRateMhz);
    }
    ~BenchUnit() { stop(); }
    sim::Unit& unit() { return m_unit.unit(); }
    void start(u32 mask, u32 divider) {
        m_unit->fpga().write(kChannelMask, mask);
        m_unit->fpga().write(kDivider, divider);
        m_unit->fpga().write(kTriggerMode, 1);
        m_unit->fpga().write(kEnable, kRun);
    }
    // Stops the stream and takes every block back: afterwards the engine touches none of them.
    void stop() {
        m_unit->fpga().write(kEnable, 0);
        m_unit->stream_engine().terminate_all();
    }

private:
    static tmtest::BootOptions options(u32 timebase_hz) {
        tmtest::BootOptions o;
        o.timebase_hz = timebase_hz;
        o.clock = [] { return std::make_unique<kernel::RealClock>(); };
        o.load_driver = false;
        return o;
    }
    tmtest::BootedUnit m_unit;
};

std::vector<u8*> touched_blocks(std::vector<std::unique_ptr<u8[]>>& storage, int count) {
    std::vector<u8*> blocks;
    for (int i = 0; i < count; ++i) {
        storage.push_back(std::make_unique<u8[]>(kBlockBytes));
        memset(storage.back().get(), 0, kBlockBytes);
        blocks.push_back(storage.back().get());
    }
    return blocks;
}

// Unpaced generation of the channels in the mask (state.range(0)) into eight 1 MiB blocks per
// iteration, timed against memcpy of the same bytes into the same blocks.
void BM_UnpacedGeneration(benchmark::State& state) {
    constexpr int kBlocks = 8;
    BenchUnit bench(100000000);
    sim::StreamEngine& engine = bench.unit().stream_engine();
    engine.set_pacing(sim::Pacing::Unpaced);
    Recycler sink(engine);
    std::vector<std::unique_ptr<u8[]>> storage;
    std::vector<u8*> blocks = touched_blocks(storage, kBlocks);
    std::vector<u8> source(kBlockBytes, 0x5A);

    const u32 mask = static_cast<u32>(state.range(0));
    const size_t scan_bytes = 4 * static_cast<size_t>(__builtin_popcount(mask));
    const size_t used = kBlockBytes / scan_bytes * scan_bytes;
    bench.start(mask, 2);
    // One round to build the period tables before timing.
    for (u8* b : blocks)
        engine.submit({b, kBlockBytes, b}, &sink);
    u64 expected = kBlocks;
    sink.wait_blocks(expected);

    double gen_seconds = 0;
    double copy_seconds = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        for (u8* b : blocks)
            engine.submit({b, kBlockBytes, b}, &sink);
        expected += kBlocks;
        sink.wait_blocks(expected);
        auto t1 = std::chrono::steady_clock::now();
        for (u8* b : blocks)
            memcpy(b, source.data(), used);
        benchmark::ClobberMemory();
        auto t2 = std::chrono::steady_clock::now();
        const double gen = std::chrono::duration<double>(t1 - t0).count();
        gen_seconds += gen;
        copy_seconds += std::chrono::duration<double>(t2 - t1).count();
        state.SetIterationTime(gen);
    }
    const double bytes = static_cast<double>(state.iterations()) * kBlocks * used;
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
    state.counters["gen_GBps"] = bytes / gen_seconds / 1e9;
    state.counters["memcpy_GBps"] = bytes / copy_seconds / 1e9;
    state.counters["vs_memcpy"] = copy_seconds / gen_seconds;
    state.counters["scan_bytes"] = static_cast<double>(scan_bytes);
    bench.stop();
}
BENCHMARK(BM_UnpacedGeneration)
    ->Arg(0x7FF) // all eleven channels
    ->Arg(0x0FF) // the eight analog channels
    ->Arg(0x405) // AIN1, AIN3, DIN1
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The signals of the full-rate benchmarks. 1: the default sines through the period tables; 0:
// every sample converted through the FPGA model; 2: each analog channel plays a recording of a
// quarter second at the scan rate instead (a capture played back), 3: one at 48 kHz, held between
// its samples. `noise` 1 keeps the unit's default 1 mV of noise on every analog channel, 0 sets
// it to 0, so that a recording and a sine compare with the same noise.
void choose_signals(BenchUnit& bench, int64_t choice, int64_t noise) {
    const double noise_volts = noise != 0 ? sim::Signals::default_params(0).noise_amplitude : 0.0;
    if (choice == 0)
        bench.unit().stream_engine().set_signals(nullptr);
    for (int c = 0; c < sim::Signals::kChannels; ++c) {
        sim::SignalParams p = sim::Signals::default_params(c);
        if (choice >= 2) {
            const double rate = choice == 2 ? 1496000.0 : 48000.0;
            std::vector<float> samples(static_cast<size_t>(rate / 4));
            for (size_t i = 0; i < samples.size(); ++i)
                samples[i] = static_cast<float>(0.5 * (c + 1) * std::sin(i * 0.001 * (c + 1)));
            p = {};
            p.kind = sim::SignalKind::File;
            p.file = std::make_shared<const sim::SignalFile>("bench:1", std::move(samples), 1e9 / rate);
        }
        p.noise_amplitude = noise_volts;
        bench.unit().signals().set(c, p);
    }
}

// The same signals generated unpaced at the full rate's scan period (all eleven channels,
// timebase 95744000 Hz, divider 2), in engine thread CPU per scan: the steady state of the
// paced benchmark without its sleeps, and repeatable enough for an instruction count. Four
// rounds of eight 1 MiB blocks before timing convert the recordings' first quarter second.
void BM_UnpacedSignals(benchmark::State& state) {
    constexpr int kBlocks = 8;
    BenchUnit bench(95744000);
    sim::StreamEngine& engine = bench.unit().stream_engine();
    engine.set_pacing(sim::Pacing::Unpaced);
    choose_signals(bench, state.range(0), state.range(1));
    Recycler sink(engine);
    std::vector<std::unique_ptr<u8[]>> storage;
    std::vector<u8*> blocks = touched_blocks(storage, kBlocks);
    bench.start(0x7FF, 2);
    u64 expected = 0;
    auto round = [&] {
        for (u8* b : blocks)
            engine.submit({b, kBlockBytes, b}, &sink);
        expected += kBlocks;
        sink.wait_blocks(expected);
    };
    for (int i = 0; i < 4; ++i)
        round();
    const u64 cpu0 = engine.thread_cpu_ns();
    const u64 scans0 = engine.scans_produced();
    for (auto _ : state)
        round();
    const double scans = static_cast<double>(engine.scans_produced() - scans0);
    state.counters["cpu_ns_per_scan"] = static_cast<double>(engine.thread_cpu_ns() - cpu0) / scans;
    bench.stop();
}
BENCHMARK(BM_UnpacedSignals)
    ->ArgNames({"signals", "noise"})
    ->ArgsProduct({{1, 2, 3}, {0, 1}})
    ->Unit(benchmark::kMillisecond);

// Paced streaming of all eleven channels at 1496000 scans per second (timebase 95744000 Hz,
// divider 2), measured over two seconds after half a second of start-up, with 128 blocks recycled
// as soon as they complete.
// The argument chooses the signals (choose_signals). A recording is converted once as it first
// plays, within the half second of start-up.
void BM_PacedFullRate(benchmark::State& state) {
    BenchUnit bench(95744000);
    sim::StreamEngine& engine = bench.unit().stream_engine();
    choose_signals(bench, state.range(0), state.range(1));
    Recycler sink(engine);
    sink.set_recycle(true);
    std::vector<std::unique_ptr<u8[]>> storage;
    std::vector<u8*> blocks = touched_blocks(storage, 128);
    for (u8* b : blocks)
        engine.submit({b, kBlockBytes, b}, &sink);

    for (auto _ : state) {
        const u64 start_cpu = engine.thread_cpu_ns();
        bench.start(0x7FF, 2);
        // The first period of every channel is converted sample by sample (0.1 s of signal at
        // this rate); the steady state copies the period tables.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        const u64 cpu0 = engine.thread_cpu_ns();
        const u64 scans0 = engine.scans_produced();
        auto t0 = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(2));
        const u64 cpu = engine.thread_cpu_ns() - cpu0;
        const u64 scans = engine.scans_produced() - scans0;
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        bench.unit().fpga().write(kEnable, 0);
        state.counters["engine_cpu_pct"] = 100.0 * static_cast<double>(cpu) * 1e-9 / wall;
        state.counters["startup_cpu_ms"] = static_cast<double>(cpu0 - start_cpu) * 1e-6;
        state.counters["scans_per_s"] = static_cast<double>(scans) / wall;
        state.counters["overruns"] = static_cast<double>(engine.overruns());
        state.SetIterationTime(wall);
    }
    sink.set_recycle(false);
    bench.stop();
}
BENCHMARK(BM_PacedFullRate)
    ->ArgNames({"signals", "noise"})
    ->ArgsProduct({{1, 2, 3}, {0, 1}})
    ->Args({0, 1})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
