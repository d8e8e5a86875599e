// Probe and removal on both models: the start-up log, the start values of the state and the FPGA,
// and every probe failure leaving nothing behind.
#include <gtest/gtest.h>

#include <algorithm>

#include "driver/core/regs.h"
#include "kernel/dma.h"
#include "kernel/io.h"
#include "kernel/kthread.h"
#include "sim/board.h"
#include "sim/fpga.h"
#include "tests/support/booted_unit.h"
#include "tests/support/per_model.h"

namespace {

using tmtest::BootedUnit;
using tmtest::BootOptions;

// The parameter is the model's analog channel count, passed to tmtest::model and compared with
// channels_count. Each test boots its own BootedUnit, so no state passes from one test to the
// next.
class ProbeTest : public tmtest::PerModel {};

// Log positions are compared, not just presence: the first index must be 0 or more and each later
// one must exceed the one before, so a negative index at any step breaks the chain.
TEST_P(ProbeTest, SucceedsAndLogsItsStepsInOrder) {
    BootedUnit u(tmtest::model(GetParam()));
    ASSERT_NE(u.dev(), nullptr);
    EXPECT_EQ(u.probe_result(), 0);
    EXPECT_EQ(u.state()->channels_count, GetParam());

    const int version = u.log_index("version: " + std::to_string(u.fpga().read(regs::kFpgaVersion)));
    const int count = u.log_index("channels_count: " + std::to_string(GetParam()));
    const int registered = u.log_index("register success");
    const int done = u.log_index("tm2658_adc: probe succeed");
    ASSERT_GE(version, 0);
    EXPECT_LT(version, count);
    EXPECT_LT(count, registered);
    EXPECT_LT(registered, done);
    for (const char* progress :
         {"version: ", "channels_count: ", "millihertz: ", "register success", "tm2658_adc: probe succeed"}) {
        // The copy must live as long as `line`, which points into it; searching a temporary would
        // leave a dangling iterator.
        const std::vector<std::string> texts = u.log_texts();
        auto line = std::find_if(texts.begin(), texts.end(),
                                 [&](const std::string& t) { return t.find(progress) != std::string::npos; });
        ASSERT_NE(line, texts.end()) << progress;
        EXPECT_EQ(u.log_level(*line), kernel::LogLevel::Info) << progress;
    }
}

INSTANTIATE_TEST_SUITE_P(Models, ProbeTest, ::testing::Values(4, 8), tmtest::model_name);

} // namespace

namespace {

TEST_P(ProbeTest, WritesStartValuesToStateAndFpga) {
    BootedUnit u(tmtest::probe_values_only(tmtest::model(GetParam())));
    adc_state* st = u.state();
    ASSERT_NE(st, nullptr);
    EXPECT_EQ(st->spi, &u.unit().adc_device(0));
    EXPECT_EQ(st->slave_spi, &u.unit().adc_device(1));
    EXPECT_EQ(st->trigger_mode, 1u);
    EXPECT_EQ(st->max_sampling_frequency, 1496000000u);
    EXPECT_EQ(st->buffer_create_number, -1);
    EXPECT_EQ(st->buffer_size, 33554432u);
    EXPECT_EQ(st->iio_buffer_size, 134217728u);
    EXPECT_EQ(st->ring_buffer_size, 134217728u);
    EXPECT_EQ(st->freq2count, 100u);
    EXPECT_EQ(st->modbus_port, 15502u);
    EXPECT_STREQ(st->display_name, "Null");
    EXPECT_STREQ(st->impedance_available, "100M");
    EXPECT_TRUE(st->acquisition_idle);
    EXPECT_FALSE(st->init_in_progress);
    EXPECT_TRUE(st->probe_done);
    EXPECT_EQ(st->axis_address, 0x43c00000u);
    EXPECT_STREQ(kthread_name(st->ip_recover_task), "ip_recover_kthread");
    EXPECT_STREQ(kthread_name(st->led_task), "led_kthread");
    // The bound is a constant, not GetParam(), so slots beyond the model's own channels must be
    // filled as well.
    for (unsigned slot = 0; slot < ADC_MAX_CHANNEL_SLOTS; ++slot) {
        SCOPED_TRACE(slot);
        EXPECT_STREQ(st->impedance[slot], "100M");
        EXPECT_STREQ(st->input_type_available[slot], "Differential,SingleEnded,IEPE,Current");
        EXPECT_STREQ(st->input_type_available_value[slot], "0,2,4,6");
    }
    for (unsigned c = 0; c < ADC_MAX_ANALOG_CHANNELS; ++c)
        EXPECT_EQ(st->rsense[c], 1u);

    for (unsigned n = 1; n <= 4; ++n)
        EXPECT_EQ(u.fpga().stored(regs::kFpgaPwmPeriod(n)), 100000000u);
    EXPECT_EQ(u.fpga().stored(0x10ec), 0x24924924u);
    // Bit 31 is left out on both sides, so the stored word is compared with 0x40009249. ProbeOrder
    // below checks the written word with the bit set.
    EXPECT_EQ(u.fpga().stored(0x10f0) & 0x7FFFFFFF, 0xc0009249u & 0x7FFFFFFF);
    EXPECT_EQ(u.fpga().stored(0x1158), 1000000u);
    EXPECT_EQ(u.fpga().stored(0x1048), 0u);
    // 0x7FF sets eleven bits, as many as the 8-channel device has channels; the 4-channel model,
    // with 7, is expected to hold the same value.
    EXPECT_EQ(u.fpga().stored(0x1050), 0x7FFu);
}

// The trigger output width is a hundredth of the timebase, truncated; the PWM periods take it whole.
TEST(ProbeStartValues, FollowTheTimebase) {
    // 199 tells truncation from rounding: 199 / 100 gives 1, not 2. 0 shows that probe still
    // succeeds and writes zeros, and 100000000 gives the usual 1000000.
    for (u32 clk : {0u, 199u, 100000000u}) {
        tmtest::BootOptions options = tmtest::model(4);
        // The timebase has to be set before probe, which derives the registers from it. `clk` is
        // captured by value because the hook is stored in the options and called later.
        options.before_probe = [clk](sim::Unit& unit) { unit.fpga().set_timebase_hz(clk); };
        BootedUnit u(std::move(options));
        ASSERT_NE(u.dev(), nullptr) << clk;
        EXPECT_EQ(u.fpga().stored(0x1158), clk / 100) << clk;
        EXPECT_EQ(u.fpga().stored(0x10c8), clk) << clk;
    }
}

TEST_P(ProbeTest, RemovalUnmapsTheWindowAndUnregistersTheDevice) {
    BootedUnit u(tmtest::model(GetParam()));
    ASSERT_NE(u.dev(), nullptr);
    {
        kernel::Scope scope(u.kernel());
        // Exactly one mapping while loaded gives the zero after unload its meaning; a probe that
        // mapped nothing would pass that later check too.
        EXPECT_EQ(iomem_mapping_count(), 1);
    }
    u.unload();
    kernel::Scope scope(u.kernel());
    EXPECT_EQ(iomem_mapping_count(), 0);
    EXPECT_EQ(u.dev(), nullptr);
    EXPECT_EQ(u.unit().adc_device(0).dev.driver, nullptr);
}

struct FailureCase {
    const char* name;
    std::function<void(tmtest::BootOptions&)> arrange;
    std::vector<std::string> messages; // in this order
    int result;
};

class ProbeFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(ProbeFailure, LogsItsMessageReturnsItsResultAndLeavesNothingBehind) {
    const FailureCase& c = GetParam();
    tmtest::BootOptions options = tmtest::model(8);
    c.arrange(options);
    BootedUnit u(std::move(options));
    EXPECT_EQ(u.dev(), nullptr);
    EXPECT_EQ(u.probe_result(), c.result);
    // Starting at -1 lets the first message sit at index 0. Each later one needs a strictly higher
    // index, so for NoSlaveName the detailed line must come before "slave_register() failed".
    int previous = -1;
    for (const std::string& message : c.messages) {
        const int at = u.log_index(message);
        EXPECT_GT(at, previous) << message;
        previous = at;
        // Failures are errors; only the channel count is progress, logged whatever the outcome.
        const bool progress = message.starts_with("channels_count: ");
        EXPECT_EQ(u.log_level(message), progress ? kernel::LogLevel::Info : kernel::LogLevel::Err) << message;
    }
    EXPECT_FALSE(u.logged("register success"));
    kernel::Scope scope(u.kernel());
    EXPECT_EQ(iomem_mapping_count(), 0);
    EXPECT_EQ(u.unit().adc_device(0).dev.driver, nullptr);
    EXPECT_EQ(u.unit().adc_device(0).dev.driver_data, nullptr);
    EXPECT_TRUE(u.unit().adc_device(0).dev.devres.empty());
}

// Rows that fail inside slave_register expect two lines, the cause and then the step. Rows that
// reach adc_init expect the channel count first, which shows how far probe came.
const FailureCase kFailures[] = {
    {"GpioLookup",
     [](tmtest::BootOptions& o) { o.faults.failing_gpio = "dclkio"; },
     {"gpio_register() failed"},
     -EBUSY},
    {"NoAxisPhandle",
     [](tmtest::BootOptions& o) { o.faults.omit_axis = true; },
     {"axis_register() failed"},
     -1},
    {"AxisRegWithoutCells",
     [](tmtest::BootOptions& o) { o.faults.axis_reg_without_cells = true; },
     {"axis_register() failed"},
     -1},
    {"NoSlaveName",
     [](tmtest::BootOptions& o) { o.faults.omit_slave_name = true; },
     {"slave_register: of_property_read_string failed", "slave_register() failed"},
     -EINVAL},
    {"NoSlaveNode",
     [](tmtest::BootOptions& o) { o.faults.omit_slave_node = true; },
     {"slave_register: of_find_node_by_name failed", "slave_register() failed"},
     -ENXIO},
    {"NoSlaveDevice",
     [](tmtest::BootOptions& o) { o.faults.omit_slave_device = true; },
     {"slave_register: of_find_spi_device_by_node failed", "slave_register() failed"},
     -ENXIO},
    {"FirstChipNotIdentified",
     [](tmtest::BootOptions& o) {
         // Only the first chip goes missing, yet the expected count is 0 rather than some part of
         // eight.
         o.before_probe = [](sim::Unit& unit) { unit.adc(0).set_presence(sim::Presence::AbsentOnes); };
     },
     {"channels_count: 0", "adc_init() failed"},
     -EIO},
    {"NoStreamChannel",
     [](tmtest::BootOptions& o) {
         // The hook puts a null channel in the stream channel's place. Count 8 is logged before
         // the error, so the chips were identified and the failure belongs to the later
         // registration.
         o.before_probe = [](sim::Unit& unit) {
             kernel::Scope scope(unit.kernel());
             dma_add_channel(sim::kFirstAdcDevice, sim::kStreamChannel, nullptr);
         };
     },
     {"channels_count: 8", "adc_iio_device_register() failed"},
     -ENODEV},
};

INSTANTIATE_TEST_SUITE_P(Table, ProbeFailure, ::testing::ValuesIn(kFailures),
                         [](const ::testing::TestParamInfo<FailureCase>& info) {
                             // GoogleTest needs these names unique and made of letters, digits and
                             // underscores, so a new row's `name` must keep to that.
                             return std::string(info.param.name);
                         });

// The table's cases are registered as Table/ProbeFailure, so this plain test can share the suite
// name.
TEST(ProbeFailure, WindowMappedBeforeTheFailureIsUnmapped) {
    // adc_init fails after the window was mapped and used: the mapping must not survive.
    tmtest::BootOptions options = tmtest::model(4);
    options.before_probe = [](sim::Unit& unit) {
        unit.adc(0).set_read_script(0x0C, {{0x55}}, sim::ScriptEnd::Repeat);
    };
    BootedUnit u(std::move(options));
    EXPECT_EQ(u.probe_result(), -EIO);
    // The version can be logged only after a read through the window, so this line proves the
    // mapping existed before it is counted as gone.
    EXPECT_TRUE(u.logged("version: " + std::to_string(u.fpga().read(regs::kFpgaVersion))));
    kernel::Scope scope(u.kernel());
    EXPECT_EQ(iomem_mapping_count(), 0);
}

} // namespace

namespace {

// A 4- and an 8-channel unit in one process: each has its own driver record, device and state.
TEST(ProbeSideBySide, TwoModelsInOneProcessStayApart) {
    BootedUnit four(tmtest::model(4));
    BootedUnit eight(tmtest::model(8));
    ASSERT_NE(four.dev(), nullptr);
    ASSERT_NE(eight.dev(), nullptr);
    EXPECT_EQ(four.state()->channels_count, 4);
    EXPECT_EQ(eight.state()->channels_count, 8);
    // Both models have three channels beyond the analog ones: 4 + 3 = 7 and 8 + 3 = 11.
    EXPECT_EQ(four.dev()->num_channels, 7);
    EXPECT_EQ(eight.dev()->num_channels, 11);

    const u32 eight_rate = eight.state()->sampling_frequency;
    ASSERT_EQ(four.write_attr("SamplingFrequency", "2000"), 4);
    EXPECT_EQ(eight.state()->sampling_frequency, eight_rate);

    four.unload();
    EXPECT_EQ(four.dev(), nullptr);
    ASSERT_NE(eight.dev(), nullptr);
    // Index 7 counts from 0 and AIN8 from 1. This channel exists only on the 8-channel unit, and
    // it must still answer after the other unit's driver is gone.
    EXPECT_EQ(eight.read_attr("in_voltage7_AIN8_SincOrderAvailable").value_or(""), "3,6\n");
    // A unit can load the driver again after unloading it.
    EXPECT_EQ(four.load(), 0);
    EXPECT_NE(four.dev(), nullptr);
}

} // namespace

namespace {

// Probe's FPGA writes in order: adc_init stops the stream and selects every channel, sets the
// device mode and the divider; the start-up values follow the registration.
TEST(ProbeOrder, FpgaWritesFollowTheStartUpSteps) {
    // The hook and the observer hold their own references to the list, so it lives as long as the
    // simulated FPGA may still call the observer.
    auto writes = std::make_shared<std::vector<std::pair<u32, u32>>>();
    tmtest::BootOptions options = tmtest::model(8);
    options.before_probe = [writes](sim::Unit& unit) {
        unit.fpga().add_write_observer([writes](u32 reg, u32 value) { writes->push_back({reg, value}); });
    };
    BootedUnit u(tmtest::probe_values_only(std::move(options)));
    ASSERT_NE(u.dev(), nullptr);
    // The PWM block comes last: 1 Hz carriers with duty 0.
    const std::vector<std::pair<u32, u32>> expected = {
        {0x1048, 0},         {0x1060, 0},          {0x1050, 0x7FF},      {0x1054, 0},
        {0x1058, 3125},      {0x1080, 100000000},  {0x1098, 100000000},  {0x10b0, 100000000},
        {0x10c8, 100000000}, {0x10ec, 0x24924924}, {0x10f0, 0xc0009249}, {0x1158, 1000000},
        {0x1080, 100000000}, {0x1098, 100000000},  {0x10b0, 100000000},  {0x10c8, 100000000},
        {0x1084, 0},         {0x109c, 0},          {0x10b4, 0},          {0x10cc, 0},
    };
    // The whole list is compared, so an extra, missing, repeated or moved write fails. The four
    // period registers from 0x1080 to 0x10c8 must appear twice, before 0x10ec and again after
    // 0x1158.
    EXPECT_EQ(*writes, expected);
}

} // namespace
