// Driver boot paths on the simulated board: a SamplingFrequency read (nine measurements of seven
// voted ratio registers) and a whole probe to "probe succeed" with the fast clock, in CPU time.
// Baseline in the same run: one raw voted register read, the unit the measurement is made of.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "bench/bench_support.h"
#include "driver/core/module.h"
#include "driver/core/regs.h"
#include "iio/attr.h"
#include "kernel/clock.h"
#include "kernel/kernel.h"
#include "sim/unit.h"

namespace {

// One 8-channel unit for the whole run, with a clock fast enough that no sleep costs real time.
class BenchUnit {
public:
    BenchUnit() {
        sim::UnitOptions options;
        options.root = m_dir.path() / "root";
        options.channels = 8;
        options.clock = std::make_unique<kernel::FastClock>(1e9);
        m_unit = std::make_unique<sim::Unit>(std::move(options));
    }
    sim::Unit& unit() { return *m_unit; }
    iio_dev* device() {
        for (iio_dev* d : iio::registered_devices())
            if (d->name && std::string(d->name) == "tm2658_adc")
                return d;
        return nullptr;
    }

private:
    bench::TempDir m_dir{"bench"};
    std::unique_ptr<sim::Unit> m_unit;
};

BenchUnit& bench_unit() {
    static BenchUnit unit;
    return unit;
}

void BM_VotedRegisterRead(benchmark::State& state) {
    BenchUnit& b = bench_unit();
    kernel::Scope scope(b.unit().kernel());
    spi_device* spi = &b.unit().adc_device(0);
    u32 value = 0;
    for (auto _ : state) {
        int ret = adc_reg_read_with_crc(spi, 0x16, &value);
        benchmark::DoNotOptimize(ret);
    }
}
BENCHMARK(BM_VotedRegisterRead);

void BM_SamplingFrequencyRead(benchmark::State& state) {
    BenchUnit& b = bench_unit();
    kernel::Scope scope(b.unit().kernel());
    if (tm2658_adc_driver_init() != 0 || !b.device()) {
        state.SkipWithError("probe failed");
        return;
    }
    iio_dev* dev = b.device();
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
    tm2658_adc_driver_exit();
    state.SetLabel("63 voted reads, 9 measurements");
}
BENCHMARK(BM_SamplingFrequencyRead);

// Module init up to "probe succeed"; the removal between iterations is not timed.
void BM_ProbeToSucceed(benchmark::State& state) {
    BenchUnit& b = bench_unit();
    kernel::Scope scope(b.unit().kernel());
    for (auto _ : state) {
        int ret = tm2658_adc_driver_init();
        benchmark::DoNotOptimize(ret);
        state.PauseTiming();
        if (!b.device())
            state.SkipWithError("probe failed");
        tm2658_adc_driver_exit();
        b.unit().kernel().log().clear();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_ProbeToSucceed)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
