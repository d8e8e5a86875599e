// Configuration persistence on the 8-channel unit with the fast clock, in wall time (a save ends in
// a flush to the storage): IniSave of the whole configuration (goal under 5 ms) and IniLoad of it
// (goal under 50 ms; it goes through every handler, SamplingFrequency's SPI frames included).
// Baseline in the same run: writing, flushing and renaming a file of the profile's size by hand,
// the floor any atomic save stands on.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "iio/attr.h"
#include "kernel/kernel.h"
#include "tests/support/booted_unit.h"
#include "tests/support/temp_dir.h"

namespace {

tmtest::BootedUnit& bench_unit() {
    static tmtest::BootedUnit unit([] {
        tmtest::BootOptions options;
        options.clock_factor = 1e9;
        return options;
    }());
    return unit;
}

ssize_t write_attr(tmtest::BootedUnit& u, const char* name, const std::string& text) {
    return iio::attr_write(u.dev(), name, text.data(), text.size());
}

void BM_FlushedFileReplace(benchmark::State& state) {
    tmtest::BootedUnit& u = bench_unit();
    if (write_attr(u, "IniSave", "bench.ini") < 0) {
        state.SkipWithError("save failed");
        return;
    }
    const std::string text = tmtest::read_file(u.root() / "etc/daq/adc/bench.ini");
    const std::string tmp = (u.root() / "etc/daq/adc/.baseline.tmp").string();
    const std::string target = (u.root() / "etc/daq/adc/baseline.ini").string();
    for (auto _ : state) {
        const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const bool ok = fd >= 0 &&
                        ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
                        ::fsync(fd) == 0;
        if (fd >= 0)
            ::close(fd);
        if (!ok || std::rename(tmp.c_str(), target.c_str()) != 0) {
            state.SkipWithError("baseline write failed");
            return;
        }
    }
    state.SetLabel(std::to_string(text.size()) + " bytes");
}
BENCHMARK(BM_FlushedFileReplace)->Unit(benchmark::kMillisecond)->UseRealTime();

// Times writes of `text` to the attribute; the log the writes leave is cleared between them.
void time_writes(benchmark::State& state, const char* attr, const char* text) {
    tmtest::BootedUnit& u = bench_unit();
    for (auto _ : state) {
        if (write_attr(u, attr, text) < 0) {
            state.SkipWithError("write failed");
            return;
        }
        state.PauseTiming();
        u.kernel().log().clear();
        state.ResumeTiming();
    }
}

void BM_IniSave(benchmark::State& state) {
    time_writes(state, "IniSave", "bench.ini");
    state.SetLabel("goal < 5 ms");
}
BENCHMARK(BM_IniSave)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_IniLoad(benchmark::State& state) {
    if (write_attr(bench_unit(), "IniSave", "bench.ini") < 0) {
        state.SkipWithError("save failed");
        return;
    }
    time_writes(state, "IniLoad", "bench.ini");
    state.SetLabel("goal < 50 ms");
}
BENCHMARK(BM_IniLoad)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
