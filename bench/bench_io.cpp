// The digital and auxiliary I/O attributes read in-process, in CPU time: a counter and an encoder
// (one FPGA register under the lock, printed), a frequency (three registers and the 128-bit
// product), and Temp1 over eight one-wire sensors (a walk of the hwmon directory with two small
// files per sensor). Baselines in the same run: one FPGA register read through the window, and the
// host's own cost of the files Temp1 reads (the directory and each entry's name file, and the value
// file of each sensor, opened beneath the root, read and closed with plain system calls).
#include <benchmark/benchmark.h>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "driver/core/regs.h"
#include "iio/attr.h"
#include "kernel/kernel.h"
#include "sim/onewire.h"
#include "sim/unit.h"
#include "tests/support/booted_unit.h"

namespace {

// One 8-channel unit with the driver for the whole run; eight sensors on bus master 1 (the factory
// one and seven more) beside the SoC's own.
tmtest::BootedUnit& bench_unit() {
    static tmtest::BootedUnit unit([] {
        tmtest::BootOptions options;
        options.clock_factor = 1; // the LED and IP-recovery threads poll at their own pace
        return options;
    }());
    static const bool sensors = [] {
        for (int k = 0; k < 7; ++k)
            if (unit.unit().onewire().add(1, 20000 + 125 * k) < 0)
                return false;
        return true;
    }();
    if (!sensors)
        std::abort();
    return unit;
}

void read_attribute(benchmark::State& state, const char* file) {
    tmtest::BootedUnit& b = bench_unit();
    iio_dev* dev = b.dev();
    if (!dev) {
        state.SkipWithError("probe failed");
        return;
    }
    kernel::Scope scope(b.kernel());
    char page[iio::kPageSize];
    for (auto _ : state) {
        ssize_t n = iio::attr_read(dev, file, page);
        benchmark::DoNotOptimize(n);
        if (n <= 0)
            state.SkipWithError("read failed");
    }
}

void BM_FpgaRegisterRead(benchmark::State& state) {
    tmtest::BootedUnit& b = bench_unit();
    kernel::Scope scope(b.kernel());
    kernel::MmioRegion& fpga = b.fpga();
    for (auto _ : state) {
        u32 value = fpga.read32(regs::kFpgaCounter(1) - regs::kFpgaBase);
        benchmark::DoNotOptimize(value);
    }
}
BENCHMARK(BM_FpgaRegisterRead);

void BM_CounterRead(benchmark::State& state) {
    bench_unit().fpga().set_counter_input_hz(1, 1000);
    read_attribute(state, "Counter1");
    state.SetLabel("goal: under 1 us");
}
BENCHMARK(BM_CounterRead);

void BM_EncoderRead(benchmark::State& state) {
    bench_unit().fpga().set_encoder_velocity(1, -250);
    read_attribute(state, "Encoder1");
    state.SetLabel("goal: under 1 us");
}
BENCHMARK(BM_EncoderRead);

void BM_FrequencyRead(benchmark::State& state) {
    bench_unit().fpga().poke(regs::kFpgaFreqPeriodCount(2), 7);
    bench_unit().fpga().poke(regs::kFpgaFreqTickCount(2), 3);
    read_attribute(state, "Frequency2");
}
BENCHMARK(BM_FrequencyRead);

void BM_TemperatureFilesRaw(benchmark::State& state) {
    tmtest::BootedUnit& b = bench_unit();
    const std::string hwmon = (b.root() / "sys/class/hwmon").string();
    std::vector<std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(hwmon)) {
        files.push_back(entry.path().string() + "/name");
        if (entry.path().filename() != "hwmon0")
            files.push_back(entry.path().string() + "/temp1_input");
    }
    char buf[4096];
    for (auto _ : state) {
        int dir = ::open(hwmon.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        DIR* d = ::fdopendir(dir);
        while (::readdir(d) != nullptr) {
        }
        ::closedir(d);
        for (const std::string& f : files) {
            int fd = ::open(f.c_str(), O_RDONLY | O_CLOEXEC);
            benchmark::DoNotOptimize(::pread(fd, buf, sizeof(buf) - 1, 0));
            ::close(fd);
        }
    }
    state.SetLabel(std::to_string(files.size()) + " files and the directory");
}
BENCHMARK(BM_TemperatureFilesRaw);

void BM_TemperatureListRead(benchmark::State& state) {
    read_attribute(state, "Temp1");
    state.SetLabel("8 sensors; goal: under 100 us");
}
BENCHMARK(BM_TemperatureListRead);

} // namespace

BENCHMARK_MAIN();
