// Board assembly as the kernel's services see it: device tree, SPI devices, register windows, GPIO
// lines, DMA channel; the wiring faults; two units side by side.
#include <gtest/gtest.h>

#include <string>

#include "kernel/device.h"
#include "kernel/dma.h"
#include "kernel/errno.h"
#include "kernel/gpio.h"
#include "kernel/io.h"
#include "kernel/of.h"
#include "kernel/spi.h"
#include "sim/stream_engine.h"
#include "sim/userland/userland.h"
#include "tests/support/booted_unit.h"
#include "tests/support/spi.h"
#include "tests/support/temp_dir.h"

using tmtest::BootedUnit;
using tmtest::hardware_only;
using tmtest::read_frame;
using tmtest::reply_crc_ok;

namespace {

// Compares node pointers, not names, so a device matches when it was created from this very node.
// The signature is the one bus_find_device expects of its callback.
int match_node(struct device* dev, const void* node) {
    return dev->of_node == node;
}

// What the driver's probe follows from the first ADC's node: the FPGA address and the second ADC.
struct Walk {
    // Number of cells read from "reg", so 1 on success. Otherwise a negative errno: -ENOENT when
    // the "axis" phandle leads nowhere, or whatever the property reader returned.
    int axis_cells = 0;
    u32 axis_address = 0;
    int slave_name_ret = 0;
    // Kept apart from the device pointer so that a missing node can be told from a node that no
    // SPI device was created for. Both leave slave null.
    bool slave_node_found = false;
    spi_device* slave = nullptr;
};

// Walks both branches and records each result instead of stopping at the first failure. A broken
// "axis" therefore still lets the slave branch be checked: the NoAxis case expects -ENOENT
// together with a found second device.
Walk walk_tree(spi_device& first) {
    Walk w;
    device_node* np = first.dev.of_node;
    device_node* axis = of_parse_phandle(np, "axis", 0);
    if (axis) {
        // Minimum and maximum are both 1, so exactly one cell is asked for and the return value is
        // the count read, not 0. A property without cells gives -ENODATA here.
        w.axis_cells = of_property_read_variable_u32_array(axis, "reg", &w.axis_address, 1, 1);
        // The phandle lookup took a reference on the node. The address has been copied into w by
        // now, so the node is no longer needed.
        of_node_put(axis);
    } else {
        w.axis_cells = -ENOENT;
    }
    const char* name = nullptr;
    w.slave_name_ret = of_property_read_string(np, "slave-name", &name);
    if (w.slave_name_ret == 0) {
        // Starting from nullptr searches the whole tree. A node that is found comes back with a
        // reference, which is dropped below whether or not a device matches it.
        device_node* node = of_find_node_by_name(nullptr, name);
        w.slave_node_found = node != nullptr;
        if (node) {
            if (struct device* dev = bus_find_device(&spi_bus_type, nullptr, node, match_node))
                w.slave = to_spi_device(dev);
            of_node_put(node);
        }
    }
    return w;
}

} // namespace

// The parameter is the channel count of the model, 4 or 8.
class BoardAssembly : public ::testing::TestWithParam<int> {};

TEST_P(BoardAssembly, TreeLeadsToTheFpgaWindowAndTheSecondAdc) {
    const int channels = GetParam();
    BootedUnit unit(hardware_only(channels));
    spi_device& first = unit->adc_device(0);
    EXPECT_EQ(first.modalias, "tm2658_adc");
    EXPECT_EQ(std::string(dev_name(&first.dev)), "spi0.0");
    ASSERT_NE(first.dev.of_node, nullptr);
    EXPECT_EQ(first.dev.of_node->name, "tm2658_adc");
    // The lookup by name must return the same node object the device holds. It also takes a
    // reference, which the next line drops through the device's own pointer to that node.
    EXPECT_EQ(of_find_node_by_name(nullptr, "tm2658_adc"), first.dev.of_node);
    of_node_put(first.dev.of_node);

    const Walk w = walk_tree(first);
    EXPECT_EQ(w.axis_cells, 1);
    EXPECT_EQ(w.axis_address, 0x43c00000u);
    EXPECT_EQ(w.slave, &unit->adc_device(1)) << "the second ADC keeps its device on both models";
    EXPECT_NE(unit->adc_device(1).modalias, "tm2658_adc") << "only the first device binds the driver";

    // Maps the registers at the address read from the tree, as a driver would, so the checks below
    // cover the tree and the window together.
    void __iomem* window = ioremap(w.axis_address, 4096);
    ASSERT_NE(window, nullptr);
    // Window offsets are register numbers minus 0x1000: offset 0x40 is register 0x1040. Reading by
    // both routes must give the same word.
    EXPECT_EQ(readl(static_cast<char*>(window) + 0x40), unit->fpga().read(0x1040));
    EXPECT_EQ(readl(static_cast<char*>(window) + 0xfc), 100000000u);
    // The opposite direction: a write through the mapping has to arrive in the model's own store,
    // at 0x1050 for offset 0x50.
    writel(0x7FF, static_cast<char*>(window) + 0x50);
    EXPECT_EQ(unit->fpga().stored(0x1050), 0x7FFu);
    iounmap(window);
    // Zero shows that iounmap dropped the mapping and that nothing else in this unit still holds
    // one.
    EXPECT_EQ(iomem_mapping_count(), 0);

    EXPECT_EQ(dma_find_channel(&first.dev, "rx"), &unit->stream_engine());

    // The second chip answers only on the 8-channel model.
    const auto id = read_frame(w.slave, 0x0C);
    // The transfer succeeds on both models, since an absent chip is no bus error. Presence has to
    // be judged from the reply bytes, as below.
    EXPECT_EQ(id.ret, 0);
    if (channels == 8) {
        EXPECT_EQ(id.rx[1], 0x56);
        EXPECT_TRUE(reply_crc_ok(0x0C, id));
    } else {
        EXPECT_NE(id.rx[1], 0x56);
    }
    EXPECT_EQ(read_frame(&first, 0x0C).rx[1], 0x56);
}

INSTANTIATE_TEST_SUITE_P(Models, BoardAssembly, ::testing::Values(4, 8),
                         [](const auto& info) { return std::to_string(info.param) + "Channels"; });

// Requests each named line through the kernel call, then compares what the descriptor shows with
// what the line model shows. "ip" is the one line treated as an input.
TEST(Board, EveryLineIsWiredAndRecordsWhatIsDriven) {
    BootedUnit unit{hardware_only()};
    struct device* dev = &unit->adc_device(0).dev;
    for (const char* name : sim::kGpioLineNames) {
        SCOPED_TRACE(name);
        const bool is_input = std::string(name) == "ip";
        // The optional variant has two ways to fail: null for a line that is not wired and an
        // error pointer for a failed lookup. Hence the two assertions before the descriptor is
        // used.
        gpio_desc* desc = devm_gpiod_get_optional(dev, name, is_input ? GPIOD_IN : GPIOD_OUT_LOW);
        ASSERT_NE(desc, nullptr);
        ASSERT_FALSE(IS_ERR(desc));
        sim::GpioLineModel* line = unit->line(name);
        ASSERT_NE(line, nullptr);
        if (is_input) {
            EXPECT_EQ(gpiod_get_value(desc), 0);
            // For an input the level comes from the model's side, and the descriptor must see the
            // change without being requested again.
            line->set_input_level(1);
            EXPECT_EQ(gpiod_get_value(desc), 1);
        } else {
            gpiod_direction_output(desc, 1);
            gpiod_set_value(desc, 0);
            // The first 0 comes from requesting the line as GPIOD_OUT_LOW, the 1 from
            // gpiod_direction_output and the last 0 from gpiod_set_value.
            EXPECT_EQ(line->history(), (std::vector<int>{0, 1, 0}));
            EXPECT_EQ(line->level(), 0);
        }
    }
    EXPECT_EQ(unit->line("nonexistent"), nullptr);
    // The descriptors are managed by the device, so one call gives back all those requested in the
    // loop.
    devres_release_all(dev);
}

TEST(Board, SocStatusRegistersSitAtTheirAddresses) {
    BootedUnit unit{hardware_only()};
    void __iomem* usb = ioremap(0xE00021A4, 4);
    void __iomem* sd = ioremap(0xE0100024, 4);
    ASSERT_NE(usb, nullptr);
    ASSERT_NE(sd, nullptr);
    EXPECT_EQ(readl(usb) & (1u << 8), 1u << 8) << "device side by default";
    EXPECT_EQ(readl(sd) & 0x50000u, 0x50000u) << "a card in the slot by default";

    // The mappings made above stay in use across these changes, so the reads that follow must show
    // the model's present state and not a copy taken at ioremap.
    unit->soc().set_usb_role(sim::UsbRole::Host);
    unit->soc().set_sd_card(sim::SdCard::Removed);
    EXPECT_EQ(readl(usb) & (1u << 8), 0u);
    EXPECT_EQ(readl(sd) & 0x50000u, 0u);
    // Sets the word directly from the hardware side. Bit 16 alone is a state that neither card
    // setting checked above gives, as those have bits 16 and 18 both set or both clear.
    unit->soc().sd_present_state().set_value(1u << 16);
    EXPECT_EQ(readl(sd), 1u << 16);
    writel(0, sd);
    EXPECT_EQ(readl(sd), 1u << 16) << "status bits belong to the controller";
    iounmap(usb);
    iounmap(sd);
}

// One wiring fault and the result expected from each step of walk_tree.
struct FaultCase {
    const char* name;
    sim::BoardFaults faults;
    // What the probe walk must meet.
    int axis_cells;
    int slave_name_ret;
    bool slave_node_found;
    bool slave_device_found;
};

class BoardFault : public ::testing::TestWithParam<FaultCase> {};

// Takes a pointer to member so that a table row can name the single flag it sets. The other faults
// keep their defaults.
sim::BoardFaults fault(bool sim::BoardFaults::*member) {
    sim::BoardFaults faults;
    faults.*member = true;
    return faults;
}

TEST_P(BoardFault, WalkFailsWhereTheWiringIsBroken) {
    const FaultCase& c = GetParam();
    BootedUnit unit(hardware_only(8, c.faults));
    const Walk w = walk_tree(unit->adc_device(0));
    EXPECT_EQ(w.axis_cells, c.axis_cells);
    EXPECT_EQ(w.slave_name_ret, c.slave_name_ret);
    EXPECT_EQ(w.slave_node_found, c.slave_node_found);
    EXPECT_EQ(w.slave != nullptr, c.slave_device_found);
}

// Each row breaks one link. Without a slave name, no node is looked up. Without a slave node, the
// name reads fine (0) but the device search is skipped. Without a slave device, the node is found
// and the bus search returns null.
INSTANTIATE_TEST_SUITE_P(
    Wiring, BoardFault,
    ::testing::Values(
        FaultCase{"Sound", {}, 1, 0, true, true},
        FaultCase{"NoAxis", fault(&sim::BoardFaults::omit_axis), -ENOENT, 0, true, true},
        FaultCase{"RegWithoutCells", fault(&sim::BoardFaults::axis_reg_without_cells), -ENODATA, 0, true,
                  true},
        FaultCase{"NoSlaveName", fault(&sim::BoardFaults::omit_slave_name), 1, -EINVAL, false, false},
        FaultCase{"NoSlaveNode", fault(&sim::BoardFaults::omit_slave_node), 1, 0, false, false},
        FaultCase{"NoSlaveDevice", fault(&sim::BoardFaults::omit_slave_device), 1, 0, true, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Board, FailingGpioLookupReturnsItsError) {
    sim::BoardFaults faults;
    // Names a single line as failing. The request for "reset" further down shows that other lines
    // still resolve.
    faults.failing_gpio = "dclkmode";
    faults.gpio_error = -ENODEV;
    BootedUnit unit(hardware_only(8, faults));
    struct device* dev = &unit->adc_device(0).dev;
    gpio_desc* bad = devm_gpiod_get_optional(dev, "dclkmode", GPIOD_OUT_LOW);
    ASSERT_TRUE(IS_ERR(bad));
    // The configured error must come through as an error pointer. Turning it into null would make
    // a failed lookup look like an optional line that is not fitted.
    EXPECT_EQ(PTR_ERR(bad), -ENODEV);
    gpio_desc* good = devm_gpiod_get_optional(dev, "reset", GPIOD_OUT_LOW);
    EXPECT_FALSE(IS_ERR_OR_NULL(good));
    devres_release_all(dev);
}

TEST(Board, TwoUnitsSideBySideKeepTheirOwnHardware) {
    BootedUnit four(hardware_only(4));
    BootedUnit eight(hardware_only(8));
    // The two versions differ and equal the channel counts, so a read that reached the wrong
    // unit's registers would show up in the loop.
    four->fpga().set_version(4);
    eight->fpga().set_version(8);

    for (BootedUnit* unit : {&four, &eight}) {
        // Both units put their FPGA at the same bus address, so ioremap needs to know whose kernel
        // is meant. The scope selects it and must last until after iounmap.
        kernel::Scope scope((*unit)->kernel());
        const Walk w = walk_tree((*unit)->adc_device(0));
        void __iomem* window = ioremap(w.axis_address, 4096);
        ASSERT_NE(window, nullptr);
        EXPECT_EQ(readl(static_cast<char*>(window) + 0x40), static_cast<u32>((*unit)->channels()));
        writel(static_cast<u32>((*unit)->channels()), static_cast<char*>(window) + 0x54);
        iounmap(window);
        EXPECT_EQ(w.slave, &(*unit)->adc_device(1));
    }
    // Checked after both units have been written, so a second write that landed in the first
    // unit's registers would be noticed.
    EXPECT_EQ(four->fpga().stored(0x1054), 4u);
    EXPECT_EQ(eight->fpga().stored(0x1054), 8u);
    EXPECT_NE(&four->adc(0), &eight->adc(0));
    EXPECT_TRUE(std::filesystem::exists(four->root()));
    EXPECT_NE(four->root(), eight->root());
}

TEST(Board, UnitOptionsReachTheHardware) {
    // Declared before the unit, and so destroyed after it: the directory outlives the unit whose
    // root lies inside it.
    tmtest::TempDir dir("options");
    sim::UnitOptions options;
    options.root = dir.path() / "root";
    options.channels = 4;
    options.clock = std::make_unique<kernel::FastClock>(1000.0);
    options.timebase_hz = 125000000;
    options.fpga_version = 0x31;
    options.machine_id = {9, 8, 7, 6};
    options.fpga_address = 0x40000000;
    options.noise_seed = 99;
    // The options hold the clock by unique_ptr, so they have to be moved in and must not be used
    // afterwards.
    sim::Unit unit(std::move(options));
    // This unit is built directly and not through BootedUnit, so the test enters its kernel itself
    // before making kernel calls.
    kernel::Scope scope(unit.kernel());

    EXPECT_EQ(unit.channels(), 4);
    EXPECT_EQ(unit.signals().seed(), 99u);
    EXPECT_EQ(unit.adc(1).presence(), sim::Presence::AbsentOnes);
    const Walk w = walk_tree(unit.adc_device(0));
    EXPECT_EQ(w.axis_address, 0x40000000u);
    void __iomem* window = ioremap(w.axis_address, 4096);
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(readl(static_cast<char*>(window) + 0xfc), 125000000u);
    EXPECT_EQ(readl(static_cast<char*>(window) + 0x40), 0x31u);
    // Offset 0x2c is register 0x102c, the last of the four machine id words, hence the 6 from {9,
    // 8, 7, 6}.
    EXPECT_EQ(readl(static_cast<char*>(window) + 0x2c), 6u);
    iounmap(window);
    // The cast converts to the interface type first, so the comparison is between pointers to the
    // same base object.
    EXPECT_EQ(unit.kernel().command_runner(), static_cast<kernel::CommandRunner*>(&unit.userland()));
}
