// The kernel's text services: kstrto* parsers, kstrtobool, scnprintf, sort and strlcpy.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "kernel/errno.h"
#include "kernel/string.h"

namespace {

// Checks the text helpers mostly through tables of inputs with the expected code and value. For
// the number parsers a ParseCase row names a parser by enumerator, run picks the function, and
// run_one calls it on a result filled with a known pattern and reports the code, the widened value
// and whether the result was left alone. ParseTest turns the rows into separate tests. The
// remaining tests call scnprintf, sort and strlcpy directly, with buffers and records chosen so
// that a write out of place shows up.
enum class Fn { Ull, Ll, Ul, L, Uint, Int, U16, U8 };

// One row of the parser table, handed to run field by field.
struct ParseCase {
    const char* name;
    Fn fn;
    const char* text;
    unsigned base;
    int ret;
    // run_one converts the result to long long, which decides what belongs here: the largest
    // 64-bit unsigned value becomes -1, while 4294967295 from an unsigned int keeps its value.
    long long value; // expected value when ret is 0 (unsigned results compared through their bits)
};

// Parses with fn into a sentinel-filled result; returns the code and the result widened.
template <class T>
int run_one(int (*parse)(const char*, unsigned, T*), const char* text, unsigned base, long long* out,
            bool* untouched) {
    // The same byte everywhere gives a pattern for each width of T, and comparing the bytes
    // afterwards tells whether the parser stored anything.
    T sentinel;
    std::memset(&sentinel, 0x5a, sizeof(sentinel));
    T res = sentinel;
    const int ret = parse(text, base, &res);
    *untouched = std::memcmp(&res, &sentinel, sizeof(res)) == 0;
    *out = static_cast<long long>(res);
    return ret;
}

// The parsers take pointers to different types, so one function pointer column in the table could
// not hold them. Each case names T explicitly, which sets the width of the sentinel and the
// widening.
int run(Fn fn, const char* text, unsigned base, long long* out, bool* untouched) {
    switch (fn) {
    case Fn::Ull:
        return run_one<unsigned long long>(kstrtoull, text, base, out, untouched);
    case Fn::Ll:
        return run_one<long long>(kstrtoll, text, base, out, untouched);
    case Fn::Ul:
        return run_one<unsigned long>(kstrtoul, text, base, out, untouched);
    case Fn::L:
        return run_one<long>(kstrtol, text, base, out, untouched);
    case Fn::Uint:
        return run_one<unsigned int>(kstrtouint, text, base, out, untouched);
    case Fn::Int:
        return run_one<int>(kstrtoint, text, base, out, untouched);
    case Fn::U16:
        return run_one<u16>(kstrtou16, text, base, out, untouched);
    case Fn::U8:
        return run_one<u8>(kstrtou8, text, base, out, untouched);
    }
    // Not reached for the listed enumerators, as each case returns. A new enumerator needs its own
    // case, or its rows would report success with nothing stored in the outputs.
    return 0;
}

// Names must be unique and made of letters, digits and underscores, because they become part of
// the test names. With base 0 the prefix picks the radix: "0x1f" is 1*16+15 = 31, "017" is 1*8+7 =
// 15, and "08" fails because 8 is no octal digit. The rows for long expect it to be 64 bits wide.
const ParseCase kParseCases[] = {
    // Digits, signs and the trailing newline.
    {"ull_zero", Fn::Ull, "0", 10, 0, 0},
    {"ull_plus", Fn::Ull, "+5", 10, 0, 5},
    {"ull_newline", Fn::Ull, "12\n", 10, 0, 12},
    {"ull_two_newlines", Fn::Ull, "12\n\n", 10, -EINVAL, 0},
    {"ull_text_after_newline", Fn::Ull, "12\nx", 10, -EINVAL, 0},
    {"ull_empty", Fn::Ull, "", 10, -EINVAL, 0},
    {"ull_only_newline", Fn::Ull, "\n", 10, -EINVAL, 0},
    {"ull_only_plus", Fn::Ull, "+", 10, -EINVAL, 0},
    {"ull_double_plus", Fn::Ull, "++1", 10, -EINVAL, 0},
    {"ull_leading_blank", Fn::Ull, " 12", 10, -EINVAL, 0},
    {"ull_trailing_blank", Fn::Ull, "12 ", 10, -EINVAL, 0},
    {"ull_minus", Fn::Ull, "-1", 10, -EINVAL, 0},
    {"ull_minus_zero", Fn::Ull, "-0", 10, -EINVAL, 0},
    {"ull_decimal_point", Fn::Ull, "1.5", 10, -EINVAL, 0},
    // Range: overflow wins over trailing garbage, as the digits are consumed first.
    {"ull_max", Fn::Ull, "18446744073709551615", 10, 0, -1},
    {"ull_max_plus_one", Fn::Ull, "18446744073709551616", 10, -ERANGE, 0},
    {"ull_overflow_then_garbage", Fn::Ull, "99999999999999999999x", 10, -ERANGE, 0},
    {"ull_hex_max", Fn::Ull, "0xffffffffffffffff", 0, 0, -1},
    {"ull_hex_overflow", Fn::Ull, "0x10000000000000000", 0, -ERANGE, 0},
    {"ull_leading_zeros_no_overflow", Fn::Ull, "000000000000000000000000001", 10, 0, 1},
    // Radix prefixes.
    {"auto_hex", Fn::Ull, "0x1f", 0, 0, 31},
    {"auto_hex_upper", Fn::Ull, "0X1F", 0, 0, 31},
    {"auto_octal", Fn::Ull, "017", 0, 0, 15},
    {"auto_octal_bad_digit", Fn::Ull, "08", 0, -EINVAL, 0},
    {"auto_decimal", Fn::Ull, "19", 0, 0, 19},
    {"auto_bare_0x", Fn::Ull, "0x", 0, -EINVAL, 0},
    {"auto_0x_no_hex_digit", Fn::Ull, "0xg", 0, -EINVAL, 0},
    {"auto_plus_hex", Fn::Ull, "+0x10", 0, 0, 16},
    {"hex_without_prefix", Fn::Ull, "1f", 16, 0, 31},
    {"hex_with_prefix", Fn::Ull, "0x1f", 16, 0, 31},
    {"hex_bare_prefix", Fn::Ull, "0x", 16, -EINVAL, 0},
    {"decimal_rejects_prefix", Fn::Ull, "0x1f", 10, -EINVAL, 0},
    {"octal", Fn::Ull, "777", 8, 0, 511},
    {"octal_bad_digit", Fn::Ull, "8", 8, -EINVAL, 0},
    {"unsupported_base", Fn::Ull, "1", 17, -EINVAL, 0},
    // Signed forms.
    {"ll_min", Fn::Ll, "-9223372036854775808", 10, 0, LLONG_MIN},
    {"ll_max", Fn::Ll, "9223372036854775807", 10, 0, LLONG_MAX},
    {"ll_max_plus_one", Fn::Ll, "9223372036854775808", 10, -ERANGE, 0},
    {"ll_min_minus_one", Fn::Ll, "-9223372036854775809", 10, -ERANGE, 0},
    {"ll_minus_zero", Fn::Ll, "-0", 10, 0, 0},
    {"ll_negative_newline", Fn::Ll, "-12\n", 10, 0, -12},
    {"ll_negative_hex", Fn::Ll, "-0x10", 0, 0, -16},
    {"ll_plus", Fn::Ll, "+7", 10, 0, 7},
    {"ll_only_minus", Fn::Ll, "-", 10, -EINVAL, 0},
    {"ll_double_minus", Fn::Ll, "--1", 10, -EINVAL, 0},
    {"ll_minus_plus", Fn::Ll, "-+1", 10, -EINVAL, 0},
    {"ll_plus_minus", Fn::Ll, "+-1", 10, -EINVAL, 0},
    {"ll_minus_blank", Fn::Ll, "- 1", 10, -EINVAL, 0},
    {"ul_max", Fn::Ul, "18446744073709551615", 10, 0, -1},
    {"l_min", Fn::L, "-9223372036854775808", 10, 0, LLONG_MIN},
    {"l_overflow", Fn::L, "9223372036854775808", 10, -ERANGE, 0},
    // Narrow forms: range checked after a full-width parse.
    {"uint_max", Fn::Uint, "4294967295", 10, 0, 4294967295LL},
    {"uint_max_plus_one", Fn::Uint, "4294967296", 10, -ERANGE, 0},
    {"uint_minus", Fn::Uint, "-1", 10, -EINVAL, 0},
    {"uint_hex", Fn::Uint, "0xFFFFFFFF", 0, 0, 4294967295LL},
    {"int_min", Fn::Int, "-2147483648", 10, 0, INT_MIN},
    {"int_max_plus_one", Fn::Int, "2147483648", 10, -ERANGE, 0},
    {"int_min_minus_one", Fn::Int, "-2147483649", 10, -ERANGE, 0},
    {"int_huge_negative", Fn::Int, "-99999999999999999999", 10, -ERANGE, 0},
    {"u16_max", Fn::U16, "65535", 10, 0, 65535},
    {"u16_overflow", Fn::U16, "65536", 10, -ERANGE, 0},
    {"u16_hex_overflow", Fn::U16, "0x10000", 0, -ERANGE, 0},
    {"u16_bad_text", Fn::U16, "12a", 10, -EINVAL, 0},
    {"u8_max", Fn::U8, "255", 10, 0, 255},
    {"u8_overflow", Fn::U8, "256", 10, -ERANGE, 0},
};

class ParseTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseTest, MatchesKernel) {
    const ParseCase& c = GetParam();
    long long value = 0;
    bool untouched = false;
    const int ret = run(c.fn, c.text, c.base, &value, &untouched);
    EXPECT_EQ(ret, c.ret);
    // After a failure value holds only the widened sentinel, so the row's value is compared on
    // success alone and the untouched flag is checked otherwise.
    if (c.ret == 0) {
        EXPECT_EQ(value, c.value);
    } else {
        EXPECT_TRUE(untouched) << "result written on failure";
    }
}

INSTANTIATE_TEST_SUITE_P(Kstrto, ParseTest, ::testing::ValuesIn(kParseCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Kstrtobool, FirstCharactersDecide) {
    struct Row {
        const char* text;
        int ret;
        bool value;
    };
    // One character settles y, n, 1 and 0, so "1abc" passes. An "o" needs the second character, n
    // or f in either case, which is why "o" and "ox" fail while "oF" is false.
    const Row rows[] = {
        {"y", 0, true},     {"Yes", 0, true},  {"1", 0, true},    {"1abc", 0, true},  {"on", 0, true},
        {"ON", 0, true},    {"n", 0, false},   {"No", 0, false},  {"0", 0, false},    {"off", 0, false},
        {"oF", 0, false},   {"", -EINVAL, 0},  {"o", -EINVAL, 0}, {"ox", -EINVAL, 0}, {"true", -EINVAL, 0},
        {" 1", -EINVAL, 0}, {"2", -EINVAL, 0},
    };
    for (const Row& r : rows) {
        // Starts as the opposite of the expected value, so a call that returns 0 without storing a
        // result is caught.
        bool value = !r.value;
        EXPECT_EQ(kstrtobool(r.text, &value), r.ret) << r.text;
        if (r.ret == 0) {
            EXPECT_EQ(value, r.value) << r.text;
        }
    }
}

TEST(Scnprintf, ReturnsWhatWasWritten) {
    char buf[8];
    // Seven characters and the NUL fill the eight bytes. The return value is what was stored, not
    // the 11 characters the full text would need.
    EXPECT_EQ(scnprintf(buf, sizeof(buf), "%s", "hello world"), 7);
    EXPECT_STREQ(buf, "hello w");
    // Size 6 is the exact fit for "hello" and its NUL; one byte less drops the last letter.
    EXPECT_EQ(scnprintf(buf, 6, "%s", "hello"), 5);
    EXPECT_STREQ(buf, "hello");
    EXPECT_EQ(scnprintf(buf, 5, "%s", "hello"), 4);
    EXPECT_STREQ(buf, "hell");
    std::memset(buf, 'x', sizeof(buf));
    EXPECT_EQ(scnprintf(buf, 0, "%d", 42), 0);
    EXPECT_EQ(buf[0], 'x') << "a zero-sized buffer is not touched";
}

TEST(Scnprintf, AppendingNeverRunsPastTheBuffer) {
    // The usual "len += scnprintf(buf + len, size - len, ...)" loop stays inside the buffer.
    char buf[16];
    // Numbers 0 to 6 add two characters each, giving 14. For 7 two bytes are left, so only the
    // digit fits and len becomes 15. From then on one byte remains, which takes the NUL, and each
    // call adds 0. Were the untruncated length returned, len would pass 16 and the size_t
    // subtraction would wrap.
    size_t len = 0;
    for (int i = 0; i < 20; ++i)
        len += static_cast<size_t>(scnprintf(buf + len, sizeof(buf) - len, "%d,", i));
    EXPECT_EQ(len, sizeof(buf) - 1);
    EXPECT_EQ(std::strlen(buf), sizeof(buf) - 1);
    EXPECT_STREQ(buf, "0,1,2,3,4,5,6,7");
}

int cmp_int(const void* a, const void* b) {
    const int x = *static_cast<const int*>(a);
    const int y = *static_cast<const int*>(b);
    // Compares instead of subtracting, since a difference of two ints can overflow. The second
    // comparison yields 1 or 0.
    return x < y ? -1 : x > y;
}

TEST(Sort, SortsAnyLengthAgainstStdSort) {
    // The fixed seed gives the same data on each run, so a failure can be repeated.
    std::mt19937 rng(2658);
    // Covers the empty and single-element arrays as well as even and odd lengths.
    for (size_t n : {0u, 1u, 2u, 3u, 4u, 5u, 7u, 8u, 16u, 31u, 100u, 1001u}) {
        for (int round = 0; round < 4; ++round) {
            std::vector<int> v(n);
            // Few distinct values in half the rounds, so duplicates are exercised.
            const int spread = round % 2 ? 5 : 1000000;
            for (int& x : v)
                x = static_cast<int>(rng() % static_cast<unsigned>(spread)) - spread / 2;
            // Copied before sorting. Equal ints cannot be told apart, so the comparison holds even
            // if the two sorts order duplicates differently.
            std::vector<int> expected = v;
            std::sort(expected.begin(), expected.end());
            sort(v.data(), v.size(), sizeof(int), cmp_int, nullptr);
            EXPECT_EQ(v, expected) << "n=" << n;
        }
    }
}

// Three chars make a three-byte record without padding, a size that is no multiple of a machine
// word.
struct Odd {
    char key;
    char payload[2];
};

// Both chars are promoted to int, so this subtraction cannot overflow.
int cmp_odd(const void* a, const void* b) {
    return static_cast<const Odd*>(a)->key - static_cast<const Odd*>(b)->key;
}

TEST(Sort, OddElementSizeKeepsRecordsWhole) {
    std::vector<Odd> v;
    // The payload is derived from the key, for example 'q' carries 'q' and 'r', so a record whose
    // bytes were mixed with another's is noticed after the sort.
    for (char k : std::string("qwertyuiopasdfghjkl"))
        v.push_back({k, {k, static_cast<char>(k + 1)}});
    sort(v.data(), v.size(), sizeof(Odd), cmp_odd, nullptr);
    for (size_t i = 0; i < v.size(); ++i) {
        if (i) {
            EXPECT_LE(v[i - 1].key, v[i].key);
        }
        EXPECT_EQ(v[i].payload[0], v[i].key);
        EXPECT_EQ(v[i].payload[1], v[i].key + 1);
    }
}

// Global because the swap callback receives no context pointer through which it could count.
int g_swaps = 0;
void counting_swap(void* a, void* b, int size) {
    ++g_swaps;
    // ASSERT_EQ returns from the function on failure, which works only because the callback is
    // void; the elements then stay unswapped.
    ASSERT_EQ(size, static_cast<int>(sizeof(int)));
    std::swap(*static_cast<int*>(a), *static_cast<int*>(b));
}

TEST(Sort, UsesTheGivenSwap) {
    std::vector<int> v{5, 3, 9, 1, 7, 2};
    // Reset here because the counter outlives a single run of the test.
    g_swaps = 0;
    sort(v.data(), v.size(), sizeof(int), cmp_int, counting_swap);
    EXPECT_TRUE(std::is_sorted(v.begin(), v.end()));
    // The input starts with 5 before 3, so it cannot be put in order without at least one swap.
    EXPECT_GT(g_swaps, 0);
}

TEST(Strlcpy, TruncatesAndReportsSourceLength) {
    char buf[6];
    // The result is the full source length; 8 being no less than the buffer size of 6 is how a
    // caller detects the cut to five characters and a NUL.
    EXPECT_EQ(strlcpy(buf, "abcdefgh", sizeof(buf)), 8u);
    EXPECT_STREQ(buf, "abcde");
    EXPECT_EQ(strlcpy(buf, "ab", sizeof(buf)), 2u);
    EXPECT_STREQ(buf, "ab");
    // Marks the first byte, to show that size 0 writes nothing, not even a terminator, and still
    // reports the length.
    buf[0] = 'z';
    EXPECT_EQ(strlcpy(buf, "ab", 0), 2u);
    EXPECT_EQ(buf[0], 'z');
}

} // namespace
