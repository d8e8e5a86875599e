// The texts the device's view is made of: the debug file's register access and the scan
// elements' formats.
#include <gtest/gtest.h>

#include <string>

#include "iio/attr.h"
#include "iio/view.h"
#include "kernel/errno.h"

namespace {

// Rows of register text go through iio::parse_register_access, which returns how many integers it
// read, or a negative errno, and stores them through two pointers. The parameterized test checks
// that count first, then just the outputs it covers. A separate test compares two text renderings
// of one scan type.
struct RegisterCase {
    const char* name;
    const char* text;
    int numbers; // or -errno
    u32 reg;
    u32 value;
};

class RegisterAccessTest : public testing::TestWithParam<RegisterCase> {};

TEST_P(RegisterAccessTest, ParsesCIntegersLikeTheDebugFile) {
    const RegisterCase& c = GetParam();
    // Both start at a value no row expects, so an output left unstored shows up even where the row
    // wants 0.
    u32 reg = 0xDEADBEEF;
    u32 value = 0xDEADBEEF;
    EXPECT_EQ(iio::parse_register_access(c.text, &reg, &value), c.numbers);
    if (c.numbers >= 1) {
        EXPECT_EQ(reg, c.reg);
    }
    if (c.numbers == 2) {
        EXPECT_EQ(value, c.value);
    }
}

// "078" gives two numbers: octal 07 ends at the 8, which is then read as the second.
const RegisterCase kRegisterCases[] = {
    {"decimal", "16", 1, 16, 0},
    {"hex", "0x1A2b", 1, 0x1A2B, 0},
    {"octal", "017", 1, 15, 0},
    {"hex_prefix_without_digits", "0x", 1, 0, 0},
    {"register_and_value", "0x1040 0x30201", 2, 0x1040, 0x30201},
    {"leading_blanks", "  \t42 7", 2, 42, 7},
    {"negative_wraps", "-1 -2", 2, 0xFFFFFFFF, 0xFFFFFFFE},
    {"wraps_to_32_bits", "0x100000001", 1, 1, 0},
    {"octal_stops_at_8", "078", 2, 7, 8},
    {"value_not_a_number", "0x10 x", 1, 0x10, 0},
    {"no_digits", "reg", -EINVAL, 0, 0},
    {"empty", "", -EINVAL, 0, 0},
    {"sign_only", "+", -EINVAL, 0, 0},
};

INSTANTIATE_TEST_SUITE_P(Texts, RegisterAccessTest, testing::ValuesIn(kRegisterCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ScanFormat, ClientWordAndTypeFileFollowTheScanType) {
    struct Case {
        iio_scan_type st;
        const char* format;
        const char* type_text;
    };
    // The client word capitalizes the sign when the value fills its storage (32/32), but not for
    // 24/32; the type file keeps lower case. A repeat of 0 or 1 prints no X part.
    const Case cases[] = {
        {{'s', 32, 32, 0, 0, IIO_LE}, "le:S32/32>>0", "le:s32/32>>0\n"},
        {{'u', 32, 32, 0, 1, IIO_CPU}, "le:U32/32>>0", "le:u32/32>>0\n"},
        {{'s', 24, 32, 8, 0, IIO_LE}, "le:s24/32>>8", "le:s24/32>>8\n"},
        {{'u', 12, 16, 4, 2, IIO_BE}, "be:u12/16X2>>4", "be:u12/16X2>>4\n"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(iio::scan_format(c.st), c.format);
        EXPECT_EQ(iio::scan_type_text(c.st), c.type_text);
    }
}

} // namespace
