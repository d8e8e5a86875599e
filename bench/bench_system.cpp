// Unit administration, in-process: a MachineId read (four FPGA registers under the lock, printed)
// against four bare FPGA register reads measured in the same run; and the CPU an idle unit costs
// on the real clock, with its LED and IP-recovery threads polling at their own pace.
#include <benchmark/benchmark.h>

#include <chrono>
#include <ctime>
#include <thread>

#include "driver/core/regs.h"
#include "iio/attr.h"
#include "kernel/kernel.h"
#include "sim/unit.h"
#include "tests/support/booted_unit.h"

namespace {

tmtest::BootedUnit& bench_unit() {
    static tmtest::BootedUnit unit([] {
        tmtest::BootOptions options;
        options.clock_factor = 1; // real time: the threads poll every 500 ms and 1 s
        return options;
    }());
    return unit;
}

void BM_FourFpgaRegisterReads(benchmark::State& state) {
    tmtest::BootedUnit& b = bench_unit();
    kernel::Scope scope(b.kernel());
    kernel::MmioRegion& fpga = b.fpga();
    for (auto _ : state) {
        for (u32 i = 0; i < 4; ++i) {
            u32 value = fpga.read32(regs::kFpgaMachineId0 + 4 * i - regs::kFpgaBase);
            benchmark::DoNotOptimize(value);
        }
    }
}
BENCHMARK(BM_FourFpgaRegisterReads);

void BM_MachineIdRead(benchmark::State& state) {
    tmtest::BootedUnit& b = bench_unit();
    iio_dev* dev = b.dev();
    if (!dev) {
        state.SkipWithError("probe failed");
        return;
    }
    kernel::Scope scope(b.kernel());
    char page[iio::kPageSize];
    for (auto _ : state) {
        ssize_t n = iio::attr_read(dev, "MachineId", page);
        benchmark::DoNotOptimize(n);
        if (n != 33)
            state.SkipWithError("read failed");
    }
    state.SetLabel("goal: under 2 us");
}
BENCHMARK(BM_MachineIdRead);

double process_cpu_s() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// The whole process's CPU time over idle wall time: the unit's threads (LED, IP recovery, stream
// engine) and nothing else, since the benchmark thread sleeps.
void BM_IdleUnitCpu(benchmark::State& state) {
    tmtest::BootedUnit& b = bench_unit();
    if (!b.dev()) {
        state.SkipWithError("probe failed");
        return;
    }
    double cpu = 0;
    double wall = 0;
    for (auto _ : state) {
        const double cpu0 = process_cpu_s();
        const auto wall0 = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(5));
        cpu += process_cpu_s() - cpu0;
        wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
    }
    state.counters["core_percent"] = wall > 0 ? 100.0 * cpu / wall : 0;
    state.SetLabel("goal: under 1% of a core");
}
BENCHMARK(BM_IdleUnitCpu)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
