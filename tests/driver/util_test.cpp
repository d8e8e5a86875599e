// Shared utilities as tables of cases: decimal text to scaled integers, the comma-list helpers
// and the base64 codec.
#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "driver/util/base64.h"
#include "driver/util/comma_list.h"
#include "driver/util/double2i64.h"
#include "kernel/errno.h"

namespace {

// `digits` is the number of decimal places kept, so the expected value is the text times ten to
// that power, cut to a whole number. Refused rows carry 0 in `value`, which is not compared.
struct DecimalCase {
    const char* text;
    unsigned digits;
    int result;
    s64 value; // when result is 0
};

class Double2i64 : public ::testing::TestWithParam<DecimalCase> {};

// The output starts at 0x5A5A, a value no accepted row expects, so a refused text must return its
// error and also leave the caller's variable as it was.
TEST_P(Double2i64, ScalesWithoutRounding) {
    const DecimalCase& c = GetParam();
    s64 value = 0x5A5A;
    EXPECT_EQ(double2i64(c.text, &value, c.digits), c.result) << '"' << c.text << "\" " << c.digits;
    EXPECT_EQ(value, c.result == 0 ? c.value : 0x5A5A) << '"' << c.text << "\" " << c.digits;
}

// Surplus decimals are cut toward zero: "-0.000000015" at 8 digits is -1.5 units and gives -1.
// Reading ends once the wanted decimals are taken, so "1.2.3" and "1.2-" pass at 1 digit as 12,
// while "1.2.3" at 3 digits still reaches the second point and is refused. One closing newline is
// accepted. The last three rows land exactly on the limits of the 64-bit range.
INSTANTIATE_TEST_SUITE_P(Accepted, Double2i64,
                         ::testing::Values(DecimalCase{"1.5\n", 3, 0, 1500}, DecimalCase{"2.", 3, 0, 2000},
                                           DecimalCase{"7", 3, 0, 7000}, DecimalCase{"1.23456", 3, 0, 1234},
                                           DecimalCase{"-1.23456", 3, 0, -1234},
                                           DecimalCase{"-.5", 3, 0, -500}, DecimalCase{"+5", 0, 0, 5},
                                           DecimalCase{"1.9", 0, 0, 1}, DecimalCase{"1.2.3", 1, 0, 12},
                                           DecimalCase{"007.5", 1, 0, 75}, DecimalCase{"1.2-", 1, 0, 12},
                                           DecimalCase{"0", 8, 0, 0}, DecimalCase{"-0.000000015", 8, 0, -1},
                                           DecimalCase{"1000", 3, 0, 1000000},
                                           DecimalCase{"9223.372036854775807", 15, 0, LLONG_MAX},
                                           DecimalCase{"-9223.372036854775808", 15, 0, LLONG_MIN},
                                           DecimalCase{"9223372036854775.807", 3, 0, LLONG_MAX}));

// A leading point needs a sign before it: ".5" is refused although "-.5" is accepted above. A sign
// or point without a digit, surrounding blanks and a second newline are -EINVAL. The -ERANGE rows
// are well-formed numbers that do not fit, the first two by a single unit at either end.
INSTANTIATE_TEST_SUITE_P(
    Refused, Double2i64,
    ::testing::Values(DecimalCase{".5", 3, -EINVAL, 0}, DecimalCase{"1.2.3", 3, -EINVAL, 0},
                      DecimalCase{"-", 3, -EINVAL, 0}, DecimalCase{"+", 0, -EINVAL, 0},
                      DecimalCase{"+.", 8, -EINVAL, 0}, DecimalCase{"", 3, -EINVAL, 0},
                      DecimalCase{"\n", 3, -EINVAL, 0}, DecimalCase{" 1", 3, -EINVAL, 0},
                      DecimalCase{"1 ", 3, -EINVAL, 0}, DecimalCase{"1e3", 3, -EINVAL, 0},
                      DecimalCase{"0x10", 0, -EINVAL, 0}, DecimalCase{"5-", 0, -EINVAL, 0},
                      DecimalCase{"1,5", 3, -EINVAL, 0}, DecimalCase{"1\n\n", 3, -EINVAL, 0},
                      DecimalCase{"+-1", 0, -EINVAL, 0}, DecimalCase{"-.", 0, -EINVAL, 0},
                      DecimalCase{"9223.372036854775808", 15, -ERANGE, 0},
                      DecimalCase{"-9223.372036854775809", 15, -ERANGE, 0},
                      DecimalCase{"99999999999999999999", 0, -ERANGE, 0}));

TEST(TrimString, StripsWhitespaceAndCutsToTheBuffer) {
    struct Case {
        std::string src;
        size_t size;
        std::string out;
    };
    // The size includes the terminator: 100 characters into 64 leave 63, and "abc" into 2 leaves
    // "a". Byte 0xA0 is trimmed like a blank, and blanks inside the text stay.
    const Case cases[] = {
        {"  IEPE \n", 64, "IEPE"},
        {"   \t\n ", 64, ""},
        {"", 64, ""},
        {std::string(100, 'x'), 64, std::string(63, 'x')},
        {"a b", 64, "a b"},
        {"\xA0x\xA0", 64, "x"},
        {"abc", 2, "a"},
        {"abc", 1, ""},
    };
    for (const Case& c : cases) {
        char dst[128];
        // The '#' fill holds no zero byte, so the string built from `dst` can end in the right
        // place only if the call wrote the terminator itself.
        memset(dst, '#', sizeof dst);
        EXPECT_EQ(trim_string(c.src.c_str(), dst, c.size), dst);
        EXPECT_EQ(std::string(dst), c.out) << '"' << c.src << '"';
    }
    char untouched[4] = "zz";
    const char* src = "text";
    // With size 0 or no destination there is nowhere to write, so the source pointer comes back
    // instead of `dst`. A null source gives null.
    EXPECT_EQ(trim_string(src, untouched, 0), src);
    EXPECT_STREQ(untouched, "zz");
    EXPECT_EQ(trim_string(src, nullptr, 8), src);
    EXPECT_EQ(trim_string(nullptr, untouched, 4), nullptr);
}

TEST(IsStringInList, ComparesItemsWithoutTheirLeadingWhitespace) {
    struct Case {
        const char* list;
        const char* key;
        int found;
    };
    // Blanks are skipped before an item but not after it, so " IEPE" matches and "IEPE " does not.
    // An empty key matches an empty item before or between commas, but not the end of the text
    // after a trailing comma, nor an empty list.
    const Case cases[] = {
        {"Differential,SingleEnded,IEPE,Current", "IEPE", 1},
        {"Differential,SingleEnded, IEPE,Current", "IEPE", 1},
        {"Differential,SingleEnded,IEPE ,Current", "IEPE", 0},
        {"a,,b", "", 1},
        {",a", "", 1},
        {"a,", "", 0},
        {"", "", 0},
        {"", "a", 0},
        {"Current", "current", 0},
        {"Current", "Current", 1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(is_string_in_list(c.list, c.key), c.found) << c.list << " / " << c.key;
}

TEST(StringInListReturnIndex, ReadsTheParallelValue) {
    struct Case {
        const char* names;
        const char* values;
        const char* key;
        u32 value;
    };
    // A name that is not found falls back to the first value: "Other" gives 3, and an empty name
    // list gives 5. A value that is missing, malformed or above 32 bits gives 0, so a caller
    // cannot tell such a 0 from a real one. The blank in "5, 6" already makes the second value
    // malformed.
    const Case cases[] = {
        {"Differential,SingleEnded,IEPE,Current", "0,2,4,6", "IEPE", 4},
        {"Differential,SingleEnded,IEPE,Current", "0,2,4,6", "Current", 6},
        {"Differential,SingleEnded,IEPE,Current", "3,2,4,6", "Other", 3},
        {"a,b,c", "5,6", "c", 0},
        {"a,b", "5, 6", "b", 0},
        {"a,b", "5,x", "b", 0},
        {"", "5,6", "a", 5},
        {"a", "", "a", 0},
        {"a,b", "+7,8", "a", 7},
        {"a,b", "1,4294967296", "b", 0},
        {"a,b", "1,4294967295", "b", 4294967295u},
    };
    for (const Case& c : cases)
        EXPECT_EQ(string_in_list_return_index(c.names, c.values, c.key), c.value)
            << c.names << " / " << c.key;
}

TEST(IndexInListReturnName, FindsTheNameWhoseValueMapsToTheCode) {
    struct Case {
        const char* names;
        const char* values;
        u32 code;
        const char* out;
    };
    // Each value is an index into `input_types_reg_values`, and the entry found there is compared
    // with the code: value 2 selects entry 5, so code 5 finds "SingleEnded". Values past the
    // table, such as 7, 9 and 99, do not match code 5. Code 0 finds "PE", the name without a
    // value; with four names and four values nothing matches.
    const Case cases[] = {
        {"Differential,SingleEnded,IEPE,Current", "0,2,4,6", 5, "SingleEnded"},
        {"Differential,SingleEnded,IEPE,Current", "0,2,4,6", 7, "Current"},
        {"Differential,SingleEnded,IEPE,Current", "0,2,4,6", 4, "Differential"},
        {"Differential,SingleEnded,IEPE,Current,PE", "0,2,4,6", 0, "PE"},
        {"Differential,SingleEnded,IEPE,Current", "0,2,4,6", 0, "previous"},
        {"a, b", "9,2", 5, "b"},
        {"a,b,c", "7,99,2", 5, "c"},
    };
    for (const Case& c : cases) {
        char dst[64] = "previous";
        const int len = index_in_list_return_name(c.names, c.values, dst, c.code);
        EXPECT_STREQ(dst, c.out) << c.names << " / " << c.code;
        // The return value is the length of the text now in the buffer, also without a match: an
        // untouched "previous" gives 8.
        EXPECT_EQ(len, static_cast<int>(strlen(c.out)));
    }
    // A long name is cut to 63 characters and the rest of the buffer cleared.
    const std::string longname(80, 'n');
    char dst[64];
    memset(dst, 'z', sizeof dst);
    // Value 0 maps to code 4, so the 80-character name matches; 63 characters leave the last of
    // the 64 bytes for the terminator.
    EXPECT_EQ(index_in_list_return_name(longname.c_str(), "0", dst, 4), 63);
    EXPECT_EQ(std::string(dst), std::string(63, 'n'));
}

TEST(InputTypeCodes, TableOfSevenEntries) {
    const u32 expected[] = {4, 4, 5, 5, 1, 7, 7};
    // The fatal check comes first so that the loop cannot read past `expected` if the table grows.
    ASSERT_EQ(kInputTypeIndexCount, 7u);
    for (size_t i = 0; i < kInputTypeIndexCount; ++i)
        EXPECT_EQ(input_types_reg_values[i], expected[i]);
}

std::string encode(const std::string& in) {
    // Every three input bytes begun take four characters, so 4 bytes need 8. The four spare '#'
    // characters reveal a write beyond that count, a terminator included.
    std::string out(4 * ((in.size() + 2) / 3) + 4, '#');
    int n = base64_encode(reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()),
                          out.data());
    EXPECT_EQ(static_cast<size_t>(n), 4 * ((in.size() + 2) / 3));
    EXPECT_EQ(out[n], '#'); // nothing written past the count
    out.resize(n);
    return out;
}

int decode(const std::string& in, std::string* out) {
    std::string buf(3 * in.size() / 4 + 3, '\0');
    int n =
        base64_decode(in.data(), static_cast<int>(in.size()), reinterpret_cast<unsigned char*>(buf.data()));
    // On failure the caller's string stays as it was, so the tables compare the text only when the
    // result is not negative.
    if (n >= 0)
        *out = buf.substr(0, n);
    return n;
}

TEST(Base64, EncodesWithPadding) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {std::string("\xff\xfe\x00", 3), "//4A"},
    };
    for (const auto& [plain, text] : cases) {
        EXPECT_EQ(encode(plain), text);
        std::string back;
        EXPECT_EQ(decode(text, &back), static_cast<int>(plain.size())) << text;
        EXPECT_EQ(back, plain);
    }
}

TEST(Base64, DecodesLenientlyAboutPaddingAndRefusesStrayBits) {
    struct Case {
        std::string text;
        int result;
        std::string plain;
    };
    // Z and g are 011001 and 100000: eight bits make "f" and the four left over are zero, while
    // the h in "Zh" leaves 0001 and is refused. A byte completed by "=" is not output: "Z=g" gives
    // 011001 000000 100000, the first eight bits are dropped and the next eight are 0x08.
    const Case cases[] = {
        {"Zg", 1, "f"}, // no padding, unused bits zero
        {"Zh", -1, ""}, // unused bits not zero
        {"Zm8", 2, "fo"},      {"Zm9", -1, ""},
        {"Z=g=", 1, "\x08"}, // "=" counts as six zero bits wherever it stands
        {"=Zh", -1, ""},     // ... and then leaves non-zero bits pending
        {"Zg=", 1, "f"},       {"Zg===", 1, "f"},
        {"Zm9v Zm9v", -1, ""}, {"Zm9v\n", -1, ""},
        {"Zm-v", -1, ""},      {std::string("Zm\0v", 4), -1, ""},
        {"====", 0, ""},
    };
    for (const Case& c : cases) {
        std::string plain;
        EXPECT_EQ(decode(c.text, &plain), c.result) << c.text;
        if (c.result >= 0) {
            EXPECT_EQ(plain, c.plain) << c.text;
        }
    }
}

TEST(Base64, TableIsTheStandardAlphabet) {
    EXPECT_STREQ(base64_table, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/");
}

} // namespace
