// Loading a recorded signal: a 10-million-row CSV as the capture tool writes it (a time column and
// one or eight channels in volts, nine significant digits), parsed into one column, against reading
// the same bytes from the file.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "sim/signal_file.h"
#include "tests/support/temp_dir.h"

namespace {

constexpr int kRows = 10000000;
constexpr double kRate = 100000.0;

// Writes signals/capture.csv under `root` with `channels` data columns.
void write_capture(const std::filesystem::path& root, int channels) {
    std::filesystem::create_directories(root / "signals");
    std::ofstream out(root / "signals" / "capture.csv", std::ios::binary);
    std::string header = "time_s";
    for (int c = 1; c <= channels; ++c)
        header += ",AIN" + std::to_string(c);
    out << header << "\n";
    std::string chunk;
    char cell[32];
    for (int i = 0; i < kRows; ++i) {
        int n = std::snprintf(cell, sizeof cell, "%.9g", i / kRate);
        chunk.append(cell, static_cast<size_t>(n));
        for (int c = 1; c <= channels; ++c) {
            n = std::snprintf(cell, sizeof cell, ",%.9g",
                              0.5 * c * std::sin(i * 0.001 * c) + 1e-7 * (i % 13));
            chunk.append(cell, static_cast<size_t>(n));
        }
        chunk += '\n';
        if (chunk.size() > (1 << 20)) {
            out << chunk;
            chunk.clear();
        }
    }
    out << chunk;
}

// Argument: the data columns of the file; AIN1 is played.
void BM_LoadCsv10MRows(benchmark::State& state) {
    tmtest::TempDir dir("bench-signal");
    write_capture(dir.path(), static_cast<int>(state.range(0)));
    const auto file = dir.path() / "signals" / "capture.csv";
    double load_s = 0;
    double read_s = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        const sim::SignalFileResult r = sim::load_signal_file(dir.path(), "capture.csv", "AIN1");
        auto t1 = std::chrono::steady_clock::now();
        if (!r.file || r.file->size() != static_cast<u64>(kRows)) {
            state.SkipWithError(r.message.c_str());
            return;
        }
        const std::string bytes = tmtest::read_file(file);
        benchmark::DoNotOptimize(bytes.data());
        auto t2 = std::chrono::steady_clock::now();
        load_s += std::chrono::duration<double>(t1 - t0).count();
        read_s += std::chrono::duration<double>(t2 - t1).count();
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["load_s"] = load_s / n;
    state.counters["file_MB"] = static_cast<double>(std::filesystem::file_size(file)) / 1e6;
    state.counters["rows_per_s"] = kRows / (load_s / n);
    state.counters["vs_read"] = read_s / load_s;
}
BENCHMARK(BM_LoadCsv10MRows)->Arg(1)->Arg(8)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
