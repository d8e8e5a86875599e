// The channel sets and the attribute catalogue: published file names of both models against golden
// lists, the configuration lists, the enumerated Available lists and the debug register access.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "driver/acquisition/settings.h"
#include "driver/acquisition/trigger.h"
#include "driver/core/channels.h"
#include "driver/core/regs.h"
#include "iio/attr.h"
#include "sim/board.h"
#include "tests/support/booted_unit.h"
#include "tests/support/per_model.h"

namespace {

using tmtest::BootedUnit;

// Compares the driver's channel and attribute tables with expected data, partly on the tables
// alone and partly through a booted unit. Expected names come from golden text files read line by
// line; a file that cannot be opened gives an empty list, so the tests check the number of lines
// before they compare. Attribute lists are walked to their end entry and matched by position. The
// later tests read enumerated files, call the list formatter with hand-made enumerations, and send
// debug register numbers to the two simulated chips and the FPGA.
std::vector<std::string> golden_lines(const std::string& name) {
    std::ifstream in(std::string(TM_SOURCE_DIR) + "/tests/driver/golden/" + name);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// The list carries no length: an entry with a null name ends it, and without that entry the loop
// would run past the array. The result points into the driver's own table, so callers can compare
// handlers and private data as well as names.
std::vector<const iio_chan_spec_ext_info*> entries(const iio_chan_spec_ext_info* list) {
    std::vector<const iio_chan_spec_ext_info*> out;
    for (; list->name; ++list)
        out.push_back(list);
    return out;
}

class PublishedFiles : public tmtest::PerModel {};

TEST_P(PublishedFiles, MatchTheGoldenList) {
    BootedUnit u(tmtest::model(GetParam()));
    ASSERT_NE(u.dev(), nullptr);
    const std::vector<std::string> golden =
        golden_lines("published_" + std::to_string(GetParam()) + "ch.txt");
    // An unreadable golden file also gives no lines, and stopping here tells that apart from a
    // real difference in names.
    ASSERT_FALSE(golden.empty());
    // Vectors compare element by element, so the order of the names counts as well as missing or
    // extra ones.
    EXPECT_EQ(u.published_files(), golden);
}

INSTANTIATE_TEST_SUITE_P(Models, PublishedFiles, ::testing::Values(4, 8), tmtest::model_name);

// The golden AIN list marks per-channel entries with "*" and device-wide ones with a blank.
TEST(AttributeLists, AnalogPublishedListHasEveryNameWithItsScope) {
    const std::vector<std::string> golden = golden_lines("ain_list.txt");
    const auto published = entries(adc_ext_info);
    // Both sizes are settled before the loop indexes the two lists together. A new driver entry
    // needs a golden line at the same position and a new count in these tests.
    ASSERT_EQ(golden.size(), 222u);
    ASSERT_EQ(published.size(), 222u);
    for (std::size_t i = 0; i < golden.size(); ++i) {
        SCOPED_TRACE("entry " + std::to_string(i + 1));
        // The first character is the scope mark and the rest is the name. Each line needs at least
        // the mark, since substr(1) throws on an empty string.
        EXPECT_EQ(published[i]->name, golden[i].substr(1));
        EXPECT_EQ(published[i]->shared, golden[i][0] == '*' ? IIO_SEPARATE : IIO_SHARED_BY_ALL);
    }
}

// A configuration list is the published one without its first entry, Raw, and for AIN also without
// the tail: 222 - 1 - 139 = 82 entries are left off the end. The MIN and DIN lists lose only Raw.
TEST(AttributeLists, ConfigurationListsArePublishedListsWithoutRawAndSystemBlock) {
    struct Case {
        const char* name;
        const iio_chan_spec_ext_info* published;
        const iio_chan_spec_ext_info* configuration;
        std::size_t published_size;
        std::size_t configuration_size;
    };
    const Case cases[] = {
        {"AIN", adc_ext_info, adc_new_ext_info, 222, 139},
        {"MIN1", min1_ext_info, min1_new_ext_info, 7, 6},
        {"MIN2", min2_ext_info, min2_new_ext_info, 7, 6},
        {"DIN", dio_ext_info, dio_new_ext_info, 5, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto published = entries(c.published);
        const auto configuration = entries(c.configuration);
        // A wrong size ends the test, which keeps the index i + 1 below inside the published list;
        // for AIN it goes up to 139 of 221.
        ASSERT_EQ(published.size(), c.published_size);
        ASSERT_EQ(configuration.size(), c.configuration_size);
        EXPECT_STREQ(published[0]->name, "Raw");
        for (std::size_t i = 0; i < configuration.size(); ++i) {
            // Leaving out Raw shifts the lists by one, so configuration entry 0 pairs with
            // published entry 1.
            const iio_chan_spec_ext_info& p = *published[i + 1];
            const iio_chan_spec_ext_info& q = *configuration[i];
            EXPECT_STREQ(q.name, p.name);
            EXPECT_EQ(q.shared, p.shared);
            // Equal handler and data pointers show that both entries act on the same setting,
            // which equal names alone would not.
            EXPECT_EQ(q.read, p.read);
            EXPECT_EQ(q.write, p.write);
            EXPECT_EQ(q.private_data, p.private_data);
        }
    }
    // This is the last entry kept, so the system block that is cut off starts right after it.
    EXPECT_STREQ(entries(adc_new_ext_info).back()->name, "ConnectionAvailable");
    const auto min1 = entries(min1_ext_info);
    const auto min2 = entries(min2_ext_info);
    // Only the names must agree between the two counters. Both sizes were asserted to be 7 above,
    // so min1's size is a valid bound for min2.
    for (std::size_t i = 0; i < min1.size(); ++i)
        EXPECT_STREQ(min1[i]->name, min2[i]->name);
}

TEST(AttributeLists, AvailableCompanionsAreReadOnly) {
    for (const auto* list : {adc_ext_info, min1_ext_info, min2_ext_info, dio_ext_info}) {
        for (const iio_chan_spec_ext_info* e : entries(list)) {
            const std::string name = e->name;
            // The word Available has nine characters, so the size test leaves out a file with just
            // that name. The three files named here share the ending but are not held to the
            // read-only rule.
            if (name.size() > 9 && name.ends_with("Available") && name != "ImpedanceAvailable" &&
                name != "CurrentMaxAvailable" && name != "InputTypeAvailable") {
                EXPECT_EQ(e->write, nullptr) << name;
                EXPECT_NE(e->read, nullptr) << name;
            }
        }
    }
}

// One table serves both models, and a number of -1 means that the model lacks the channel. Analog
// addresses rise by 4 per channel, so AIN3 is at 0x1100 + 2 x 4 = 0x1108. MIN1 keeps address
// 0x1148 in both models while its number moves from 4 to 8.
TEST(ChannelSets, NumbersAddressesTypesAndLists) {
    struct Expect {
        const char* name;
        iio_chan_type type;
        int number4;
        int number8;
        unsigned long address;
        char sign;
        const iio_chan_spec_ext_info* list;
    };
    const Expect expect[] = {
        {"AIN1", IIO_VOLTAGE, 0, 0, 0x1100, 's', adc_ext_info},
        {"AIN2", IIO_VOLTAGE, 1, 1, 0x1104, 's', adc_ext_info},
        {"AIN3", IIO_VOLTAGE, 2, 2, 0x1108, 's', adc_ext_info},
        {"AIN4", IIO_VOLTAGE, 3, 3, 0x110c, 's', adc_ext_info},
        {"AIN5", IIO_VOLTAGE, -1, 4, 0x1110, 's', adc_ext_info},
        {"AIN6", IIO_VOLTAGE, -1, 5, 0x1114, 's', adc_ext_info},
        {"AIN7", IIO_VOLTAGE, -1, 6, 0x1118, 's', adc_ext_info},
        {"AIN8", IIO_VOLTAGE, -1, 7, 0x111c, 's', adc_ext_info},
        {"MIN1", IIO_COUNT, 4, 8, 0x1148, 'u', min1_ext_info},
        {"MIN2", IIO_COUNT, 5, 9, 0x114c, 'u', min2_ext_info},
        {"DIN1", IIO_VOLTAGE, 6, 10, 0x1150, 'u', dio_ext_info},
    };
    for (int model : {4, 8}) {
        const iio_chan_spec* chans = rt604k_adc_channels_get(model);
        ASSERT_NE(chans, nullptr);
        // The count is 4 or 8 analog inputs plus two MIN and one DIN channel. It is asserted
        // before the walk, which would index past the end of a shorter array.
        ASSERT_EQ(rt604k_adc_channels_num_get(model), model == 4 ? 7 : 11);
        int i = 0;
        for (const Expect& e : expect) {
            const int number = model == 4 ? e.number4 : e.number8;
            if (number < 0)
                continue;
            SCOPED_TRACE(std::to_string(model) + " " + e.name);
            // The index moves on only for channels the model has, so the driver's array must hold
            // them without gaps and in the order of the table.
            const iio_chan_spec& c = chans[i++];
            EXPECT_STREQ(c.extend_name, e.name);
            EXPECT_EQ(c.type, e.type);
            EXPECT_EQ(c.channel, number);
            // The scan index equals the channel number, so a channel's bit in the scan mask
            // follows from its number: MIN1 is bit 4 on the small model and bit 8 on the large
            // one.
            EXPECT_EQ(c.scan_index, number);
            EXPECT_EQ(c.address, e.address);
            EXPECT_EQ(c.scan_type.sign, e.sign);
            EXPECT_EQ(c.scan_type.realbits, 32);
            EXPECT_EQ(c.scan_type.storagebits, 32);
            EXPECT_EQ(c.scan_type.endianness, IIO_CPU);
            EXPECT_EQ(c.ext_info, e.list);
            EXPECT_EQ(c.indexed, 1u);
            EXPECT_EQ(c.output, 0u);
        }
    }
    // Only exact model sizes are known. 6, 7 and 9 are near misses and -4 has a valid magnitude
    // with the wrong sign; each must give a null table together with a count of zero.
    for (int other : {0, 6, 7, 9, -4}) {
        EXPECT_EQ(rt604k_adc_channels_get(other), nullptr);
        EXPECT_EQ(rt604k_adc_channels_num_get(other), 0);
    }
}

// Enumerated Available lists, read through their published files.
TEST(EnumeratedAttributes, AvailableFilesListTheirItems) {
    // AIN8 needs the eight-channel model, which also fixes the numbers in the names: MIN1 is
    // in_count8 and DIN1 is in_voltage10.
    BootedUnit u(tmtest::model(8));
    struct Case {
        const char* file;
        const char* text;
    };
    const Case cases[] = {
        {"TriggerModeAvailable", "Default,Posedge,Negedge,HighLevel,LowLevel,MultiEdge\n"},
        {"in_voltage0_AIN1_SincOrderAvailable", "3,6\n"},
        {"in_voltage3_AIN4_FilterTypeAvailable", "Wideband,Sinc\n"},
        {"in_voltage7_AIN8_Sinc3With50Hz60HzRejectionAvailable", "Disable,Enable\n"},
        {"in_voltage1_AIN2_WidebandBandwidthScaleAvailable", "0.433,0.10825\n"},
        {"in_voltage0_AIN1_TriggerEdgeAvailable", "Disable,Posedge,Negedge\n"},
        {"in_voltage0_AIN1_SaveAvailable", "Disable,Enable\n"},
        {"in_count8_MIN1_SourceAvailable",
         "VirtualCounter,Counter1,Counter2,Counter3,Counter4,Encoder1,Encoder2\n"},
        {"in_count9_MIN2_SaveAvailable", "Disable,Enable\n"},
        {"in_voltage10_DIN1_SaveAvailable", "Disable,Enable\n"},
        {"DeviceModeAvailable", "Slave,Master\n"},
        {"TransferModeAvailable", "Online,Offline\n"},
        {"SaveFormatAvailable", "bin,csv\n"},
        {"OfflineModeAvailable", "Null,ContAcq,TriggerContAcq,TriggerAcq,TimerAcq,LevelAcq\n"},
        {"OfflineStatusAvailable", "Disable,Enable\n"},
        {"Dio1.3ModeAvailable", "DigitalInput,DigitalOutput,Ds18b20,Pwm,TriggerOutput\n"},
        {"DIO1.4DataAvailable", "0,1\n"},
        {"TriggerOutputLevelAvailable", "LowLevel,HighLevel\n"},
        {"led_statusAvailable",
         "PowerOn,CommunicationNormal,OnlineWait,OnlineRun,NotSDCard,OfflineWait,OfflineRun\n"},
        {"ConnectionAvailable", "All,Usb,Ethernet\n"},
    };
    for (const Case& c : cases) {
        ssize_t err = 0;
        // A failed read becomes the text "error" with its number, so a mismatch shows the cause.
        // This relies on read_attr filling err before the argument of value_or is built, an order
        // C++ guarantees since C++17.
        EXPECT_EQ(u.read_attr(c.file, &err).value_or("error " + std::to_string(err)), c.text) << c.file;
    }
}

// Empty items leave no trace, not even a comma: four items with two empty ones give "a,bc" and a
// newline, 5 bytes. An enumeration with nothing to list gives 0 bytes and not a lone newline.
TEST(EnumeratedAttributes, AvailableListSkipsEmptyItemsAndEmptyEnumerationsGiveNothing) {
    const char* const items[] = {"", "a", "", "bc"};
    // The callbacks are null and the calls below pass no device or channel, so the listing must
    // depend on the items alone.
    const iio_enum some = {items, 4, nullptr, nullptr};
    const iio_enum none = {items, 0, nullptr, nullptr};
    const char* const blanks[] = {"", ""};
    const iio_enum all_empty = {blanks, 2, nullptr, nullptr};
    char page[4096];
    // The enumeration's address travels as the integer private-data argument, the way a list entry
    // carries it.
    EXPECT_EQ(custom_iio_enum_available_read(nullptr, reinterpret_cast<uintptr_t>(&some), nullptr, page), 5);
    // Just the counted bytes are compared, so nothing is assumed about a terminator after them.
    EXPECT_EQ(std::string(page, 5), "a,bc\n");
    EXPECT_EQ(custom_iio_enum_available_read(nullptr, reinterpret_cast<uintptr_t>(&none), nullptr, page), 0);
    EXPECT_EQ(custom_iio_enum_available_read(nullptr, reinterpret_cast<uintptr_t>(&all_empty), nullptr, page),
              0);
}

TEST(EnumeratedAttributes, WritesMatchItemsExactly) {
    BootedUnit u(tmtest::model(4));
    // A trailing newline does not disturb the match but is counted in the result: seven letters
    // and the newline give 8.
    EXPECT_EQ(u.write_attr("TriggerMode", "Posedge\n"), 8);
    EXPECT_EQ(u.read_attr("TriggerMode").value_or(""), "Posedge\n");
    // Matching is case-sensitive, so this text fits no item.
    EXPECT_EQ(u.write_attr("TriggerMode", "posedge"), -EINVAL);
    EXPECT_EQ(u.write_attr("DeviceStatus", "Available"), -EINVAL);
}

TEST(InformationBlock, RawAccessRefusesAndGroupIsEmpty) {
    const iio_info* info = adc_info_get();
    ASSERT_NE(info, nullptr);
    ASSERT_NE(info->attrs, nullptr);
    // The group exists, but its first slot is already the null end mark, so it adds no files.
    EXPECT_EQ(info->attrs->attrs[0], nullptr);
    int val = 0, val2 = 0;
    // The device and channel pointers are null, so both callbacks must answer without touching
    // them.
    EXPECT_EQ(info->read_raw(nullptr, nullptr, &val, &val2, 0), -1);
    EXPECT_EQ(info->write_raw(nullptr, nullptr, 1, 2, 0), -1);
    EXPECT_EQ(info->debugfs_reg_access, adc_reg_access);
}

// The register number selects the target. 0x0xx goes to chip 0 and 0x1xx to chip 1 with the low
// byte as the chip's register, so 0x105 is register 0x05 of chip 1, while 0x1068 reaches the FPGA
// unchanged.
TEST(DebugRegisterAccess, RoutesByRegisterNumber) {
    BootedUnit u(tmtest::model(8));
    iio_dev* dev = u.dev();
    kernel::Scope scope(u.kernel());
    unsigned v = 0;

    ASSERT_EQ(iio::debug_reg_write(dev, 0x105, 0x5A), 0);
    EXPECT_EQ(u.adc(1).peek(0x05), 0x5A);
    // Chip 0 has a register of the same number, so checking it shows that the write went to one
    // chip only.
    EXPECT_NE(u.adc(0).peek(0x05), 0x5A);
    ASSERT_EQ(iio::debug_reg_read(dev, 0x105, &v), 0);
    EXPECT_EQ(v, 0x5Au);

    ASSERT_EQ(iio::debug_reg_write(dev, 0x013, 0x3C), 0);
    EXPECT_EQ(u.adc(0).peek(0x13), 0x3C);
    ASSERT_EQ(iio::debug_reg_read(dev, 0x00C, &v), 0);
    EXPECT_EQ(v, 0x56u);

    ASSERT_EQ(iio::debug_reg_write(dev, 0x1068, 0x12345), 0);
    // The value is wider than a byte, which shows that FPGA writes are not cut to the 8 bits of a
    // chip register.
    EXPECT_EQ(u.fpga().stored(0x1068), 0x12345u);
    ASSERT_EQ(iio::debug_reg_read(dev, 0x10fc, &v), 0);
    EXPECT_EQ(v, 100000000u);

    // Numbers outside the known blocks are refused for reads and writes alike. 0x200 would be a
    // third chip by the pattern above, 0x0FFF lies just below 0x1000, and 0x1001 is not a multiple
    // of four as the FPGA addresses used above are.
    for (unsigned reg : {0x200u, 0x2000u, 0x0FFFu, 0x1001u}) {
        EXPECT_EQ(iio::debug_reg_read(dev, reg, &v), -EINVAL) << reg;
        EXPECT_EQ(iio::debug_reg_write(dev, reg, 1), -EINVAL) << reg;
    }
}

TEST(DebugRegisterAccess, PassesAdcErrorsOn) {
    BootedUnit u(tmtest::model(8));
    kernel::Scope scope(u.kernel());
    u.adc(1).set_transfer_error(-ETIMEDOUT);
    unsigned v = 0;
    // Both numbers address chip 1, registers 0x0C and 0x10, and the chip's error must come back
    // unchanged from a read and from a write, not replaced by the -EINVAL of an unknown register.
    EXPECT_EQ(iio::debug_reg_read(u.dev(), 0x10C, &v), -ETIMEDOUT);
    EXPECT_EQ(iio::debug_reg_write(u.dev(), 0x110, 1), -ETIMEDOUT);
}

} // namespace
