// The control device on a simulated unit (no driver): each attribute reaches the model it names,
// bad values are refused, and the read-back attributes show the unit's state.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <ostream>
#include <string>

#include "server/context.h"
#include "server/control_device.h"
#include "sim/fpga_regs.h"
#include "sim/soc.h"
#include "sim/unit.h"
#include "sim/userland/userland.h"
#include "tests/support/booted_unit.h"
#include "tests/support/spi.h"

namespace {

// Drives the control device through the same attribute lookup, read and write calls that a served
// context offers, then checks the simulated hardware behind it directly. The constructor wraps the
// device in a context, and small helpers turn an attribute name into a reference and pass text
// through it. Most tests write text and look at the model, while others change the model and read
// the text back. A parameterised fixture runs the refused values through the same write helper.
class ControlDeviceTest : public testing::Test {
protected:
    // The member initialisers have run before this body, so the unit is already booted when the
    // device is made on it. The device moves into the context, which owns it from then on; the raw
    // pointer found here is valid only as long as the context lives.
    ControlDeviceTest() {
        std::vector<std::unique_ptr<server::ServedDevice>> devices;
        devices.push_back(server::make_control_device(*unit, "iio:device1"));
        context = std::make_unique<server::Context>(server::ContextInfo{}, std::move(devices));
        device = context->find_device("tm2658_sim");
    }

    // A failed lookup is reported with its channel and name but does not end the test: the caller
    // goes on with a default reference, so later failures may only follow from this one.
    server::AttrRef ref(server::AttrClass c, const std::string& channel, const std::string& name) {
        server::AttrRef r;
        EXPECT_EQ(context->find_attr(*device, c, false, channel, name, &r), 0) << channel << " " << name;
        return r;
    }
    // An empty channel selects a device attribute, anything else a channel attribute. The result
    // is the number of bytes taken, or a negative error number.
    ssize_t write(const std::string& name, const std::string& text, const std::string& channel = "") {
        auto c = channel.empty() ? server::AttrClass::Device : server::AttrClass::Channel;
        return device->write(ref(c, channel, name), text);
    }
    // An error comes back as its number in text, such as "-13", so a failed read shows up in a
    // string comparison instead of looking like an empty value.
    std::string read(const std::string& name, const std::string& channel = "") {
        auto c = channel.empty() ? server::AttrClass::Device : server::AttrClass::Channel;
        std::string text;
        ssize_t n = device->read(ref(c, channel, name), &text);
        return n < 0 ? std::to_string(n) : text;
    }
    ssize_t write_register(const std::string& text) {
        return device->write(ref(server::AttrClass::Debug, "", "direct_reg_access"), text);
    }

    // The control device makes the unit's kernel current itself: the test thread has none.
    static tmtest::BootOptions options() {
        tmtest::BootOptions o = tmtest::hardware_only();
        o.current = false;
        return o;
    }
    // Must stay declared before the context: members are destroyed in reverse order, so the
    // context and its device go while the unit still exists.
    tmtest::BootedUnit unit{options()};
    std::unique_ptr<server::Context> context;
    server::ServedDevice* device = nullptr;
};

TEST_F(ControlDeviceTest, DescribesOneChannelPerAnalogInputAndNoScanElements) {
    const server::DeviceDesc& d = device->desc();
    EXPECT_EQ(d.name, "tm2658_sim");
    // Fatal on a mismatch, because the lines below index channel 7.
    ASSERT_EQ(d.channels.size(), 8u);
    EXPECT_EQ(d.channels[7].id, "voltage7");
    EXPECT_EQ(d.channels[7].name, "AIN8");
    // A negative scan index marks a channel that is not a scan element.
    for (const auto& ch : d.channels)
        EXPECT_LT(ch.scan_index, 0);
    EXPECT_EQ(d.debug_attrs, std::vector<std::string>{"direct_reg_access"});
}

TEST_F(ControlDeviceTest, SignalAttributesSetTheChannelSignal) {
    // The trailing newline is accepted and counted: six letters and the newline give 7.
    EXPECT_EQ(write("kind", "square\n", "AIN2"), 7);
    EXPECT_EQ(write("amplitude", "2", "AIN2"), 1);
    // Channel "voltage1" and name "AIN2" are the same input, since ids count from 0 and names from
    // 1. Both end up at signal index 1.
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

struct RejectCase {
    const char* name;
    std::string attr;
    std::string text;
    std::string channel;
    ssize_t expected;
};

// gtest finds this function by argument-dependent lookup, so it has to stay in the namespace of
// RejectCase.
void PrintTo(const RejectCase& c, std::ostream* os) {
    *os << c.name;
}

class ControlRejectTest : public ControlDeviceTest, public testing::WithParamInterface<RejectCase> {};

TEST_P(ControlRejectTest, RefusesTheValue) {
    EXPECT_EQ(write(GetParam().attr, GetParam().text, GetParam().channel), GetParam().expected);
}

// On Linux -22 is EINVAL, for text the attribute cannot accept, and -13 is EACCES, for attributes
// that can only be read. Several values sit just past a limit: 16 needs a fifth bit where the
// input word has four, and a probability of 1.5 is above 1.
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
    {"presence", "adc1_presence", "gone", "", -22},
    {"crc_probability", "adc1_crc_corruption", "1.5", "", -22},
    {"transfer_error_count", "adc2_transfer_error", "5 x", "", -22},
    {"ready_level", "adc1_ready", "yes", "", -22},
    {"pacing", "stream_pacing", "fast", "", -22},
    {"journal_command", "journal", "erase", "", -22},
    {"zero_timebase", "timebase_hz", "0", "", -22},
    {"read_only_leds", "led_states", "on", "", -13},
    {"read_only_scans", "stream_scans", "0", "", -13},
};

INSTANTIATE_TEST_SUITE_P(Values, ControlRejectTest, testing::ValuesIn(kRejects),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ControlDeviceTest, DeviceAttributesReachTheirModels) {
    // 0x5 sets inputs 1 and 3. Setting din2 then adds bit 1, which makes 7 and leaves din4 at 0.
    EXPECT_GT(write("din_inputs", "0x5"), 0);
    EXPECT_EQ(unit->fpga().din_inputs(), 5u);
    EXPECT_GT(write("din2", "1"), 0);
    EXPECT_EQ(read("din_inputs"), "7\n");
    EXPECT_EQ(read("din4"), "0\n");

    EXPECT_GT(write("usb_role", "host"), 0);
    EXPECT_EQ(unit->soc().usb_otg_status().value() & sim::kUsbOtgIdDevice, 0u);
    EXPECT_GT(write("sd_card", "removed"), 0);
    EXPECT_EQ(unit->soc().sd_present_state().value() & sim::kSdCardInserted, 0u);
    // The raw register and the named attribute share one state, so this write undoes the "removed"
    // above.
    EXPECT_GT(write("sd_present_state", "0x50000"), 0);
    EXPECT_EQ(read("sd_card"), "inserted\n");

    EXPECT_GT(write("ip_button", "pressed"), 0);
    EXPECT_EQ(unit->line("ip")->get_value(), 1);
    EXPECT_GT(write("ip_button", "released"), 0);
    EXPECT_EQ(unit->line("ip")->get_value(), 0);

    EXPECT_GT(write("fpga_version", "0x30201"), 0);
    EXPECT_EQ(unit->fpga().read(sim::fpga::kVersion), 0x30201u);
    EXPECT_GT(write("adc2_presence", "absent_ones"), 0);
    EXPECT_EQ(unit->adc(1).presence(), sim::Presence::AbsentOnes);
    // Writes add to the count instead of replacing it: 12 and then 30 read back as 42.
    EXPECT_GT(write("counter3_add_events", "12"), 0);
    EXPECT_GT(write("counter3_add_events", "30"), 0);
    EXPECT_EQ(read("counter3_add_events"), "42\n");
    EXPECT_GT(write("counter1_input_hz", "250"), 0);
    EXPECT_EQ(read("counter1_input_hz"), "250\n");
}

TEST_F(ControlDeviceTest, TransferErrorsFailTheNextTransfersOfThatChip) {
    // The text is an error number and a count: the next two transfers return -5 and the third
    // succeeds.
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
    // The unscripted value is kept to prove later that the other chip never changed and that
    // "clear" restores this one.
    const u8 id = tmtest::chip_read(unit->adc(0), 0x0C).rx[1];
    // The first number is the register, the rest are the values its reads return in turn. After
    // 0x22 the script starts again at 0x11.
    EXPECT_GT(write("adc1_read_script", "0x0C 0x11 0x22"), 0);
    EXPECT_EQ(tmtest::chip_read(unit->adc(0), 0x0C).rx[1], 0x11);
    EXPECT_EQ(tmtest::chip_read(unit->adc(0), 0x0C).rx[1], 0x22);
    EXPECT_EQ(tmtest::chip_read(unit->adc(0), 0x0C).rx[1], 0x11);
    EXPECT_EQ(tmtest::chip_read(unit->adc(1), 0x0C).rx[1], id) << "the other chip is untouched";
    EXPECT_GT(write("adc1_read_script", "clear"), 0);
    EXPECT_EQ(tmtest::chip_read(unit->adc(0), 0x0C).rx[1], id);
    // Refused in turn: a register without values, a register number out of range, and a value too
    // large for a byte.
    EXPECT_EQ(write("adc1_read_script", "0x0C"), -22);
    EXPECT_EQ(write("adc1_read_script", "0x80 1"), -22);
    EXPECT_EQ(write("adc1_read_script", "0x0C 0x100"), -22);
}

TEST_F(ControlDeviceTest, RegisterAccessIsHardwareSide) {
    EXPECT_EQ(write_register("0x1040 0x1234"), 13);
    EXPECT_EQ(unit->fpga().read(sim::fpga::kVersion), 0x1234u);
    std::string text;
    auto debug = ref(server::AttrClass::Debug, "", "direct_reg_access");
    ASSERT_GT(device->read(debug, &text), 0);
    EXPECT_EQ(text, "0x1234\n");
    // An address without a value writes nothing; it selects the register that the next read
    // returns.
    EXPECT_EQ(write_register("0x10fc"), 6);
    ASSERT_GT(device->read(debug, &text), 0);
    EXPECT_EQ(text, "0x5F5E100\n"); // the 100 MHz timebase
    EXPECT_EQ(write_register("0x2000 1"), -22);
    EXPECT_EQ(write_register("0x1041 1"), -22);
    EXPECT_EQ(write_register("timebase"), -22);
}

TEST_F(ControlDeviceTest, ReadBackShowsJournalServicesAndLeds) {
    kernel::UmhCommand cmd;
    cmd.path = "/bin/sh";
    cmd.argv = {"/bin/sh", "-c", "rm -f /tmp/nothing"};
    unit->userland().run(cmd);
    // The search stops at the arrow, so the command's outcome is not pinned down.
    EXPECT_NE(read("journal").find("/bin/sh -c rm -f /tmp/nothing -> "), std::string::npos)
        << read("journal");
    EXPECT_EQ(read("journal_count"), "1\n");
    EXPECT_GT(write("journal", "clear"), 0);
    EXPECT_EQ(read("journal"), "");

    unit->userland().set_service_state(sim::kOfflineService, sim::ServiceState::Active);
    EXPECT_NE(read("service_states").find("offline_daq.service active disabled\n"), std::string::npos);

    // The temporary stream closes at the end of this statement, so the value is in the file before
    // led_states is read.
    std::ofstream(unit->root() / "sys/class/leds/ps-led5/brightness") << "1\n";
    EXPECT_NE(read("led_states").find("ps-led5 trigger=none brightness=1\n"), std::string::npos);
}

TEST_F(ControlDeviceTest, JournalKeepsToTheNewestCommandsThatFitOneClientRead) {
    kernel::UmhCommand cmd;
    cmd.path = "/bin/sh";
    // Each entry takes over 30 bytes, so 200 of them pass 6000, far more than the 1000 a read may
    // return. The oldest must give way.
    for (int i = 0; i < 200; ++i) {
        cmd.argv = {"/bin/sh", "-c", "rm -f /tmp/file" + std::to_string(i)};
        unit->userland().run(cmd);
    }
    std::string journal = read("journal");
    EXPECT_LE(journal.size(), 1000u);
    EXPECT_NE(journal.find("/tmp/file199 -> "), std::string::npos);
    EXPECT_EQ(journal.find("/tmp/file0 "), std::string::npos);
    // The text has to end with a complete line.
    EXPECT_EQ(journal.back(), '\n');
}

} // namespace
