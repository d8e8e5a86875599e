// The kernel stand-in's hot paths against their bare baselines: spi_sync of one 3-byte transfer
// against calling the peripheral directly, and a register read through an ioremap mapping against
// calling the region model directly. The ratio is the cost the kernel layer adds.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "kernel/io.h"
#include "kernel/kernel.h"
#include "kernel/spi.h"
#include "tests/support/spi.h"
#include "tests/support/temp_dir.h"

namespace {

class Registers final : public kernel::MmioRegion {
public:
    // The shift turns a byte offset into a word index and the mask keeps it inside the array:
    // 0xffc gives 1023, 0x1000 wraps to 0.
    u32 read32(u32 offset) override { return m_regs[(offset >> 2) & 1023]; }
    void write32(u32 offset, u32 value) override { m_regs[(offset >> 2) & 1023] = value; }

private:
    u32 m_regs[1024] = {};
};

struct Bench {
    Bench() {
        kernel::KernelOptions options;
        options.root = dir.path();
        options.clock = std::make_unique<kernel::FastClock>(1000.0);
        unit = std::make_unique<kernel::Kernel>(std::move(options));
        // Held until the destructor, so the benchmarks open no scope of their own.
        scope = std::make_unique<kernel::Scope>(*unit);
        device.dev.init_name = "spi0.0";
        device.modalias = "loopback";
        device.peripheral = &loop;
        spi_add_device(&device);
        // 0x1000 bytes are the 1024 words of Registers. The region is added first, then the same
        // range is mapped.
        iomem_add_region(0x43c00000, 0x1000, &regs);
        window = ioremap(0x43c00000, 0x1000);
    }
    // The kernel is ended by hand because members go in reverse order: regs, device and loop would
    // otherwise be destroyed while it still existed. The scope refers to the kernel, so it goes
    // first.
    ~Bench() {
        iounmap(window);
        spi_unregister_device(&device);
        scope.reset();
        unit.reset();
    }
    tmtest::TempDir dir{"kbench"};
    std::unique_ptr<kernel::Kernel> unit;
    std::unique_ptr<kernel::Scope> scope;
    tmtest::Loopback loop;
    spi_device device;
    Registers regs;
    void __iomem* window = nullptr;
};

Bench& bench() {
    static Bench b;
    return b;
}

void BM_PeripheralDirect(benchmark::State& state) {
    Bench& b = bench();
    u8 tx[3] = {0x8c, 0x00, 0x13}, rx[3];
    kernel::SpiPeripheral* p = &b.loop;
    // Hides from the compiler which object p points at, so the call below stays a virtual one.
    benchmark::DoNotOptimize(p);
    for (auto _ : state) {
        const kernel::SpiTransferView view{tx, rx, 3, 1000000, 8};
        benchmark::DoNotOptimize(p->transfer(view));
        // Counts as a use of all memory, so the writes to rx cannot be dropped.
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_PeripheralDirect);

// The message is built once, so this measures spi_sync itself.
void BM_SpiSync(benchmark::State& state) {
    Bench& b = bench();
    const tmtest::Frame tx = tmtest::read_frame_bytes(0x0C);
    u8 rx[3];
    spi_transfer t;
    t.tx_buf = tx.data();
    t.rx_buf = rx;
    t.len = 3;
    // The message links to t, and t points at tx and rx, so all four must outlive the loop.
    // spi_sync returns once the transfer is over, which lets each pass submit the same message
    // again.
    spi_message m;
    spi_message_init(&m);
    spi_message_add_tail(&t, &m);
    for (auto _ : state) {
        benchmark::DoNotOptimize(spi_sync(&b.device, &m));
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_SpiSync);

void BM_RegionDirect(benchmark::State& state) {
    Bench& b = bench();
    kernel::MmioRegion* r = &b.regs;
    // Needed as Registers is final and visible here: the read could otherwise be inlined to a
    // plain array access.
    benchmark::DoNotOptimize(r);
    u32 offset = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(r->read32(offset));
        // Steps one register at a time through all 1024; after 0xffc the sum 0x1000 is masked back
        // to 0.
        offset = (offset + 4) & 0xffc;
    }
}
BENCHMARK(BM_RegionDirect);

void BM_Readl(benchmark::State& state) {
    Bench& b = bench();
    // A char pointer makes base + offset count in bytes, giving the same offsets as
    // BM_RegionDirect.
    auto* base = static_cast<char*>(b.window);
    u32 offset = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(readl(base + offset));
        offset = (offset + 4) & 0xffc;
    }
}
BENCHMARK(BM_Readl);

} // namespace

BENCHMARK_MAIN();
