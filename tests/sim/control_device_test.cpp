// The control device on a simulated unit (no driver): each attribute reaches the model it names,
// bad values are refused, and the read-back attributes show the unit's state.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <ostream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "iio/view.h"
#include "sim/fpga_regs.h"
#include "sim/panel/control_device.h"
#include "sim/soc.h"
#include "sim/unit.h"
#include "sim/userland/userland.h"
#include "tests/support/booted_unit.h"
#include "tests/support/spi.h"
#include "tests/support/temp_dir.h"

namespace {

// Fixture that boots a hardware-only unit, puts a control device on it, and reaches the attributes
// through iio::view_find, view_read and view_write. Tests act on one side, through the attributes
// or the model objects behind `unit`, and check the other side. A write yields the number of bytes
// taken or a negative errno.
class ControlDeviceTest : public testing::Test {
protected:
    // The expectation here is not fatal, so a failed create still finishes the constructor and
    // leaves `device` null. The error number is then the first thing the log shows.
    ControlDeviceTest() {
        int error = 0;
        panel = sim::ControlDevice::create(*unit, &error);
        EXPECT_EQ(error, 0);
        device = panel ? panel->iio_device() : nullptr;
    }

    // A file as a network client names it, through the core's view.
    const iio::ViewFile& ref(iio::FileClass c, const std::string& channel, const std::string& name) {
        // Only channel files need an index. Device and debug files are looked up with -1. A
        // channel may be given by its id or its name, so "voltage1" and "AIN2" find the same one.
        int ch = c == iio::FileClass::Channel ? iio::view_find_channel(device, false, channel) : -1;
        const iio::ViewFile* f = iio::view_find(device, c, ch, name);
        EXPECT_NE(f, nullptr) << channel << " " << name;
        // Static, so that the returned reference stays valid after the call. The missing name has
        // already been recorded as a failure by then, and the test runs on with an empty entry.
        static const iio::ViewFile none;
        return f ? *f : none;
    }
    ssize_t write_file(const iio::ViewFile& f, const std::string& text) {
        return iio::view_write(device, f, text.data(), text.size());
    }
    // Leaves `*text` untouched on an error. On success the length comes from the byte count, so
    // nothing depends on the page having a terminating zero.
    ssize_t read_file(const iio::ViewFile& f, std::string* text) {
        char page[iio::kPageSize];
        ssize_t n = iio::view_read(device, f, page);
        if (n >= 0)
            text->assign(page, static_cast<std::size_t>(n));
        return n;
    }
    // An empty channel selects the device class, so this helper and read() cannot reach debug
    // files. write_register() exists for those.
    ssize_t write(const std::string& name, const std::string& text, const std::string& channel = "") {
        auto c = channel.empty() ? iio::FileClass::Device : iio::FileClass::Channel;
        return write_file(ref(c, channel, name), text);
    }
    // Folds an error into the text: a refused read gives "-22", say, without a newline. The
    // non-empty texts expected in these tests end in a newline, so the two cannot be mistaken for
    // each other.
    std::string read(const std::string& name, const std::string& channel = "") {
        auto c = channel.empty() ? iio::FileClass::Device : iio::FileClass::Channel;
        std::string text;
        ssize_t n = read_file(ref(c, channel, name), &text);
        return n < 0 ? std::to_string(n) : text;
    }
    ssize_t write_register(const std::string& text) {
        return write_file(ref(iio::FileClass::Debug, "", "direct_reg_access"), text);
    }

    // The control device makes the unit's kernel current itself: the test thread has none.
    static tmtest::BootOptions options() {
        tmtest::BootOptions o = tmtest::hardware_only();
        o.current = false;
        return o;
    }
    // Declared before `panel` because members are destroyed in reverse order: the control device
    // was created on this unit and must go first.
    tmtest::BootedUnit unit{options()};
    std::unique_ptr<sim::ControlDevice> panel;
    iio_dev* device = nullptr;
};

// Ids count from 0 and names from 1, so index 7 is "voltage7" and "AIN8". The attribute lists hold
// indexes into `d.files`, not names, which is why the debug name takes two lookups. A negative
// scan index marks a channel that has no scan element.
TEST_F(ControlDeviceTest, DescribesOneChannelPerAnalogInputAndNoScanElements) {
    const iio::DeviceView& d = *iio::device_view(device);
    EXPECT_EQ(d.name, "tm2658_sim");
    ASSERT_EQ(d.channels.size(), 8u);
    EXPECT_EQ(d.channels[7].id, "voltage7");
    EXPECT_EQ(d.channels[7].name, "AIN8");
    for (const auto& ch : d.channels)
        EXPECT_LT(ch.scan_index, 0);
    ASSERT_EQ(d.debug_attrs.size(), 1u);
    EXPECT_EQ(d.files[d.debug_attrs[0]].name, "direct_reg_access");
}

TEST_F(ControlDeviceTest, SignalAttributesSetTheChannelSignal) {
    // The count covers the newline, which is accepted and dropped: "square\n" is 7 bytes. The
    // offset goes through the id "voltage1" and the rest through "AIN2", and all of them must land
    // in the signal at index 1.
    EXPECT_EQ(write("kind", "square\n", "AIN2"), 7);
    EXPECT_EQ(write("amplitude", "2", "AIN2"), 1);
    EXPECT_EQ(write("offset", "-0.5", "voltage1"), 4);
    EXPECT_EQ(write("frequency", "50", "AIN2"), 2);
    EXPECT_EQ(write("noise", "0.01", "AIN2"), 4);
    sim::SignalParams p = unit->signals().get(1);
    EXPECT_EQ(p.kind, sim::SignalKind::Square);
    EXPECT_DOUBLE_EQ(p.amplitude, 2.0);
    EXPECT_DOUBLE_EQ(p.offset, -0.5);
    EXPECT_DOUBLE_EQ(p.frequency_hz, 50.0);
    EXPECT_DOUBLE_EQ(p.noise_amplitude, 0.01);
    EXPECT_EQ(read("kind", "AIN2"), "square\n");
    EXPECT_EQ(read("offset", "AIN2"), "-0.5\n");
    // Other channels keep their signal.
    EXPECT_EQ(unit->signals().get(0).kind, sim::Signals::default_params(0).kind);
}

// A recording of the unit root's signals/ plays on the channel named; a refused file leaves the
// channel as it was and says why in file_error.
TEST_F(ControlDeviceTest, AChannelPlaysAFileOfTheSignalsDirectory) {
    const std::filesystem::path signals = unit.root() / "signals";
    ASSERT_TRUE(std::filesystem::is_directory(signals)) << "made with the unit root";
    // Two rows half a second apart: AIN2 is -1 at 0 s and -2 at 0.5 s. The second file has a bad
    // cell in its last row, so it has to be read to the end to be refused.
    tmtest::write_file(signals / "rec.csv", "time_s,AIN1,AIN2\n0,0.5,-1\n0.5,0.25,-2\n");
    tmtest::write_file(signals / "bad.csv", "time_s,AIN1\n0,1\n0.5,x\n");

    // Choosing the kind before any file is set fails with EINVAL and leaves the channel on its
    // sine. The reason is kept in file_error until a later write succeeds.
    EXPECT_EQ(write("kind", "file", "AIN2"), -22) << "no file yet";
    EXPECT_EQ(read("file_error", "AIN2"), "no file to play: write the channel's file attribute\n");
    EXPECT_EQ(read("kind", "AIN2"), "sine\n");

    // Without this the noise would be added to the samples, and the exact comparisons below could
    // not hold.
    EXPECT_EQ(write("noise", "0", "AIN2"), 1);
    // Writing the file also switches the kind to "file", with no separate write of `kind`. No
    // column was given, so the one named like the channel is taken, and the read-back spells it
    // out as "rec.csv:AIN2".
    EXPECT_EQ(write("file", "rec.csv", "AIN2"), 7);
    EXPECT_EQ(read("kind", "AIN2"), "file\n");
    EXPECT_EQ(read("file", "AIN2"), "rec.csv:AIN2\n");
    EXPECT_EQ(read("file_error", "AIN2"), "");
    EXPECT_EQ(read("file_loop", "AIN2"), "1\n");
    EXPECT_EQ(read("file_scale", "AIN2"), "1\n");
    // Playback time counts from this moment, so the samples are asked for relative to it. With
    // looping on, 1.5 s is one pass of 1 s plus 0.5 s, which lands on the second row, -2.
    const u64 start = unit->signals().get(1).file_start_ns;
    EXPECT_DOUBLE_EQ(unit->signals().value(1, start), -1.0);
    EXPECT_DOUBLE_EQ(unit->signals().value(1, start + 1500000000), -2.0) << "looped to its second sample";
    EXPECT_EQ(write("file_loop", "0", "AIN2"), 1);
    EXPECT_EQ(write("file_scale", "2.5", "AIN2"), 3);
    // With looping off, 1.5 s is past the end, so the last sample stays: -2 times the scale of 2.5
    // is -5.
    EXPECT_DOUBLE_EQ(unit->signals().value(1, start + 1500000000), -5.0) << "holds its last sample";

    // Taken after the loop and scale writes, so the comparison in the loop also shows that a
    // refused file does not reset those two.
    const sim::SignalParams before = unit->signals().get(1);
    for (const auto& [spec, error, reason] :
         {std::tuple{"bad.csv", -22, "bad.csv: line 3, column AIN1: \"x\" is not a number\n"},
          std::tuple{"rec.csv:AIN5", -22, "rec.csv: no column \"AIN5\" (the data columns are AIN1,AIN2)\n"},
          std::tuple{"none.csv", -2, "none.csv: no such file\n"},
          std::tuple{
              "../etc/hostname", -22,
              "\"../etc/hostname\": a file is named without \"/\" or \"..\", as it lies in signals/\n"}}) {
        EXPECT_EQ(write("file", spec, "AIN2"), error) << spec;
        EXPECT_EQ(read("file_error", "AIN2"), reason);
        EXPECT_TRUE(sim::same_signal(unit->signals().get(1), before)) << spec << " changes nothing";
        EXPECT_EQ(read("file", "AIN2"), "rec.csv:AIN2\n");
    }
    // Another kind does not forget the recording: going back to "file" works without writing the
    // `file` attribute again, and clears the last refusal's reason.
    EXPECT_EQ(write("kind", "dc", "AIN2"), 2);
    EXPECT_EQ(write("kind", "file", "AIN2"), 4) << "the file stays with the channel";
    EXPECT_EQ(read("file_error", "AIN2"), "");
}

// One refused write. `name` becomes part of the test's name, so it must be unique and hold only
// letters, digits and underscores. An empty `channel` means a device attribute, and `expected` is
// the negative errno.
struct RejectCase {
    const char* name;
    std::string attr;
    std::string text;
    std::string channel;
    ssize_t expected;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// RejectCase. Without it a failure would print the struct as raw bytes.
void PrintTo(const RejectCase& c, std::ostream* os) {
    *os << c.name;
}

class ControlRejectTest : public ControlDeviceTest, public testing::WithParamInterface<RejectCase> {};

TEST_P(ControlRejectTest, RefusesTheValue) {
    EXPECT_EQ(write(GetParam().attr, GetParam().text, GetParam().channel), GetParam().expected);
}

// The errno tells the kind of refusal: -22 (EINVAL) for text that cannot be a value, -13 (EACCES)
// for a read-only attribute, and -2 (ENOENT) for a well-formed command on a sensor that is not
// there. Several rows sit just past a limit: 16 needs a fifth bit where there are four input
// lines, and 125.001 is a thousandth above the highest temperature taken.
const RejectCase kRejects[] = {
    {"unknown_kind", "kind", "triangle", "AIN1", -22},
    {"amplitude_not_a_number", "amplitude", "1V", "AIN1", -22},
    {"empty_number", "offset", "", "AIN1", -22},
    {"din_word_too_wide", "din_inputs", "16", "", -22},
    {"din_line_level", "din1", "2", "", -22},
    {"negative_input_rate", "counter1_input_hz", "-1", "", -22},
    {"negative_events", "counter2_add_events", "-3", "", -22},
    {"fractional_position", "encoder1_position", "1.5", "", -22},
    {"usb_role", "usb_role", "otg", "", -22},
    {"sd_card", "sd_card", "ejected", "", -22},
    {"ip_button", "ip_button", "maybe", "", -22},
    {"ip_button_line", "ip_button_line", "gone", "", -22},
    {"ethernet_link", "ethernet_link", "flapping", "", -22},
    {"ethernet_speed", "ethernet_speed", "10000", "", -22},
    {"usb_device_state", "usb_device_state", "plugged", "", -22},
    {"memory_card", "memory_card", "mounted", "", -22},
    {"usb_stick", "usb_stick", "in", "", -22},
    {"service_unknown", "service_states", "sshd active", "", -22},
    {"service_state_word", "service_states", "offline_daq running", "", -22},
    {"service_enablement_word", "service_states", "offline_daq active masked", "", -22},
    {"service_alone", "service_states", "offline_daq", "", -22},
    {"presence", "adc1_presence", "gone", "", -22},
    {"crc_probability", "adc1_crc_corruption", "1.5", "", -22},
    {"transfer_error_count", "adc2_transfer_error", "5 x", "", -22},
    {"ready_level", "adc1_ready", "yes", "", -22},
    {"pacing", "stream_pacing", "fast", "", -22},
    {"journal_command", "journal", "erase", "", -22},
    {"zero_timebase", "timebase_hz", "0", "", -22},
    {"read_only_leds", "led_states", "on", "", -13},
    {"read_only_scans", "stream_scans", "0", "", -13},
    {"read_only_time_scale", "time_scale", "1", "", -13},
    {"read_only_line", "dio1_state", "pwm 1", "", -13},
    {"read_only_generator", "pwm2_output", "period 1 s", "", -13},
    {"pulse_command", "trigger_output_pulses", "3", "", -22},
    {"sensor_master", "onewire_sensors", "add 5 20", "", -22},
    {"sensor_too_hot", "onewire_sensors", "add 1 125.001", "", -22},
    {"sensor_not_a_temperature", "onewire_sensors", "add 1 20C", "", -22},
    {"sensor_missing", "onewire_sensors", "set 9 20", "", -2},
    {"sensor_break_what", "onewire_sensors", "break 1 both", "", -22},
    {"sensor_number", "onewire_sensors", "remove -1", "", -22},
    {"sensor_command", "onewire_sensors", "warm 1", "", -22},
};

// Uses the case's own name in place of an index, so a single row can be picked with a test filter
// and rows can be reordered without renaming tests.
INSTANTIATE_TEST_SUITE_P(Values, ControlRejectTest, testing::ValuesIn(kRejects),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ControlDeviceTest, DeviceAttributesReachTheirModels) {
    EXPECT_GT(write("din_inputs", "0x5"), 0);
    EXPECT_EQ(unit->fpga().din_inputs(), 5u);
    EXPECT_GT(write("din2", "1"), 0);
    EXPECT_EQ(read("din_inputs"), "7\n");
    EXPECT_EQ(read("din4"), "0\n");

    EXPECT_GT(write("usb_role", "host"), 0);
    EXPECT_EQ(unit->soc().usb_otg_status().value() & sim::kUsbOtgIdDevice, 0u);
    // The card is removed first so that the raw register write after it has something to change:
    // 0x50000 contains the inserted bit, and sd_card is derived from the register, so it follows.
    EXPECT_GT(write("sd_card", "removed"), 0);
    EXPECT_EQ(unit->soc().sd_present_state().value() & sim::kSdCardInserted, 0u);
    EXPECT_GT(write("sd_present_state", "0x50000"), 0);
    EXPECT_EQ(read("sd_card"), "inserted\n");

    EXPECT_GT(write("ip_button", "pressed"), 0);
    EXPECT_EQ(unit->line("ip")->get_value(), 1);
    EXPECT_GT(write("ip_button", "released"), 0);
    EXPECT_EQ(unit->line("ip")->get_value(), 0);

    EXPECT_GT(write("fpga_version", "0x30201"), 0);
    EXPECT_EQ(unit->fpga().read(sim::fpga::kVersion), 0x30201u);
    // Attribute names count chips from 1 and the model counts from 0, so adc2 is `adc(1)`.
    EXPECT_GT(write("adc2_presence", "absent_ones"), 0);
    EXPECT_EQ(unit->adc(1).presence(), sim::Presence::AbsentOnes);
    // Writes add to a running total and the read gives that total: 12 + 30 = 42. The input rate,
    // by contrast, is simply replaced.
    EXPECT_GT(write("counter3_add_events", "12"), 0);
    EXPECT_GT(write("counter3_add_events", "30"), 0);
    EXPECT_EQ(read("counter3_add_events"), "42\n");
    EXPECT_GT(write("counter1_input_hz", "250"), 0);
    EXPECT_EQ(read("counter1_input_hz"), "250\n");
}

// A person watches the lines, the generators and the trigger output through the panel.
TEST_F(ControlDeviceTest, OutputsShowWhatTheFpgaProduces) {
    sim::Fpga& fpga = unit->fpga();
    EXPECT_EQ(read("dio1_state"), "input 0\n");
    // All four lines are set up in one write because a register write replaces the whole word. The
    // helpers count lines from 0, so bit 0 belongs to dio1, and each line gets a different
    // function.
    fpga.write(sim::fpga::kDio, sim::fpga::dio_flag_output(0) | sim::fpga::dio_output_bit(0) |
                                    sim::fpga::dio_flag_ds18b20(1) | sim::fpga::dio_flag_pwm(2) |
                                    sim::fpga::dio_flag_trigger(3));
    // Sets only the active level. No pulse has been fired, so dio4 still reads 0 below.
    fpga.write(sim::fpga::kTriggerOutputLevel, sim::fpga::kTriggerOutputHigh);
    EXPECT_EQ(read("dio1_state"), "output 1\n");
    EXPECT_EQ(read("dio2_state"), "onewire 1\n");
    EXPECT_EQ(read("dio3_state"), "pwm 0\n"); // generator 3 has no period yet
    EXPECT_EQ(read("dio4_state"), "trigger_output 0\n");

    EXPECT_EQ(read("pwm3_output"), "period 0 s high 0 s duty 0\n");
    // Both registers count ticks of the 100 MHz timebase, 10 ns each: 142 ticks are 1.42 us, 42
    // ticks are 0.42 us, and the duty is 42 / 142 = 0.295774648.
    fpga.write(sim::fpga::pwm_period(3), 142);
    fpga.write(sim::fpga::pwm_duty(3), 42);
    EXPECT_EQ(read("pwm3_output"), "period 1.42e-06 s high 4.2e-07 s duty 0.295774648\n");
    // A high time equal to the period keeps the output high throughout, so the next read gives 1
    // whatever the phase. With a shorter one the result would depend on when it is read.
    fpga.write(sim::fpga::pwm_duty(3), 142);
    EXPECT_EQ(read("dio3_state"), "pwm 1\n");

    EXPECT_EQ(read("trigger_output_pulses"), "0\n");
    // The pulse has to be still running when dio4_state is read, hence the long width. The unit's
    // clock runs 1000 times faster than real time, so 10 s here pass in about 10 ms.
    fpga.write(sim::fpga::kTriggerOutputWidth, 1000000000); // 10 s of the 100 MHz timebase
    EXPECT_GT(write("trigger_output_pulses", "fire"), 0);
    EXPECT_EQ(read("trigger_output_pulses"), "1\n");
    EXPECT_EQ(read("trigger_output_last_width"), "10\n");
    EXPECT_EQ(read("dio4_state"), "trigger_output 1\n");
    EXPECT_GT(write("trigger_output_pulses", "clear"), 0);
    EXPECT_EQ(read("trigger_output_pulses"), "0\n");
}

TEST_F(ControlDeviceTest, OneWireSensorsAreAddedChangedBrokenAndRemoved) {
    // The unit starts with one sensor, on master 1. Commands take the sensor as a bare number or
    // as its hwmon name, as the mix of "2" and "hwmon1" below shows.
    EXPECT_EQ(read("onewire_sensors"), "hwmon1 w1_bus_master1 23.125\n");
    EXPECT_GT(write("onewire_sensors", "add 2 -1.5"), 0);
    EXPECT_GT(write("onewire_sensors", "set hwmon1 -0.0625"), 0);
    // The list prints three decimals, so -0.0625 is rounded to -0.063. The sysfs file holds
    // millidegrees, so -1.5 reads as -1500 there.
    EXPECT_EQ(read("onewire_sensors"), "hwmon1 w1_bus_master1 -0.063\nhwmon2 w1_bus_master2 -1.500\n");
    EXPECT_EQ(tmtest::read_file(unit.root() / "sys/class/hwmon/hwmon2/temp1_input"), "-1500\n");
    EXPECT_GT(write("onewire_sensors", "break 2 value"), 0);
    EXPECT_GT(write("onewire_sensors", "break 1 name"), 0);
    EXPECT_EQ(read("onewire_sensors"),
              "hwmon1 w1_bus_master1 -0.063 no_name\nhwmon2 w1_bus_master2 -1.500 no_value\n");
    // Breaking the name removes the file itself rather than emptying it, and repair puts it back
    // with its old content, as the last check shows.
    EXPECT_FALSE(std::filesystem::exists(unit.root() / "sys/class/hwmon/hwmon1/name"));
    EXPECT_GT(write("onewire_sensors", "repair 1"), 0);
    EXPECT_GT(write("onewire_sensors", "remove 2"), 0);
    EXPECT_EQ(read("onewire_sensors"), "hwmon1 w1_bus_master1 -0.063\n");
    EXPECT_EQ(tmtest::read_file(unit.root() / "sys/class/hwmon/hwmon1/name"), "w1_bus_master1\n");
}

TEST_F(ControlDeviceTest, TransferErrorsFailTheNextTransfersOfThatChip) {
    // The first number is the errno and the second how many transfers it hits. The next two fail
    // with -5 and the third goes through. The count belongs to one chip, so the other one is not
    // affected.
    EXPECT_GT(write("adc1_transfer_error", "5 2"), 0);
    EXPECT_EQ(read("adc1_transfer_error"), "5 2\n");
    u8 tx[3] = {0x8C, 0, 0};
    u8 rx[3] = {};
    kernel::SpiTransferView xfer{tx, rx, 3, 1000000, 8};
    EXPECT_EQ(unit->adc(0).transfer(xfer), -5);
    EXPECT_EQ(unit->adc(0).transfer(xfer), -5);
    EXPECT_EQ(unit->adc(0).transfer(xfer), 0);
    EXPECT_EQ(unit->adc(1).transfer(xfer), 0);
}

TEST_F(ControlDeviceTest, ReadScriptsMakeARegisterUnstable) {
    // Read before the script is set, as the reference for the other chip and for the state after
    // "clear". The register's value is in the second byte received.
    const u8 id = tmtest::chip_read(unit->adc(0), 0x0C).rx[1];
    // A register followed by the values it returns, one per read. The list starts over at its end,
    // which is why the third read gives 0x11 again.
    EXPECT_GT(write("adc1_read_script", "0x0C 0x11 0x22"), 0);
    EXPECT_EQ(tmtest::chip_read(unit->adc(0), 0x0C).rx[1], 0x11);
    EXPECT_EQ(tmtest::chip_read(unit->adc(0), 0x0C).rx[1], 0x22);
    EXPECT_EQ(tmtest::chip_read(unit->adc(0), 0x0C).rx[1], 0x11);
    EXPECT_EQ(tmtest::chip_read(unit->adc(1), 0x0C).rx[1], id) << "the other chip is untouched";
    EXPECT_GT(write("adc1_read_script", "clear"), 0);
    EXPECT_EQ(tmtest::chip_read(unit->adc(0), 0x0C).rx[1], id);
    // A script needs at least one value, a register number that is accepted (0x80 is not), and
    // values that fit in a byte, which 0x100 does not.
    EXPECT_EQ(write("adc1_read_script", "0x0C"), -22);
    EXPECT_EQ(write("adc1_read_script", "0x80 1"), -22);
    EXPECT_EQ(write("adc1_read_script", "0x0C 0x100"), -22);
}

TEST_F(ControlDeviceTest, RegisterAccessIsHardwareSide) {
    // An address with a value writes the register, and an address alone only selects it. Either
    // way the next read of the same file shows the register named last. The results are text
    // lengths: "0x1040 0x1234" is 13 bytes and "0x10fc" is 6.
    EXPECT_EQ(write_register("0x1040 0x1234"), 13);
    EXPECT_EQ(unit->fpga().read(sim::fpga::kVersion), 0x1234u);
    std::string text;
    const iio::ViewFile& debug = ref(iio::FileClass::Debug, "", "direct_reg_access");
    ASSERT_GT(read_file(debug, &text), 0);
    EXPECT_EQ(text, "0x1234\n");
    EXPECT_EQ(write_register("0x10fc"), 6);
    ASSERT_GT(read_file(debug, &text), 0);
    EXPECT_EQ(text, "0x5F5E100\n"); // the 100 MHz timebase
    EXPECT_EQ(write_register("0x2000 1"), -22);
    // The address is not a multiple of four, so it does not name a 32-bit register.
    EXPECT_EQ(write_register("0x1041 1"), -22);
    EXPECT_EQ(write_register("timebase"), -22);
}

TEST_F(ControlDeviceTest, ReadBackShowsJournalServicesAndLeds) {
    kernel::UmhCommand cmd;
    cmd.path = "/bin/sh";
    cmd.argv = {"/bin/sh", "-c", "rm -f /tmp/nothing"};
    // Running a command through the unit's user space is what adds the journal line. The search
    // stops at the arrow, so the exit status is not part of this check.
    unit->userland().run(cmd);
    EXPECT_NE(read("journal").find("/bin/sh -c rm -f /tmp/nothing -> "), std::string::npos)
        << read("journal");
    EXPECT_EQ(read("journal_count"), "1\n");
    EXPECT_GT(write("journal", "clear"), 0);
    EXPECT_EQ(read("journal"), "");

    unit->userland().set_service_state(sim::kOfflineService, sim::ServiceState::Active);
    EXPECT_NE(read("service_states").find("offline_daq.service active disabled\n"), std::string::npos);

    // The temporary stream is closed at the end of the statement, so the text is in the file
    // before the attribute is read. A named stream would still hold it in its buffer.
    std::ofstream(unit->root() / "sys/class/leds/ps-led5/brightness") << "1\n";
    EXPECT_NE(read("led_states").find("ps-led5 trigger=none brightness=1\n"), std::string::npos);

    // A blinking LED shows its times.
    std::ofstream(unit->root() / "sys/class/leds/ps-led6/trigger") << "timer\n";
    std::ofstream(unit->root() / "sys/class/leds/ps-led6/delay_on") << "150\n";
    std::ofstream(unit->root() / "sys/class/leds/ps-led6/delay_off") << "150\n";
    EXPECT_NE(read("led_states").find("ps-led6 trigger=timer brightness=0 delay_on=150 delay_off=150\n"),
              std::string::npos)
        << read("led_states");
}

TEST_F(ControlDeviceTest, JournalLinesCarryTheUnitTime) {
    kernel::UmhCommand cmd;
    cmd.path = "/bin/sh";
    cmd.argv = {"/bin/sh", "-c", "true"};
    unit->userland().run(cmd);
    // The whole text must match, so this also shows that there is exactly one line: seconds with
    // six decimals, the command, and its exit status.
    EXPECT_TRUE(std::regex_match(read("journal"), std::regex(R"(\d+\.\d{6} /bin/sh -c true -> 0\n)")))
        << read("journal");
}

TEST_F(ControlDeviceTest, HandChangesReachTheUnitsUserSpace) {
    sim::Userland& userland = unit->userland();
    EXPECT_EQ(read("ethernet_link"), "up\n");
    EXPECT_GT(write("ethernet_link", "down"), 0);
    EXPECT_EQ(userland.link_state(), sim::LinkState::Down);
    // Speed and link state are separate: setting the speed while the link is down must not bring
    // it up.
    EXPECT_GT(write("ethernet_speed", "100"), 0);
    EXPECT_EQ(userland.link_speed(), 100);
    EXPECT_EQ(userland.link_state(), sim::LinkState::Down);
    EXPECT_EQ(read("ethernet_speed"), "100\n");

    EXPECT_EQ(read("usb_device_state"), "not attached\n");
    EXPECT_GT(write("usb_device_state", "configured"), 0);
    EXPECT_EQ(
        tmtest::read_file(unit->root() / "sys/devices/soc0/amba/e0002000.usb/ci_hdrc.0/udc/ci_hdrc.0/state"),
        "configured\n");
    EXPECT_GT(write("usb_device_state", "not attached\n"), 0);
    EXPECT_EQ(read("usb_device_state"), "not attached\n");

    EXPECT_EQ(read("memory_card"), "removed\n");
    EXPECT_GT(write("memory_card", "inserted"), 0);
    EXPECT_EQ(read("memory_card"), "inserted\n");
    // Inserting a card that is already in is accepted but must not add a second mount. The equal
    // find and rfind positions below prove that there is one entry only.
    EXPECT_GT(write("memory_card", "inserted"), 0); // once in the table
    // One write does what plugging in a stick would: it mounts the stick, makes its mount
    // directory and turns the USB port to the host role. Removing it takes the port back to the
    // device role.
    EXPECT_GT(write("usb_stick", "inserted"), 0);
    const std::string mounts = tmtest::read_file(unit->root() / "proc/mounts");
    EXPECT_NE(mounts.find("/dev/mmcblk0 /media/root/SD "), std::string::npos) << mounts;
    EXPECT_EQ(mounts.find("/dev/mmcblk0 /media/root/SD "), mounts.rfind("/dev/mmcblk0 /media/root/SD "));
    EXPECT_NE(mounts.find("/dev/sda1 /media/root/USB "), std::string::npos) << mounts;
    EXPECT_TRUE(std::filesystem::is_directory(unit->root() / "media/root/USB"));
    EXPECT_EQ(read("usb_role"), "host\n");
    // Inserting the memory card sets both bits of 0x50000, not just the one that sd_card reads,
    // and removing it makes sd_card read "removed".
    EXPECT_EQ(unit->soc().sd_present_state().value() & 0x50000u, 0x50000u);
    EXPECT_GT(write("memory_card", "removed"), 0);
    EXPECT_GT(write("usb_stick", "removed"), 0);
    EXPECT_EQ(tmtest::read_file(unit->root() / "proc/mounts").find("/media/root/"), std::string::npos);
    EXPECT_EQ(read("sd_card"), "removed\n");
    EXPECT_EQ(read("usb_role"), "device\n");

    // The ".service" suffix may be left out. The enablement is an optional third word, and the
    // next write, which omits it, leaves that service's enablement as it was.
    EXPECT_GT(write("service_states", "Vuvuvu_riz_64 inactive disabled"), 0);
    EXPECT_EQ(userland.service_state(sim::kModbusService), sim::ServiceState::Inactive);
    EXPECT_EQ(userland.service_enablement(sim::kModbusService), sim::ServiceEnablement::Disabled);
    EXPECT_GT(write("service_states", "offline_daq.service active"), 0);
    EXPECT_NE(read("service_states").find("offline_daq.service active disabled\n"), std::string::npos);
}

TEST_F(ControlDeviceTest, AnUnwiredButtonLinePressesNothing) {
    EXPECT_EQ(read("ip_button_line"), "present\n");
    EXPECT_GT(write("ip_button", "pressed"), 0);
    // The button is held down at this point, so the line has to drop the press as it goes away.
    // While it is absent a press fails with ENODEV, and once the line is back a press works again.
    EXPECT_GT(write("ip_button_line", "absent"), 0);
    EXPECT_EQ(unit->line("ip")->get_value(), 0); // released with the line
    EXPECT_EQ(write("ip_button", "pressed"), -ENODEV);
    EXPECT_EQ(read("ip_button_line"), "absent\n");
    EXPECT_GT(write("ip_button_line", "present"), 0);
    EXPECT_GT(write("ip_button", "pressed"), 0);
    EXPECT_EQ(unit->line("ip")->get_value(), 1);
}

TEST_F(ControlDeviceTest, JournalKeepsToTheNewestCommandsThatFitOneClientRead) {
    kernel::UmhCommand cmd;
    cmd.path = "/bin/sh";
    // 200 lines are several times what the journal returns, so the oldest must fall out.
    for (int i = 0; i < 200; ++i) {
        cmd.argv = {"/bin/sh", "-c", "rm -f /tmp/file" + std::to_string(i)};
        unit->userland().run(cmd);
    }
    std::string journal = read("journal");
    EXPECT_LE(journal.size(), 1000u);
    EXPECT_NE(journal.find("/tmp/file199 -> "), std::string::npos);
    // The space after the 0 matters: it limits the match to the very first command. The text must
    // end in a newline, so the newest line is not cut off.
    EXPECT_EQ(journal.find("/tmp/file0 "), std::string::npos);
    EXPECT_EQ(journal.back(), '\n');
}

TEST_F(ControlDeviceTest, FpgaWritesShowTheDriversWritesInOrderWithTheirTime) {
    // Starts from an empty log, so the three writes below are the whole expected content.
    EXPECT_GT(write("fpga_writes", "clear"), 0);
    EXPECT_EQ(read("fpga_writes"), "");
    // A clear pulse and a stream start, as the driver writes them.
    unit->fpga().write(sim::fpga::counter_value(1), 1);
    unit->fpga().write(sim::fpga::counter_value(1), 0);
    unit->fpga().write(sim::fpga::kEnable, 0x01000400);
    const std::string writes = read("fpga_writes");
    std::istringstream in(writes);
    std::string line;
    std::vector<std::string> fields;
    double previous = 0;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        double seconds = 0;
        std::string reg, value;
        // Each line holds the time in seconds, the address and the value. The time varies from run
        // to run, so it is only checked for never going back, and just the other two fields are
        // compared.
        ASSERT_TRUE(words >> seconds >> reg >> value) << line;
        EXPECT_GE(seconds, previous) << line;
        previous = seconds;
        fields.push_back(reg + " " + value);
    }
    EXPECT_EQ(fields,
              (std::vector<std::string>{"0x1088 0x00000001", "0x1088 0x00000000", "0x1048 0x01000400"}))
        << writes;
    EXPECT_EQ(read("fpga_write_count"), "3\n");
    EXPECT_EQ(write("fpga_writes", "erase"), -22);

    // The newest that fit one client read.
    for (u32 i = 0; i < 100; ++i)
        unit->fpga().write(sim::fpga::kDeviceMode, i);
    // The last value written is 99, or 0x63, and must be there. The stream start at 0x1048 is
    // older than all 100 writes and must have dropped out. The counter still includes it: 3 + 100
    // = 103.
    const std::string newest = read("fpga_writes");
    EXPECT_LE(newest.size(), 1000u);
    EXPECT_NE(newest.find(" 0x1054 0x00000063\n"), std::string::npos) << newest;
    EXPECT_EQ(newest.find(" 0x1048 "), std::string::npos) << newest;
    EXPECT_EQ(read("fpga_write_count"), "103\n");
}

TEST_F(ControlDeviceTest, HardwareSideEnableWriteSetsTheRunStatusOnly) {
    // The same register has two sides. read() gives the status this write sets, while stored()
    // gives what was written from the driver's side, which stays 0. That is also why the write
    // does not appear in the counter.
    EXPECT_GT(write_register("0x1048 0x01000400"), 0);
    EXPECT_EQ(unit->fpga().read(sim::fpga::kEnable), 0x01000400u);
    EXPECT_EQ(unit->fpga().stored(sim::fpga::kEnable), 0u) << "no stream was started";
    EXPECT_EQ(read("fpga_write_count"), "0\n") << "not a driver write";
}

// The names the device publishes, "channel NAME" and "debug NAME" for those classes.
std::vector<std::string> published_names(const iio::DeviceView& d) {
    std::vector<std::string> names;
    for (int k : d.channels.at(0).attrs)
        names.push_back("channel " + std::string(d.files[k].name));
    for (int k : d.device_attrs)
        names.emplace_back(d.files[k].name);
    for (int k : d.debug_attrs)
        names.push_back("debug " + std::string(d.files[k].name));
    return names;
}

// A file that cannot be opened gives an empty list, which the caller has to check for. Blank lines
// are skipped.
std::vector<std::string> golden_names() {
    std::ifstream in(std::string(TM_SOURCE_DIR) + "/tests/sim/golden/control_attrs.txt");
    std::vector<std::string> names;
    for (std::string line; std::getline(in, line);)
        if (!line.empty())
            names.push_back(line);
    return names;
}

// The names of the README's control-device table: the backticked names of each row's first cell,
// with the cell's leading "channel" or "debug".
std::set<std::string> readme_names() {
    std::ifstream in(std::string(TM_SOURCE_DIR) + "/README.md");
    std::set<std::string> names;
    bool in_section = false;
    for (std::string line; std::getline(in, line);) {
        // Each second-level heading switches the section on or off, so the table ends where the
        // next one starts. Deeper headings begin with "###" and change nothing.
        if (line.rfind("## ", 0) == 0)
            in_section = line == "## Control device";
        if (!in_section || line.rfind("| ", 0) != 0 || line.rfind("| Attribute", 0) == 0)
            continue;
        // Cuts the text between the leading "| " and the next " |". From "| channel `kind`,
        // `noise` | ..." this leaves "channel `kind`, `noise`", which the code below turns into
        // "channel kind" and "channel noise".
        const std::string cell = line.substr(2, line.find(" |", 2) - 2);
        std::string prefix;
        for (const char* cls : {"channel ", "debug "})
            if (cell.rfind(cls, 0) == 0)
                prefix = cls;
        for (std::size_t b = cell.find('`'); b != std::string::npos; b = cell.find('`', b + 1)) {
            const std::size_t e = cell.find('`', b + 1);
            names.insert(prefix + cell.substr(b + 1, e - b - 1));
            // Moves on to the closing backtick, so the next search finds the opening one of the
            // following name and not the text between two names.
            b = e;
        }
    }
    return names;
}

// The unit's clock runs 1000 times faster than real time here; a real-time unit reads 1.
TEST_F(ControlDeviceTest, TimeScaleTellsHowFastTheUnitsClockRuns) {
    EXPECT_EQ(read("time_scale"), "1000\n");
    tmtest::BootOptions o = options();
    // The clock is the only difference from the fixture's unit, so the value read below can only
    // come from it. The helpers work on the fixture's device, hence the direct calls to the view
    // here.
    o.clock = [] { return std::make_unique<kernel::RealClock>(); };
    tmtest::BootedUnit real(o);
    int error = 0;
    std::unique_ptr<sim::ControlDevice> real_panel = sim::ControlDevice::create(*real, &error);
    ASSERT_EQ(error, 0);
    char page[iio::kPageSize];
    const iio::ViewFile* f =
        iio::view_find(real_panel->iio_device(), iio::FileClass::Device, -1, "time_scale");
    ASSERT_NE(f, nullptr);
    const ssize_t n = iio::view_read(real_panel->iio_device(), *f, page);
    EXPECT_EQ(std::string(page, n > 0 ? static_cast<size_t>(n) : 0), "1\n");
}

TEST_F(ControlDeviceTest, PublishesTheGoldenListOfNamesWhichTheReadmeDocuments) {
    const std::vector<std::string> golden = golden_names();
    ASSERT_FALSE(golden.empty());
    EXPECT_EQ(published_names(*iio::device_view(device)), golden);
    // The README names numbered attributes once, with N for the number.
    std::set<std::string> documented;
    // Turns each run of digits into N, so counter1_input_hz and counter2_input_hz become one
    // entry, counterN_input_hz, in the set. A new attribute therefore needs a line in the golden
    // file and, unless a numbered sibling covers it, a name in the README table.
    for (const std::string& name : golden)
        documented.insert(std::regex_replace(name, std::regex("[0-9]+"), "N"));
    EXPECT_EQ(readme_names(), documented);
}

// A unit root whose LED files lead out of it: nothing outside is served, and what is served is at
// most a page per file.
TEST_F(ControlDeviceTest, LedStatesAreReadWithinTheUnitRootAndAPageAtMost) {
    namespace fs = std::filesystem;
    const fs::path outside = unit.root().parent_path() / "outside";
    fs::create_directories(outside);
    std::ofstream(outside / "secret") << "secret-line\n";
    // Named like an LED's own file, so that following the directory link made for ps-led6 would
    // find something to show.
    std::ofstream(outside / "trigger") << "secret-line\n";
    const fs::path leds = unit.root() / "sys/class/leds";
    fs::remove(leds / "ps-led4/trigger");
    // The two links of ps-led4 try both forms: this one is absolute, while the next climbs five
    // levels, from ps-led4 to the directory above the unit root.
    fs::create_symlink(outside / "secret", leds / "ps-led4/trigger");
    fs::remove(leds / "ps-led4/brightness");
    fs::create_symlink("../../../../../outside/secret", leds / "ps-led4/brightness");
    std::ofstream(leds / "ps-led5/trigger") << std::string(300000, 'x');
    std::ofstream(leds / "shared_brightness") << "1\n";
    fs::remove(leds / "ps-led5/brightness");
    // This link stays inside the unit root and is followed, which shows that links as such are not
    // refused: brightness reads 1 below.
    fs::create_symlink("../shared_brightness", leds / "ps-led5/brightness");
    fs::remove_all(leds / "ps-led6");
    fs::create_symlink(outside, leds / "ps-led6");

    // Each file gives a page at most, and the attribute is a page at most, as any sysfs file.
    const std::string head = "ps-led4 trigger= brightness=\nps-led5 trigger=";
    // The long trigger fills the page, so the text stops in the middle of the ps-led5 line and
    // ps-led6 is not reached. A short trigger is then written to bring the remaining lines into
    // view.
    EXPECT_EQ(read("led_states"), head + std::string(4096 - head.size(), 'x'));
    std::ofstream(leds / "ps-led5/trigger") << "none\n";
    EXPECT_EQ(read("led_states"), "ps-led4 trigger= brightness=\n"
                                  "ps-led5 trigger=none brightness=1\n"
                                  "ps-led6 trigger= brightness=\n");
}

TEST_F(ControlDeviceTest, LedStatesDoNotWaitOnAFifo) {
    const std::filesystem::path trigger = unit.root() / "sys/class/leds/ps-led4/trigger";
    std::filesystem::remove(trigger);
    // Opening a FIFO for reading normally blocks until a writer comes, and there is none here, so
    // a plain open would hang the test. The attribute must come back with an empty trigger
    // instead.
    ASSERT_EQ(::mkfifo(trigger.c_str(), 0600), 0);
    EXPECT_EQ(read("led_states").rfind("ps-led4 trigger= brightness=", 0), 0u);
}

} // namespace
