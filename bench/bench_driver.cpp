// Driver paths on the simulated board, in CPU time: a SamplingFrequency read (nine measurements of
// seven voted ratio registers), a whole probe to "probe succeed" with the fast clock, an analog
// channel's Voltage read (the front-end word and the latest sample from the FPGA, and the scaled
// text) and a GainCalibration write (three register frames). Baselines in the same run: one raw
// voted register read, the unit the measurement is made of, and one FPGA register read.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "driver/core/module.h"
#include "driver/core/regs.h"
#include "iio/attr.h"
#include "kernel/clock.h"
#include "kernel/kernel.h"
#include "sim/unit.h"
#include "tests/support/booted_unit.h"

namespace {

// One 8-channel unit for the whole run, with a clock fast enough that no sleep costs real time;
// the benchmarks load and remove the driver themselves.
tmtest::BootedUnit& bench_unit() {
    static tmtest::BootedUnit unit([] {
        tmtest::BootOptions options;
        options.clock_factor = 1e9;
        options.load_driver = false;
        return options;
    }());
    return unit;
}

void BM_VotedRegisterRead(benchmark::State& state) {
    tmtest::BootedUnit& b = bench_unit();
    kernel::Scope scope(b.kernel());
    spi_device* spi = &b->adc_device(0);
    u32 value = 0;
    for (auto _ : state) {
        int ret = adc_reg_read_with_crc(spi, 0x16, &value);
        benchmark::DoNotOptimize(ret);
    }
}
BENCHMARK(BM_VotedRegisterRead);

void BM_SamplingFrequencyRead(benchmark::State& state) {
    tmtest::BootedUnit& b = bench_unit();
    kernel::Scope scope(b.kernel());
    if (b.load() != 0 || !b.dev()) {
        state.SkipWithError("probe failed");
        return;
    }
    iio_dev* dev = b.dev();
    // The rate a configuration load sets; until then the ratio registers hold what the start-up
    // restore wrote and every measurement fails.
    if (iio::attr_write(dev, "SamplingFrequency", "1000", 4) != 4) {
        state.SkipWithError("rate not accepted");
        return;
    }
    char page[iio::kPageSize];
    for (auto _ : state) {
        ssize_t n = iio::attr_read(dev, "SamplingFrequency", page);
        benchmark::DoNotOptimize(n);
    }
    b.unload();
    state.SetLabel("63 voted reads, 9 measurements");
}
BENCHMARK(BM_SamplingFrequencyRead);

void BM_FpgaRegisterRead(benchmark::State& state) {
    tmtest::BootedUnit& b = bench_unit();
    kernel::Scope scope(b.kernel());
    kernel::MmioRegion& fpga = b.fpga();
    for (auto _ : state) {
        u32 value = fpga.read32(regs::kFpgaLatestSample(0) - regs::kFpgaBase);
        benchmark::DoNotOptimize(value);
    }
}
BENCHMARK(BM_FpgaRegisterRead);

// An attribute of AIN1 read or written over and over with the driver loaded.
void channel_attribute(benchmark::State& state, const char* file, const char* written) {
    tmtest::BootedUnit& b = bench_unit();
    kernel::Scope scope(b.kernel());
    if (b.load() != 0 || !b.dev()) {
        state.SkipWithError("probe failed");
        return;
    }
    iio_dev* dev = b.dev();
    char page[iio::kPageSize];
    const size_t len = written ? strlen(written) : 0;
    for (auto _ : state) {
        ssize_t n = written ? iio::attr_write(dev, file, written, len) : iio::attr_read(dev, file, page);
        benchmark::DoNotOptimize(n);
        if (n < 0)
            state.SkipWithError("refused");
    }
    b.unload();
}

void BM_VoltageRead(benchmark::State& state) {
    channel_attribute(state, "in_voltage0_AIN1_Voltage", nullptr);
    state.SetLabel("5 FPGA reads, 2 lock sections");
}
BENCHMARK(BM_VoltageRead);

void BM_GainCalibrationWrite(benchmark::State& state) {
    channel_attribute(state, "in_voltage0_AIN1_GainCalibration", "1.000000477");
    state.SetLabel("3 ADC write frames");
}
BENCHMARK(BM_GainCalibrationWrite);

// Module init up to "probe succeed"; the removal between iterations is not timed.
void BM_ProbeToSucceed(benchmark::State& state) {
    tmtest::BootedUnit& b = bench_unit();
    kernel::Scope scope(b.kernel());
    for (auto _ : state) {
        int ret = b.load();
        benchmark::DoNotOptimize(ret);
        state.PauseTiming();
        if (!b.dev())
            state.SkipWithError("probe failed");
        b.unload();
        b.kernel().log().clear();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_ProbeToSucceed)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
