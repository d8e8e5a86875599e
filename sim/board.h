// The board: the hardware models and how they are wired into one unit's kernel instance (device
// tree, SPI bus with the two ADC chips, GPIO lines, FPGA and SoC register windows, the DMA channel).
#pragma once

#include <array>
#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include "kernel/kernel.h"
#include "kernel/spi.h"
#include "kernel/types.h"
#include "sim/adc_chip.h"
#include "sim/fpga.h"
#include "sim/gpio_line.h"
#include "sim/signal.h"
#include "sim/soc.h"

struct device_node;

namespace sim {

class StreamEngine;

// Wiring faults, so that the driver's probe failures can be exercised.
struct BoardFaults {
    bool omit_axis = false;              // the ADC node has no "axis" phandle
    bool axis_reg_without_cells = false; // the FPGA node's "reg" property has no cells
    bool omit_slave_name = false;        // the ADC node has no "slave-name"
    bool omit_slave_node = false;        // "slave-name" names a node that is not in the tree
    bool omit_slave_device = false;      // the second ADC's node exists, but no SPI device carries it
    std::string failing_gpio;            // the lookup of this line fails with gpio_error
    int gpio_error = -16;                // -EBUSY
};

struct BoardOptions {
    int channels = 8; // 4: the second chip's place is empty
    phys_addr_t fpga_address = 0x43c00000;
    u64 noise_seed = 1;
    u32 fpga_version = fpga::kDefaultVersion;
    u32 timebase_hz = fpga::kDefaultTimebaseHz;
    MachineId machine_id = kDefaultMachineId;
    BoardFaults faults;
};

// Names of the board's parts as the device tree and the buses know them.
inline constexpr const char* kAdcModalias = "tm2658_adc";
inline constexpr const char* kFirstAdcNode = "tm2658_adc";
inline constexpr const char* kSecondAdcNode = "tm2658_adc_slave";
inline constexpr const char* kFpgaNode = "axis";
inline constexpr const char* kFirstAdcDevice = "spi0.0";
inline constexpr const char* kSecondAdcDevice = "spi0.1";
inline constexpr const char* kStreamChannel = "rx";

// The lines of the first ADC's SPI device, in the order the board lists them.
inline constexpr std::array<const char*, 9> kGpioLineNames = {
    "reset", "pdn", "mode", "dclkmode", "dclkio", "slavemode", "slavedclkmode", "slavedclkio", "ip"};

class Board {
public:
    // Builds the models and plugs them into `kernel` (which must outlive the board).
    Board(kernel::Kernel& kernel, const BoardOptions& options);
    ~Board();
    Board(const Board&) = delete;
    Board& operator=(const Board&) = delete;

    int channels() const { return m_channels; }
    Signals& signals() { return m_signals; }
    AdcChip& adc(int index) { return index == 0 ? m_first_adc : m_second_adc; }
    Fpga& fpga() { return m_fpga; }
    Soc& soc() { return m_soc; }
    StreamEngine& stream_engine() { return *m_stream_engine; }
    // Null for a name the board does not wire.
    GpioLineModel* line(std::string_view name);
    spi_device& adc_device(int index) { return index == 0 ? m_first_device : m_second_device; }
    phys_addr_t fpga_address() const { return m_fpga_address; }

    // Whether the "ip" recovery button's line is in the first device's lookup table (it is by
    // default). Unwired, a driver probed afterwards finds no button; one probed before keeps the
    // line it holds, which then stays released.
    void set_ip_line_wired(bool wired);
    bool ip_line_wired() const { return m_ip_line_wired.load(std::memory_order_acquire); }

private:
    void build_tree(const BoardOptions& options);
    void wire_lines(const BoardOptions& options);

    kernel::Kernel& m_kernel;
    const int m_channels;
    const phys_addr_t m_fpga_address;
    Signals m_signals;
    AdcChip m_first_adc;
    AdcChip m_second_adc;
    Fpga m_fpga;
    Soc m_soc;
    std::array<std::unique_ptr<GpioLineModel>, kGpioLineNames.size()> m_lines;
    spi_device m_first_device;
    spi_device m_second_device;
    bool m_second_device_added = false;
    std::atomic<bool> m_ip_line_wired{true};
    std::unique_ptr<StreamEngine> m_stream_engine;
};

} // namespace sim
