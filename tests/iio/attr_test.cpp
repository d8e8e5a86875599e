// Attribute files of a registered device: their names and order, the look-up by file name,
// dispatch to the handlers and its errors, debug register access, and the unit's registry.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "iio/attr.h"
#include "iio/iio.h"
#include "iio/view.h"
#include "kernel/errno.h"
#include "kernel/kernel.h"
#include "tests/support/bare_unit.h"

namespace {

using TestUnit = tmtest::BareUnit;

// What the fake driver's handlers saw; the device's private area points at it.
struct Recorder {
    // Holds exactly the bytes counted by len, without the terminator. A test that clears it and
    // finds it still empty knows that record_write did not run.
    std::string last_write;
    size_t last_len = 0;
    bool nul_terminated = false;
    std::atomic<kernel::Kernel*> kernel_in_handler{nullptr}; // handlers may run on many threads
    ssize_t read_result = 0;                                 // 0: write the text; otherwise returned as is
    ssize_t write_result = 0;                                // 0: return len
    // One cell stands for every register: a write to any accepted address changes what a read of
    // any other returns.
    unsigned reg_value = 0;
    unsigned last_reg = 0;
    bool last_was_read = false;
};

// The private area holds a Recorder pointer, not a Recorder, hence the double dereference. It
// works only for a device whose test stored that pointer after allocation. Tests that allocate 8
// bytes and store nothing must not call a handler that comes through here.
Recorder& recorder(iio_dev* indio_dev) {
    return **static_cast<Recorder**>(iio_priv(indio_dev));
}

// Reads as "<private word>:<channel number>\n", so a test sees which descriptor answered.
ssize_t tag_read(iio_dev* indio_dev, uintptr_t priv, const iio_chan_spec* chan, char* buf) {
    // The current kernel is noted before the early return, so a forced result leaves the same
    // trace as a normal read.
    Recorder& rec = recorder(indio_dev);
    rec.kernel_in_handler = kernel::current_or_null();
    // A forced result is returned without touching buf, so only the returned number means anything
    // to the caller then, not the page's text.
    if (rec.read_result)
        return rec.read_result;
    // The private words differ across all the lists, so the text names one descriptor: word 2
    // answered by channel 0 gives "2:0\n", and the result is 4, the length without the terminator.
    return std::snprintf(buf, iio::kPageSize, "%u:%d\n", static_cast<unsigned>(priv), chan->channel);
}

// The private word and the channel are ignored, so a write shows which text arrived but not which
// descriptor took it.
ssize_t record_write(iio_dev* indio_dev, uintptr_t, const iio_chan_spec*, const char* buf, size_t len) {
    Recorder& rec = recorder(indio_dev);
    rec.kernel_in_handler = kernel::current_or_null();
    rec.last_write.assign(buf, len);
    rec.last_len = len;
    // Looks one byte past the text, so the buffer handed in must hold len + 1 bytes, even for a
    // store of a whole page.
    rec.nul_terminated = buf[len] == '\0';
    return rec.write_result ? rec.write_result : static_cast<ssize_t>(len);
}

// The direction is carried by readval alone: null means write writeval, non-null means read into
// it.
int reg_access(iio_dev* indio_dev, unsigned reg, unsigned writeval, unsigned* readval) {
    Recorder& rec = recorder(indio_dev);
    // Recorded before the range check, so a test can tell a refusal made here (0x200 gives
    // -EINVAL) from one made before the handler was reached.
    rec.last_reg = reg;
    rec.last_was_read = readval != nullptr;
    if (reg > 0xff)
        return -EINVAL;
    if (readval)
        *readval = rec.reg_value;
    else
        rec.reg_value = writeval;
    return 0;
}

// With attrs and the raw callbacks null, the files expected below come from the channels' own
// lists.
const iio_info kInfo = {
    .attrs = nullptr, .read_raw = nullptr, .write_raw = nullptr, .debugfs_reg_access = reg_access};

// Mixes the three sharing scopes and leaves out some handlers on purpose: "Shared" cannot be read,
// "Raw" and "Scale" cannot be written. The empty entry ends the list and must stay last.
const iio_chan_spec_ext_info kAinList[] = {
    {"Raw", IIO_SEPARATE, tag_read, nullptr, 1},
    {"Model", IIO_SHARED_BY_ALL, tag_read, record_write, 2},
    {"Mode", IIO_SEPARATE, tag_read, record_write, 3},
    {"Shared", IIO_SHARED_BY_ALL, nullptr, record_write, 4},
    {"Scale", IIO_SHARED_BY_TYPE, tag_read, nullptr, 5},
    {},
};
// The configuration list: reached by the driver itself, never published.
const iio_chan_spec_ext_info kAinConfig[] = {
    {"ConfigOnly", IIO_SHARED_BY_ALL, tag_read, record_write, 6},
    {"Mode", IIO_SEPARATE, tag_read, record_write, 7},
    {},
};
// "Save" appears in this list alone, so finding it on count2 but not on voltage0 shows that
// look-up respects the channel.
const iio_chan_spec_ext_info kMinList[] = {
    {"Raw", IIO_SEPARATE, tag_read, nullptr, 8},
    {"Model", IIO_SHARED_BY_ALL, tag_read, record_write, 9}, // a second "Model": skipped
    {"Save", IIO_SEPARATE, tag_read, record_write, 10},
    {},
};
const iio_chan_spec_ext_info kOutList[] = {
    {"Level", IIO_SEPARATE, tag_read, record_write, 11},
    {},
};

// Starts from a zeroed descriptor, so direction, differential and second channel default to a
// plain input. Only pointers to the lists and the name are stored, so these must outlive the
// descriptor.
iio_chan_spec channel(iio_chan_type type, int number, const char* extend_name,
                      const iio_chan_spec_ext_info* list, const iio_chan_spec_ext_info* config = nullptr) {
    iio_chan_spec chan{};
    chan.type = type;
    chan.channel = number;
    chan.scan_index = number;
    // Signed samples, 32 valid bits in 32 bits of storage, no shift, no repeat, in the CPU's byte
    // order.
    chan.scan_type = {'s', 32, 32, 0, 0, IIO_CPU};
    chan.ext_info = list;
    chan.ext_info_new = config;
    chan.extend_name = extend_name;
    // Makes the channel number part of the file prefix; with 0 the prefix becomes
    // "in_voltage_AIN1" instead of "in_voltage0_AIN1".
    chan.indexed = 1;
    return chan;
}

// Position and channel number agree, so kChannels[2] is channel 2. The tests compare addresses of
// these elements and index them by position, so a new channel belongs at the end, and the expected
// file list must follow it.
const std::vector<iio_chan_spec> kChannels = [] {
    std::vector<iio_chan_spec> chans = {
        channel(IIO_VOLTAGE, 0, "AIN1", kAinList, kAinConfig),
        channel(IIO_VOLTAGE, 1, "AIN2", kAinList, kAinConfig),
        channel(IIO_COUNT, 2, "MIN1", kMinList),
        channel(IIO_VOLTAGE, 3, nullptr, kOutList),
        channel(IIO_VOLTAGE, 4, nullptr, nullptr), // no list at all
    };
    // Changes the prefix of channel 3 from "in_voltage3" to "out_voltage3", and hides it from
    // look-ups that ask for an input.
    chans[3].output = 1;
    return chans;
}();

class AttrTest : public ::testing::Test {
protected:
    // Fills in the device completely before registering it, because registration already checks
    // the file names made from the channels. The scope ends with this method, so test bodies start
    // without a current unit of their own. A failed ASSERT here keeps the test body from running.
    void SetUp() override {
        kernel::Scope scope(unit.kernel());
        dev = devm_iio_device_alloc(&unit.parent, sizeof(Recorder*));
        ASSERT_NE(dev, nullptr);
        *static_cast<Recorder**>(iio_priv(dev)) = &rec;
        dev->name = "fake";
        dev->channels = kChannels.data();
        dev->num_channels = static_cast<int>(kChannels.size());
        dev->info = &kInfo;
        ASSERT_EQ(__devm_iio_device_register(&unit.parent, dev, nullptr), 0);
    }

    // Folds text and error into one string, so a single comparison covers both: a missing file
    // reads as "error " plus -ENOENT. The text is cut by the returned length, not by a terminator.
    std::string read(std::string_view file) {
        char page[iio::kPageSize];
        ssize_t n = iio::attr_read(dev, file, page);
        if (n < 0)
            return "error " + std::to_string(n);
        return std::string(page, static_cast<size_t>(n));
    }

    // Members are destroyed in reverse order, so rec is gone before the unit is torn down; nothing
    // in that teardown may reach a handler.
    TestUnit unit;
    Recorder rec;
    // Allocated against unit.parent and not freed here; it is valid only as long as that parent
    // keeps it.
    iio_dev* dev = nullptr;
};

// Files follow the channels, and within a channel its list. Channel 0 gives five, channel 1 only
// its own "Raw" and "Mode" because the rest are already there, channel 2 gives two, channel 3 one
// and channel 4 none: ten in all.
TEST_F(AttrTest, PublishesChannelsInOrderWithSharedNamesOnce) {
    std::vector<std::string> names;
    for (const iio::PublishedAttr& a : iio::published_attrs(dev))
        names.emplace_back(a.file_name);
    const std::vector<std::string> expected = {
        "in_voltage0_AIN1_Raw",  "Model",
        "in_voltage0_AIN1_Mode", "Shared",
        "in_voltage_Scale",      "in_voltage1_AIN2_Raw",
        "in_voltage1_AIN2_Mode", "in_count2_MIN1_Raw",
        "in_count2_MIN1_Save",   "out_voltage3_Level",
    };
    EXPECT_EQ(names, expected);
}

TEST_F(AttrTest, PublishedRecordsNameScopeAndAnsweringChannel) {
    const iio::PublishedAttr* mode = iio::find_attr(dev, "in_voltage1_AIN2_Mode");
    ASSERT_NE(mode, nullptr);
    EXPECT_EQ(mode->name, "Mode");
    EXPECT_EQ(mode->scope, iio::AttrScope::Channel);
    // Compared by address: the record points into the device's channel table rather than at a
    // copy, so the table has to stay in place while the device is registered.
    EXPECT_EQ(mode->chan, &kChannels[1]);
    EXPECT_TRUE(mode->readable());
    EXPECT_TRUE(mode->writable());

    // A device-wide attribute is served by the first channel that carries it.
    const iio::PublishedAttr* model = iio::find_attr(dev, "Model");
    ASSERT_NE(model, nullptr);
    EXPECT_EQ(model->scope, iio::AttrScope::Device);
    EXPECT_EQ(model->chan, &kChannels[0]);
    // Word 2 from channel 0, not word 9, which is the "Model" entry in channel 2's list.
    EXPECT_EQ(read("Model"), "2:0\n");

    const iio::PublishedAttr* shared = iio::find_attr(dev, "Shared");
    ASSERT_NE(shared, nullptr);
    EXPECT_FALSE(shared->readable());
    EXPECT_TRUE(shared->writable());
}

TEST_F(AttrTest, ConfigurationListAndUnknownNamesAreNotFiles) {
    // Near misses as well as plain unknowns: a bare attribute name, a prefix without the channel's
    // name, a different letter case, a channel without a list, the empty string and a trailing
    // newline. Matching is exact, with nothing trimmed.
    for (const char* name : {"ConfigOnly", "in_voltage0_AIN1_ConfigOnly", "Raw", "in_voltage0_Raw",
                             "in_voltage0_AIN1_raw", "in_voltage4_Raw", "", "Model\n"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(iio::find_attr(dev, name), nullptr);
        EXPECT_EQ(read(name), "error " + std::to_string(-ENOENT));
    }
    EXPECT_EQ(iio::attr_write(dev, "ConfigOnly", "1", 1), -ENOENT);
}

// The names a network client sends, by class and channel, through the device's one index: each
// finds its file only in the class and on the channels it belongs to, though the same text names
// other things elsewhere (a channel's "Raw" on another channel, a path, a device attribute).
TEST_F(AttrTest, ClientNamesFindTheirFileOnlyWhereItBelongs) {
    using iio::FileClass;
    struct Case {
        FileClass file_class;
        bool output;
        const char* channel; // id or name, for a channel attribute
        const char* name;
        const char* path; // of the file found; null: none, "" : the debug register
    };
    // "Scale" is shared by type, so it is found even on voltage4, which has no list, but not on
    // count2, whose type differs. "Model" is shared by the whole device, so asking for it on a
    // channel finds nothing.
    const Case cases[] = {
        {FileClass::Device, false, "", "Model", "Model"},
        {FileClass::Device, false, "", "Raw", nullptr},
        {FileClass::Device, false, "", "in_voltage0_AIN1_Raw", nullptr},
        {FileClass::Device, false, "", "ConfigOnly", nullptr},
        {FileClass::Channel, false, "voltage0", "Raw", "in_voltage0_AIN1_Raw"},
        {FileClass::Channel, false, "AIN2", "Raw", "in_voltage1_AIN2_Raw"},
        {FileClass::Channel, false, "MIN1", "Raw", "in_count2_MIN1_Raw"},
        {FileClass::Channel, false, "voltage1", "Scale", "in_voltage_Scale"},
        {FileClass::Channel, false, "voltage4", "Scale", "in_voltage_Scale"},
        {FileClass::Channel, false, "count2", "Scale", nullptr},
        {FileClass::Channel, false, "count2", "Save", "in_count2_MIN1_Save"},
        {FileClass::Channel, false, "voltage0", "Save", nullptr},
        {FileClass::Channel, false, "voltage0", "Model", nullptr},
        {FileClass::Channel, false, "voltage0", "in_voltage0_AIN1_Raw", nullptr},
        {FileClass::Channel, false, "voltage0", "ConfigOnly", nullptr},
        {FileClass::Channel, true, "voltage3", "Level", "out_voltage3_Level"},
        {FileClass::Debug, false, "", "direct_reg_access", ""},
        {FileClass::Debug, false, "", "Model", nullptr},
        {FileClass::Buffer, false, "", "length", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.channel) + " " + c.name);
        // Stays -1 for the classes that have no channel.
        int ch = -1;
        if (c.file_class == FileClass::Channel) {
            ch = iio::view_find_channel(dev, c.output, c.channel);
            ASSERT_GE(ch, 0);
        }
        const iio::ViewFile* f = iio::view_find(dev, c.file_class, ch, c.name);
        if (!c.path) {
            EXPECT_EQ(f, nullptr);
            continue;
        }
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->path, c.path);
        EXPECT_EQ(f->name, c.name);
    }
    // Direction is part of the look-up: channel 3 exists, yet only a search among outputs finds
    // it.
    EXPECT_EQ(iio::view_find_channel(dev, false, "voltage3"), -ENXIO) << "an output";
    EXPECT_EQ(iio::view_find_channel(dev, false, "MIN2"), -ENXIO);
}

// A channel named like another channel's id: the id finds its own channel, the name the other.
// A name of any length is found, however long.
TEST(AttrIndex, AnIdGoesBeforeAnotherChannelsNameAndLongNamesAreFound) {
    // The list below keeps only a pointer to these characters, so the string is declared first and
    // destroyed last.
    const std::string long_name(700, 'L');
    const iio_chan_spec_ext_info list[] = {
        {long_name.c_str(), IIO_SHARED_BY_ALL, tag_read, nullptr, 1},
        {"Raw", IIO_SEPARATE, tag_read, nullptr, 2},
        {},
    };
    const iio_chan_spec chans[] = {
        channel(IIO_VOLTAGE, 0, "voltage1", list),
        channel(IIO_VOLTAGE, 1, "AIN2", list),
    };
    // Declared after the list and the channels, so the unit and its device go away before the
    // tables the device points to.
    TestUnit unit;
    Recorder rec;
    kernel::Scope scope(unit.kernel());
    iio_dev* dev = devm_iio_device_alloc(&unit.parent, sizeof(Recorder*));
    ASSERT_NE(dev, nullptr);
    *static_cast<Recorder**>(iio_priv(dev)) = &rec;
    dev->channels = chans;
    dev->num_channels = 2;
    ASSERT_EQ(__devm_iio_device_register(&unit.parent, dev, nullptr), 0);

    EXPECT_EQ(iio::view_find_channel(dev, false, "voltage0"), 0);
    EXPECT_EQ(iio::view_find_channel(dev, false, "voltage1"), 1) << "the id, not channel 0's name";
    EXPECT_EQ(iio::view_find_channel(dev, false, "AIN2"), 1);
    const iio::ViewFile* by_name = iio::view_find(dev, iio::FileClass::Device, -1, long_name);
    ASSERT_NE(by_name, nullptr);
    // Look-up by class and name and look-up by path must lead to the same record, not to two equal
    // ones.
    EXPECT_EQ(by_name, iio::view_find_path(dev, long_name));
    EXPECT_EQ(iio::find_attr(dev, long_name)->file_name, long_name);
    // The clash exists only for channel look-up; as a path, the prefix with both id and name is
    // still unique.
    EXPECT_EQ(iio::view_find_path(dev, "in_voltage0_voltage1_Raw")->name, "Raw");
}

TEST_F(AttrTest, ChannelPrefixFollowsDirectionTypeNumberAndName) {
    EXPECT_EQ(iio::channel_prefix(kChannels[0]), "in_voltage0_AIN1");
    EXPECT_EQ(iio::channel_prefix(kChannels[2]), "in_count2_MIN1");
    EXPECT_EQ(iio::channel_prefix(kChannels[3]), "out_voltage3");
    // Works on copies, since kChannels is shared by all the tests.
    iio_chan_spec unindexed = kChannels[0];
    unindexed.indexed = 0;
    EXPECT_EQ(iio::channel_prefix(unindexed), "in_voltage_AIN1");
    iio_chan_spec diff = kChannels[4];
    diff.differential = 1;
    diff.channel2 = 5;
    // A differential channel names both inputs. Channel 4 has no name of its own, so nothing
    // follows "voltage5".
    EXPECT_EQ(iio::channel_prefix(diff), "in_voltage4-voltage5");
}

TEST_F(AttrTest, ReadDispatchesToTheDescriptorOfTheFile) {
    EXPECT_EQ(read("in_voltage0_AIN1_Raw"), "1:0\n");
    EXPECT_EQ(read("in_voltage1_AIN2_Raw"), "1:1\n");
    EXPECT_EQ(read("in_count2_MIN1_Save"), "10:2\n");
    EXPECT_EQ(read("out_voltage3_Level"), "11:3\n");
    // The type-wide file is answered by channel 0, the first voltage channel that carries it.
    EXPECT_EQ(read("in_voltage_Scale"), "5:0\n");
}

TEST_F(AttrTest, WriteHandsTheHandlerANulTerminatedCopy) {
    const char text[] = "Posedge\nGARBAGE";
    // Only 8 of the characters are passed: the seven of "Posedge" and the newline. The next byte
    // in the caller's array is 'G', so a zero there can be seen only if the handler received a
    // terminated copy.
    EXPECT_EQ(iio::attr_write(dev, "in_voltage0_AIN1_Mode", text, 8), 8);
    EXPECT_EQ(rec.last_write, "Posedge\n");
    EXPECT_TRUE(rec.nul_terminated);

    // An empty store still reaches the handler: last_len was 8 from the write above and drops to
    // 0.
    EXPECT_EQ(iio::attr_write(dev, "Model", "", 0), 0);
    EXPECT_EQ(rec.last_len, 0u);
    EXPECT_TRUE(rec.nul_terminated);
}

// A store is handed up to a whole page, NUL-terminated past it.
TEST_F(AttrTest, WriteLengthIsBoundedByThePage) {
    // At the full page size the terminator lands at index kPageSize, so the copy needs one byte
    // more than a page.
    for (std::size_t len : {iio::kPageSize - 1, iio::kPageSize}) {
        SCOPED_TRACE(len);
        std::string longest(len, 'x');
        EXPECT_EQ(iio::attr_write(dev, "Model", longest.data(), longest.size()),
                  static_cast<ssize_t>(longest.size()));
        EXPECT_EQ(rec.last_write, longest);
        EXPECT_TRUE(rec.nul_terminated);
    }

    // Cleared first, because the text left by the loop would hide whether the handler ran. One
    // byte over the page is refused before it.
    rec.last_write.clear();
    std::string too_long(iio::kPageSize + 1, 'y');
    EXPECT_EQ(iio::attr_write(dev, "Model", too_long.data(), too_long.size()), -EINVAL);
    EXPECT_TRUE(rec.last_write.empty());
}

TEST_F(AttrTest, MissingHandlersGiveEaccesWithoutCallingAnything) {
    EXPECT_EQ(read("Shared"), "error " + std::to_string(-EACCES));
    EXPECT_EQ(iio::attr_write(dev, "in_voltage0_AIN1_Raw", "1", 1), -EACCES);
    EXPECT_EQ(iio::attr_write(dev, "in_voltage_Scale", "1", 1), -EACCES);
    // Both attribute handlers set this field first thing, so a null here proves that neither was
    // called.
    EXPECT_EQ(rec.kernel_in_handler, nullptr);
}

TEST_F(AttrTest, HandlerResultsPassThroughAndOversizedReadsFail) {
    struct Case {
        const char* name;
        ssize_t handler;
        ssize_t expected;
    };
    // Negative results come back unchanged, even one that is just -1. The limit is inclusive:
    // kPageSize passes, and kPageSize + 1 turns into -EOVERFLOW.
    const Case cases[] = {
        {"negative errno", -EIO, -EIO},
        {"minus one", -1, -1},
        {"a full page", static_cast<ssize_t>(iio::kPageSize), static_cast<ssize_t>(iio::kPageSize)},
        {"past the page", static_cast<ssize_t>(iio::kPageSize) + 1, -EOVERFLOW},
    };
    char page[iio::kPageSize];
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        rec.read_result = c.handler;
        EXPECT_EQ(iio::attr_read(dev, "in_voltage0_AIN1_Raw", page), c.expected);
    }
    rec.write_result = -EBUSY;
    EXPECT_EQ(iio::attr_write(dev, "Model", "1", 1), -EBUSY);
}

TEST_F(AttrTest, HandlersRunInTheDevicesUnitWhateverTheCallersScope) {
    char page[iio::kPageSize];
    EXPECT_GT(iio::attr_read(dev, "Model", page), 0);
    EXPECT_EQ(rec.kernel_in_handler, &unit.kernel());

    // The caller is now inside another unit, but the handler must still see the device's own. The
    // field is reset so that the value left by the read cannot satisfy the second check.
    TestUnit other;
    kernel::Scope scope(other.kernel());
    rec.kernel_in_handler = nullptr;
    EXPECT_EQ(iio::attr_write(dev, "Model", "1", 1), 1);
    EXPECT_EQ(rec.kernel_in_handler, &unit.kernel());
}

TEST_F(AttrTest, DebugRegisterAccessReadsWithAPointerAndWritesWithout) {
    EXPECT_EQ(iio::debug_reg_write(dev, 0x05, 0xab), 0);
    EXPECT_FALSE(rec.last_was_read);
    unsigned value = 0;
    EXPECT_EQ(iio::debug_reg_read(dev, 0x05, &value), 0);
    EXPECT_TRUE(rec.last_was_read);
    EXPECT_EQ(value, 0xabu);
    EXPECT_EQ(iio::debug_reg_read(dev, 0x200, &value), -EINVAL);
    EXPECT_EQ(rec.last_reg, 0x200u);

    // With no register callback, both directions give -ENODEV.
    iio_info no_access = kInfo;
    no_access.debugfs_reg_access = nullptr;
    dev->info = &no_access;
    EXPECT_EQ(iio::debug_reg_read(dev, 0x05, &value), -ENODEV);
    EXPECT_EQ(iio::debug_reg_write(dev, 0x05, 1), -ENODEV);
    // Put back before no_access goes out of scope, because the device lives on into the fixture's
    // teardown.
    dev->info = &kInfo;
}

TEST_F(AttrTest, ConcurrentReadersAllGetTheirOwnAnswers) {
    std::vector<std::thread> threads;
    // Each thread counts in its own element, and the vector is read only after the joins, so no
    // lock is needed. In the shared recorder, tag_read writes only the atomic field.
    std::vector<int> failures(4, 0);
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            char page[iio::kPageSize];
            const char* file = t % 2 ? "in_count2_MIN1_Save" : "in_voltage1_AIN2_Raw";
            const char* want = t % 2 ? "10:2\n" : "1:1\n";
            for (int i = 0; i < 2000; ++i) {
                ssize_t n = iio::attr_read(dev, file, page);
                // The length is compared first: a negative n never reaches memcmp, where it would
                // turn into a huge size.
                if (n != static_cast<ssize_t>(std::strlen(want)) || std::memcmp(page, want, n) != 0)
                    ++failures[t];
            }
        });
    for (std::thread& th : threads)
        th.join();
    EXPECT_EQ(failures, std::vector<int>(4, 0));
}

// ---- allocation, registration and the registry ---------------------------------------------------

TEST(IioDevice, PrivateAreaIsAlignedZeroFilledAndSized) {
    TestUnit unit;
    kernel::Scope scope(unit.kernel());
    // 614403 bytes: large, and not a multiple of the 64-byte alignment, so the checks also cover
    // an uneven tail.
    constexpr int kSize = 600 * 1024 + 3;
    iio_dev* dev = devm_iio_device_alloc(&unit.parent, kSize);
    ASSERT_NE(dev, nullptr);
    auto* priv = static_cast<unsigned char*>(iio_priv(dev));
    ASSERT_NE(priv, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(priv) % 64, 0u);
    size_t nonzero = 0;
    for (int i = 0; i < kSize; ++i)
        nonzero += priv[i] != 0;
    EXPECT_EQ(nonzero, 0u);
    std::memset(priv, 0xa5, kSize); // the whole area is writable
    EXPECT_EQ(dev->dev.parent, &unit.parent);
    EXPECT_EQ(dev->dev.kernel, &unit.kernel());
}

// The devices are never registered here, so the numbers are given out at allocation. Each unit
// counts from 0 by itself.
TEST(IioDevice, NumbersCountPerUnitAndAreReusedAfterDetach) {
    TestUnit a("spi1.0");
    TestUnit b("spi2.0");
    iio_dev* a0 = devm_iio_device_alloc(&a.parent, 8);
    iio_dev* a1 = devm_iio_device_alloc(&a.parent, 8);
    iio_dev* b0 = devm_iio_device_alloc(&b.parent, 8);
    ASSERT_TRUE(a0 && a1 && b0);
    EXPECT_STREQ(dev_name(&a0->dev), "iio:device0");
    EXPECT_STREQ(dev_name(&a1->dev), "iio:device1");
    EXPECT_STREQ(dev_name(&b0->dev), "iio:device0");
    EXPECT_EQ(a1->id, 1);

    // Gives up both numbers of this unit, so the next allocation starts at 0 again; a0 and a1 are
    // not used after this point.
    a.detach();
    iio_dev* again = devm_iio_device_alloc(&a.parent, 8);
    ASSERT_NE(again, nullptr);
    EXPECT_STREQ(dev_name(&again->dev), "iio:device0");
}

TEST(IioDevice, RegistryShowsEachUnitItsOwnDevicesUntilDetach) {
    TestUnit a("spi1.0");
    TestUnit b("spi2.0");
    iio_dev* da = devm_iio_device_alloc(&a.parent, 8);
    iio_dev* db = devm_iio_device_alloc(&b.parent, 8);
    ASSERT_TRUE(da && db);
    // Both devices share one table but count 2 and 3 channels, so only the second one includes
    // MIN1.
    da->channels = kChannels.data();
    da->num_channels = 2;
    db->channels = kChannels.data();
    db->num_channels = 3;
    {
        kernel::Scope scope(a.kernel());
        // Allocation alone does not list a device; registration does.
        EXPECT_TRUE(iio::registered_devices().empty());
    }
    ASSERT_EQ(__devm_iio_device_register(&a.parent, da, nullptr), 0);
    ASSERT_EQ(__devm_iio_device_register(&b.parent, db, nullptr), 0);
    // Registering again is refused, and the list checked next still holds the device just once.
    EXPECT_EQ(__devm_iio_device_register(&a.parent, da, nullptr), -EBUSY);
    {
        kernel::Scope scope(a.kernel());
        EXPECT_EQ(iio::registered_devices(), std::vector<iio_dev*>{da});
    }
    {
        kernel::Scope scope(b.kernel());
        EXPECT_EQ(iio::registered_devices(), std::vector<iio_dev*>{db});
        // Same channel table, different channel count: each device has its own files.
        EXPECT_NE(iio::find_attr(db, "in_count2_MIN1_Save"), nullptr);
        EXPECT_EQ(iio::find_attr(da, "in_count2_MIN1_Save"), nullptr);
    }
    a.detach();
    {
        kernel::Scope scope(a.kernel());
        EXPECT_TRUE(iio::registered_devices().empty());
    }
    {
        kernel::Scope scope(b.kernel());
        // Detaching one unit leaves the other's device registered.
        EXPECT_EQ(iio::registered_devices().size(), 1u);
    }
}

TEST(IioDevice, TwoChannelsMakingTheSameFileNameRefuseRegistration) {
    TestUnit unit;
    kernel::Scope scope(unit.kernel());
    // The same channel twice: the shared names are merged as usual, but "in_voltage0_AIN1_Raw"
    // would exist twice, and that is what refuses the device.
    const iio_chan_spec twins[] = {kChannels[0], kChannels[0]};
    iio_dev* dev = devm_iio_device_alloc(&unit.parent, 8);
    ASSERT_NE(dev, nullptr);
    dev->channels = twins;
    dev->num_channels = 2;
    EXPECT_EQ(__devm_iio_device_register(&unit.parent, dev, nullptr), -EBUSY);
    EXPECT_TRUE(iio::registered_devices().empty());
    // Refusal is all or nothing: even "Model", which does not clash, is not published.
    EXPECT_EQ(iio::find_attr(dev, "Model"), nullptr);
}

} // namespace
