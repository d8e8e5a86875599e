// Unit assembly in resource order, and its orderly teardown.
#include "sim/unit.h"

#include <utility>

#include "sim/onewire.h"
#include "sim/unit_root.h"
#include "sim/userland/userland.h"

namespace sim {

namespace {

// Fills the unit's root on disk, then builds the kernel, userland, one-wire sensors and board on
// top of it, and takes them down in reverse. Because the root is prepared while m_root is
// initialised, a channel count such as 6 throws before a kernel exists.
std::filesystem::path prepared_root(const UnitOptions& options) {
    populate_unit_root(options.root, options.channels);
    return options.root;
}

kernel::KernelOptions kernel_options(const std::filesystem::path& root,
                                     std::unique_ptr<kernel::Clock> clock) {
    kernel::KernelOptions k;
    k.root = root;
    k.clock = std::move(clock);
    return k;
}

BoardOptions board_options(const UnitOptions& options) {
    BoardOptions b;
    b.channels = options.channels;
    b.fpga_address = options.fpga_address;
    b.noise_seed = options.noise_seed;
    b.fpga_version = options.fpga_version;
    b.timebase_hz = options.timebase_hz;
    b.machine_id = options.machine_id;
    b.faults = options.faults;
    return b;
}

} // namespace

// Members initialise in declaration order, so m_root must stay first. The clock is moved out here;
// board_options later reads only the other fields.
Unit::Unit(UnitOptions options)
    : m_root(prepared_root(options)),
      m_kernel(std::make_unique<kernel::Kernel>(kernel_options(m_root, std::move(options.clock)))),
      m_userland(std::make_unique<Userland>(*m_kernel)), m_onewire(std::make_unique<OneWireSensors>(m_root)) {
    m_kernel->set_command_runner(m_userland.get());
    m_board = std::make_unique<Board>(*m_kernel, board_options(options));
}

Unit::~Unit() {
    m_board.reset();
    m_onewire.reset();
    // The kernel was given a raw pointer, so it is cleared while the userland still exists.
    m_kernel->set_command_runner(nullptr);
    m_userland.reset();
    m_kernel.reset();
}

} // namespace sim
