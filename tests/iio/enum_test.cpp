// Enumerated attributes: reading get's item, matching written text against the items, and the
// blank-separated list of items.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "iio/attr.h"
#include "iio/iio.h"
#include "kernel/errno.h"

namespace {

// The enumerations' get and set reach the test's record through the device's private area.
struct EnumState {
    // state_get hands this back unchanged, so a test sets it to an item index or to a negative
    // errno to make get fail.
    int get_result = 0;
    int set_result = 0;
    int set_calls = 0;
    // Starts at a value that is no item's index, so a check of last_set cannot pass by chance when
    // set was never called.
    unsigned last_set = ~0u;
};
// Usable only once SetUp has pointed the device's private area at the fixture's state.
EnumState& state_of(iio_dev* dev) {
    return *static_cast<EnumState*>(iio_priv(dev));
}
int state_get(iio_dev* dev, const iio_chan_spec*) {
    return state_of(dev).get_result;
}
// Records the call before returning set_result, so a set that fails still shows which index it was
// given.
int state_set(iio_dev* dev, const iio_chan_spec*, unsigned index) {
    EnumState& state = state_of(dev);
    ++state.set_calls;
    state.last_set = index;
    return state.set_result;
}

const char* const kTriggerModes[] = {"Default", "Posedge", "Negedge", "HighLevel", "LowLevel", "MultiEdge"};
// The count is written by hand and must follow the array: valid indexes are 0 to 5, and the read
// test uses 6 as the first one past the end.
const iio_enum kTriggerMode = {kTriggerModes, 6, state_set, state_get};
// An empty item ends the search: "Late" is never matched.
const char* const kWithGap[] = {"Early", "", "Late"};
const iio_enum kGap = {kWithGap, 3, state_set, state_get};
const char* const kWithNull[] = {"Early", nullptr, "Late"};
const iio_enum kNullGap = {kWithNull, 3, state_set, state_get};
const char* const kStatus[] = {"Unavailable", "Available"};
const iio_enum kNoSet = {kStatus, 2, nullptr, state_get};

class EnumTest : public ::testing::Test {
protected:
    // Later resets assign to state in place, so this pointer stays good for the whole test.
    void SetUp() override { dev.priv = &state; }

    // The length comes from strlen, so text with a NUL inside cannot go through here; such a test
    // calls iio_enum_write directly.
    ssize_t write(const iio_enum& e, const char* text) {
        return iio_enum_write(&dev, reinterpret_cast<uintptr_t>(&e), nullptr, text, std::strlen(text));
    }
    // Takes either read function, as both share one signature, and turns a negative result into
    // "error <n>" so that text and failures are compared as one string.
    std::string read(ssize_t (*fn)(iio_dev*, uintptr_t, const iio_chan_spec*, char*), const iio_enum& e) {
        char page[iio::kPageSize];
        ssize_t n = fn(&dev, reinterpret_cast<uintptr_t>(&e), nullptr, page);
        if (n < 0)
            return "error " + std::to_string(n);
        // Built from the returned length rather than up to a NUL, so a wrong count shows up as a
        // wrong string.
        return std::string(page, static_cast<size_t>(n));
    }

    EnumState state;
    iio_dev dev;
};

struct WriteCase {
    const char* name;
    const iio_enum* e;
    const char* text;
    int set_result;
    // For "Posedge\n" a 0 here stands for 8, newline included. A write that really returns 0
    // cannot be expressed.
    ssize_t expected; // 0: the text's length
    int set_index;    // -1: set must not be called
};

TEST_F(EnumTest, WriteMatchesOneItemExactly) {
    const WriteCase cases[] = {
        {"item with newline", &kTriggerMode, "Posedge\n", 0, 0, 1},
        {"item without newline", &kTriggerMode, "Posedge", 0, 0, 1},
        {"first item", &kTriggerMode, "Default", 0, 0, 0},
        {"last item", &kTriggerMode, "MultiEdge\n", 0, 0, 5},
        {"wrong case", &kTriggerMode, "posedge", 0, -EINVAL, -1},
        {"two newlines", &kTriggerMode, "Posedge\n\n", 0, -EINVAL, -1},
        {"leading blank", &kTriggerMode, " Posedge", 0, -EINVAL, -1},
        {"trailing blank", &kTriggerMode, "Posedge ", 0, -EINVAL, -1},
        {"prefix of an item", &kTriggerMode, "Pos", 0, -EINVAL, -1},
        {"item with a tail", &kTriggerMode, "Posedges", 0, -EINVAL, -1},
        {"empty text", &kTriggerMode, "", 0, -EINVAL, -1},
        {"just a newline", &kTriggerMode, "\n", 0, -EINVAL, -1},
        {"index as text", &kTriggerMode, "1", 0, -EINVAL, -1},
        {"before the empty item", &kGap, "Early", 0, 0, 0},
        {"after the empty item", &kGap, "Late", 0, -EINVAL, -1},
        {"empty text does not match the empty item", &kGap, "", 0, -EINVAL, -1},
        {"after a null item", &kNullGap, "Late\n", 0, -EINVAL, -1},
        {"no set operation", &kNoSet, "Available", 0, -EINVAL, -1},
        {"set fails", &kTriggerMode, "Negedge", -EBUSY, -EBUSY, 2},
        {"set gives a positive value", &kTriggerMode, "Negedge", 3, 3, 2},
    };
    for (const WriteCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the call count and last index of the previous case, so set_calls below counts
        // this write alone.
        state = EnumState{};
        state.set_result = c.set_result;
        ssize_t expected = c.expected ? c.expected : static_cast<ssize_t>(std::strlen(c.text));
        EXPECT_EQ(write(*c.e, c.text), expected);
        EXPECT_EQ(state.set_calls, c.set_index < 0 ? 0 : 1);
        if (c.set_index >= 0) {
            EXPECT_EQ(state.last_set, static_cast<unsigned>(c.set_index));
        }
    }
}

TEST_F(EnumTest, WriteComparesOnlyTheGivenBytes) {
    // A NUL inside the written bytes is part of the text, not its end.
    const char text[] = "Posedge\0x";
    // The 9 bytes are the seven letters of "Posedge", the NUL and the "x". Taking the length with
    // strlen would give 7 and a match.
    EXPECT_EQ(iio_enum_write(&dev, reinterpret_cast<uintptr_t>(&kTriggerMode), nullptr, text, 9), -EINVAL);
    // Bytes past len are not looked at.
    EXPECT_EQ(iio_enum_write(&dev, reinterpret_cast<uintptr_t>(&kTriggerMode), nullptr, "Negedgeabc", 7), 7);
    // Index 2 is "Negedge", so it can only come from the second write; the rejected one would have
    // had to pass 1.
    EXPECT_EQ(state.last_set, 2u);
}

TEST_F(EnumTest, ReadPrintsTheItemOfGetOrFails) {
    struct Case {
        const char* name;
        const iio_enum* e;
        int get_result;
        std::string expected;
    };
    const Case cases[] = {
        {"first item", &kTriggerMode, 0, "Default\n"},
        {"last item", &kTriggerMode, 5, "MultiEdge\n"},
        {"get error", &kTriggerMode, -EIO, "error " + std::to_string(-EIO)},
        {"index past the items", &kTriggerMode, 6, "error " + std::to_string(-EINVAL)},
        {"enumeration without set", &kNoSet, 1, "Available\n"},
        {"null item", &kNullGap, 1, "error " + std::to_string(-EINVAL)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Only get_result needs setting, since it is the one field state_get reads.
        state.get_result = c.get_result;
        EXPECT_EQ(read(iio_enum_read, *c.e), c.expected);
    }
}

TEST_F(EnumTest, AvailableListsItemsSeparatedByBlanks) {
    EXPECT_EQ(read(iio_enum_available_read, kTriggerMode),
              "Default Posedge Negedge HighLevel LowLevel MultiEdge\n");
    // A skipped item leaves no double blank behind.
    EXPECT_EQ(read(iio_enum_available_read, kNullGap), "Early Late\n");
    // Listing goes on past the empty item, unlike matching: "Late" appears here although writing
    // it to kGap gives -EINVAL.
    EXPECT_EQ(read(iio_enum_available_read, kGap), "Early Late\n");
    // With a count of 0 the names are not listed and not even the newline is printed.
    const iio_enum none = {kStatus, 0, nullptr, state_get};
    EXPECT_EQ(read(iio_enum_available_read, none), "");
}

TEST_F(EnumTest, AvailableStaysInsideThePage) {
    // The two items with their blank and newline would take 3000 + 1 + 3000 + 1 = 6002 bytes. The
    // string is static because items keeps bare pointers into it, and it must be initialized
    // before them.
    static std::string big(3000, 'a');
    static const char* const items[] = {big.c_str(), big.c_str()};
    const iio_enum huge = {items, 2, nullptr, state_get};
    std::string text = read(iio_enum_available_read, huge);
    // Must be an ASSERT: back() below is undefined on an empty string, so the test has to stop
    // here if the size is wrong.
    ASSERT_EQ(text.size(), iio::kPageSize - 1);
    EXPECT_EQ(text.back(), '\n');
}

} // namespace
