// Board assembly: builds the device tree, wires the GPIO lines to the chips, and plugs the chips,
// the register windows and the stream engine into the unit's buses.
#include "sim/board.h"

#include <utility>

#include "kernel/dma.h"
#include "kernel/gpio.h"
#include "kernel/io.h"
#include "kernel/of.h"
#include "sim/stream_engine.h"

namespace sim {

namespace {

constexpr const char* kSecondAdcModalias = "tm2658_adc_slave";
constexpr phys_addr_t kSpiControllerAddress = 0xe0006000;

// Reset and power-down hold the chips running on their pull-ups until someone drives them; the
// clock and mode straps and the button idle low.
constexpr int idle_level(std::string_view line) {
    return line == "reset" || line == "pdn" ? 1 : 0;
}

std::string hex(u64 value) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    do {
        out.insert(out.begin(), kDigits[value & 0xF]);
        value >>= 4;
    } while (value != 0);
    return out;
}

} // namespace

Board::Board(kernel::Kernel& kernel, const BoardOptions& options)
    : m_kernel(kernel), m_channels(options.channels), m_fpga_address(options.fpga_address),
      m_signals(options.noise_seed), m_first_adc(kernel.clock()),
      m_second_adc(kernel.clock(), options.channels > 4 ? Presence::Present : Presence::AbsentOnes),
      m_fpga(kernel.clock(), kernel.log(), m_signals, m_first_adc, m_second_adc) {
    m_fpga.set_version(options.fpga_version);
    m_fpga.set_timebase_hz(options.timebase_hz);
    m_fpga.set_machine_id(options.machine_id);

    kernel::Scope scope(kernel);
    build_tree(options);
    wire_lines(options);

    iomem_add_region(m_fpga_address, fpga::kWindowBytes, &m_fpga);
    iomem_add_region(kUsbOtgStatusAddress, 4, &m_soc.usb_otg_status());
    iomem_add_region(kSdPresentStateAddress, 4, &m_soc.sd_present_state());

    m_stream_engine = std::make_unique<StreamEngine>(m_fpga, kernel.clock());
    // With the signals the engine keeps one period of each periodic channel instead of converting
    // every sample.
    m_stream_engine->set_signals(&m_signals);
    dma_add_channel(kFirstAdcDevice, kStreamChannel, m_stream_engine.get());

    // The second chip's device first: the first one's driver looks it up during its probe.
    if (!options.faults.omit_slave_device) {
        spi_add_device(&m_second_device);
        m_second_device_added = true;
    }
    spi_add_device(&m_first_device);
}

Board::~Board() {
    kernel::Scope scope(m_kernel);
    spi_unregister_device(&m_first_device);
    if (m_second_device_added)
        spi_unregister_device(&m_second_device);
    dma_add_channel(kFirstAdcDevice, kStreamChannel, nullptr);
    for (const char* name : kGpioLineNames)
        gpiod_add_lookup(kFirstAdcDevice, name, nullptr);
}

void Board::build_tree(const BoardOptions& options) {
    const BoardFaults& faults = options.faults;
    auto root = std::make_unique<device_node>();
    root->full_name = "/";

    device_node& logic = root->add_child("amba_pl");
    device_node& fpga_node = logic.add_child(kFpgaNode, hex(m_fpga_address));
    // "reg" holds the address cell alone: the driver reads exactly one cell, and a longer property
    // would not fit that read.
    if (faults.axis_reg_without_cells)
        fpga_node.set_u32s("reg", {});
    else
        fpga_node.set_u32s("reg", {static_cast<u32>(m_fpga_address)});

    device_node& bus = root->add_child("spi", hex(kSpiControllerAddress));
    device_node& first = bus.add_child(kFirstAdcNode, "0");
    first.set_u32s("reg", {0});
    if (!faults.omit_axis)
        first.set_phandle_ref("axis", fpga_node);
    if (!faults.omit_slave_name)
        first.set_string("slave-name", kSecondAdcNode);
    device_node* second = nullptr;
    if (!faults.omit_slave_node) {
        second = &bus.add_child(kSecondAdcNode, "1");
        second->set_u32s("reg", {1});
    }

    m_first_device.dev.init_name = kFirstAdcDevice;
    m_first_device.dev.of_node = &first;
    m_first_device.chip_select = 0;
    m_first_device.modalias = kAdcModalias;
    m_first_device.peripheral = &m_first_adc;

    // The second chip has a device of its own (never bound: the first chip's driver drives both).
    m_second_device.dev.init_name = kSecondAdcDevice;
    m_second_device.dev.of_node = second;
    m_second_device.chip_select = 1;
    m_second_device.modalias = kSecondAdcModalias;
    m_second_device.peripheral = &m_second_adc;

    of_set_root(std::move(root));
}

void Board::wire_lines(const BoardOptions& options) {
    for (std::size_t i = 0; i < kGpioLineNames.size(); ++i) {
        const std::string_view name = kGpioLineNames[i];
        m_lines[i] = std::make_unique<GpioLineModel>(std::string(name), idle_level(name));
        if (name == options.faults.failing_gpio)
            gpiod_add_lookup(kFirstAdcDevice, std::string(name), nullptr, options.faults.gpio_error);
        else
            gpiod_add_lookup(kFirstAdcDevice, std::string(name), m_lines[i].get());
    }
    // Both chips share the reset and power-down lines, both active low.
    line("reset")->set_listener([this](int level) {
        m_first_adc.set_reset(level == 0);
        m_second_adc.set_reset(level == 0);
    });
    line("pdn")->set_listener([this](int level) {
        m_first_adc.set_power_down(level == 0);
        m_second_adc.set_power_down(level == 0);
    });
}

void Board::set_ip_line_wired(bool wired) {
    kernel::Scope scope(m_kernel);
    GpioLineModel* ip = line("ip");
    if (!wired)
        ip->set_input_level(0);
    gpiod_add_lookup(kFirstAdcDevice, "ip", wired ? ip : nullptr);
    m_ip_line_wired.store(wired, std::memory_order_release);
}

GpioLineModel* Board::line(std::string_view name) {
    for (auto& line : m_lines)
        if (line && line->name() == name)
            return line.get();
    return nullptr;
}

} // namespace sim
