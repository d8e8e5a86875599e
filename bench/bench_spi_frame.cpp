// One simulated ADC register frame through spi_sync, and the voted read pattern (two frames for a
// stable register, three for an unstable one), against a loopback echo on the same bus as the
// baseline (x_loopback: the ratio; model_ns: the time the chip model adds per frame). The target is
// under 50 ns of model time per frame.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "kernel/kernel.h"
#include "kernel/spi.h"
#include "sim/adc_chip.h"
#include "sim/unit.h"
#include "tests/support/booted_unit.h"
#include "tests/support/spi.h"

namespace {

struct Bench {
    Bench() {
        loop_device.dev.init_name = "spi0.7";
        loop_device.chip_select = 7;
        loop_device.modalias = "loopback";
        loop_device.peripheral = &loop;
        spi_add_device(&loop_device);
    }
    ~Bench() { spi_unregister_device(&loop_device); }
    tmtest::BootedUnit unit{tmtest::hardware_only()};
    tmtest::Loopback loop;
    spi_device loop_device;
};

Bench& bench() {
    static Bench b;
    return b;
}

constexpr tmtest::Frame kReadId = tmtest::read_frame_bytes(0x0C);

// Per-frame time of the loopback echo in this run: the baseline of the ratios.
double g_loopback_ns = 0;

// The loopback run, a run on the same bus, or the chip model called without the bus.
enum class Role { Baseline, OnBus, Alone };

// Measures one benchmark run in nanoseconds per frame; beside the baseline it also reports the
// ratio to it and the time the model adds to the bus.
class FrameTimer {
public:
    FrameTimer(benchmark::State& state, int frames_per_iteration)
        : m_state(state), m_frames(frames_per_iteration), m_start(std::chrono::steady_clock::now()) {}
    void finish(Role role) {
        const double elapsed =
            std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - m_start).count();
        const double frames = static_cast<double>(m_state.iterations()) * m_frames;
        if (frames == 0)
            return;
        const double ns = elapsed / frames;
        m_state.counters["ns_per_frame"] = ns;
        if (role == Role::Baseline) {
            g_loopback_ns = ns;
        } else if (role == Role::OnBus && g_loopback_ns > 0) {
            m_state.counters["x_loopback"] = ns / g_loopback_ns;
            m_state.counters["model_ns"] = ns - g_loopback_ns;
        }
    }

private:
    benchmark::State& m_state;
    int m_frames;
    std::chrono::steady_clock::time_point m_start;
};

void frames_on(benchmark::State& state, spi_device* spi, Role role) {
    u8 rx[3];
    FrameTimer timer(state, 1);
    for (auto _ : state) {
        tmtest::transfer_frame(spi, kReadId.data(), rx);
        benchmark::DoNotOptimize(rx);
    }
    timer.finish(role);
}

void BM_LoopbackFrame(benchmark::State& state) {
    frames_on(state, &bench().loop_device, Role::Baseline);
}
BENCHMARK(BM_LoopbackFrame);

void BM_AdcFrame(benchmark::State& state) {
    frames_on(state, &bench().unit->adc_device(0), Role::OnBus);
}
BENCHMARK(BM_AdcFrame);

// The model alone, without the bus: its ns_per_frame is the model's own cost.
void BM_AdcChipTransfer(benchmark::State& state) {
    sim::AdcChip& chip = bench().unit->adc(0);
    u8 rx[3];
    FrameTimer timer(state, 1);
    for (auto _ : state) {
        chip.transfer({kReadId.data(), rx, 3, 1000000, 8});
        benchmark::DoNotOptimize(rx);
    }
    timer.finish(Role::Alone);
}
BENCHMARK(BM_AdcChipTransfer);

// Read until two answers agree, as the driver's voted read does.
void voted_read(benchmark::State& state, u8 reg, int expected_frames) {
    spi_device* spi = &bench().unit->adc_device(0);
    const tmtest::Frame tx = tmtest::read_frame_bytes(reg);
    FrameTimer timer(state, expected_frames);
    for (auto _ : state) {
        u8 slots[3];
        int frames = 0;
        for (int k = 0; k < 3; ++k) {
            u8 rx[3];
            tmtest::transfer_frame(spi, tx.data(), rx);
            ++frames;
            slots[k] = rx[1];
            bool agreed = false;
            for (int j = 0; j < k && !agreed; ++j)
                agreed = slots[j] == slots[k];
            if (agreed)
                break;
        }
        if (frames != expected_frames)
            state.SkipWithError("unexpected vote length");
        benchmark::DoNotOptimize(slots);
    }
    timer.finish(Role::OnBus);
}

void BM_VotedReadStable(benchmark::State& state) {
    bench().unit->adc(0).clear_read_scripts();
    voted_read(state, 0x0C, 2);
}
BENCHMARK(BM_VotedReadStable);

void BM_VotedReadUnstable(benchmark::State& state) {
    bench().unit->adc(0).set_read_script(0x16, {{0x10}, {0x11}, {0x10}}, sim::ScriptEnd::Repeat);
    voted_read(state, 0x16, 3);
    bench().unit->adc(0).clear_read_scripts();
}
BENCHMARK(BM_VotedReadUnstable);

} // namespace

BENCHMARK_MAIN();
