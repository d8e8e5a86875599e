// Driver boot paths on the simulated board: a SamplingFrequency read (nine measurements of seven
// voted ratio registers) and a whole probe to "probe succeed" with the fast clock, in CPU time.
// Baseline in the same run: one raw voted register read, the unit the measurement is made of.
#include <benchmark/benchmark.h>

#include <cstdlib>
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
