// One simulated unit: its root directory, its kernel instance, its userland, its one-wire sensors
// and its board, owned in that order. The unit does not load the driver: whoever boots it calls
// the driver's module init inside a kernel::Scope of kernel().
#pragma once

#include <filesystem>
#include <memory>
#include <string_view>

#include "kernel/clock.h"
#include "kernel/kernel.h"
#include "sim/board.h"

namespace sim {

class OneWireSensors;
class Userland;

struct UnitOptions {
    std::filesystem::path root;           // created and filled when missing
    int channels = 8;                     // 4 or 8 analog inputs
    std::unique_ptr<kernel::Clock> clock; // null = real time
    BoardFaults faults;
    phys_addr_t fpga_address = 0x43c00000;
    u64 noise_seed = 1;
    u32 fpga_version = fpga::kDefaultVersion;
    u32 timebase_hz = fpga::kDefaultTimebaseHz;
    MachineId machine_id = kDefaultMachineId;
};

class Unit {
public:
    // Throws std::runtime_error when the unit root cannot be prepared.
    explicit Unit(UnitOptions options);
    ~Unit();
    Unit(const Unit&) = delete;
    Unit& operator=(const Unit&) = delete;

    int channels() const { return m_board->channels(); }
    const std::filesystem::path& root() const { return m_root; }
    kernel::Kernel& kernel() { return *m_kernel; }
    Userland& userland() { return *m_userland; }
    OneWireSensors& onewire() { return *m_onewire; }
    Board& board() { return *m_board; }

    Fpga& fpga() { return m_board->fpga(); }
    AdcChip& adc(int index) { return m_board->adc(index); }
    Signals& signals() { return m_board->signals(); }
    Soc& soc() { return m_board->soc(); }
    StreamEngine& stream_engine() { return m_board->stream_engine(); }
    GpioLineModel* line(std::string_view name) { return m_board->line(name); }
    spi_device& adc_device(int index = 0) { return m_board->adc_device(index); }

private:
    std::filesystem::path m_root;
    std::unique_ptr<kernel::Kernel> m_kernel;
    std::unique_ptr<Userland> m_userland;
    std::unique_ptr<OneWireSensors> m_onewire;
    std::unique_ptr<Board> m_board;
};

} // namespace sim
