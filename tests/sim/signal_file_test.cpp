// Recorded signals: the files a channel can play (CSV, .npy, WAV), the refusals of bad ones with
// their reasons, the spacing taken from a time column, and playing sample-and-hold with loop or hold.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "sim/signal.h"
#include "sim/signal_file.h"
#include "tests/support/temp_dir.h"

namespace {

// Nanoseconds in a millisecond, since start times, spacings and play times below are all in
// nanoseconds.
constexpr u64 kMs = 1000000;

template <typename T> void append(std::string& out, T v) {
    out.append(reinterpret_cast<const char*>(&v), sizeof v);
}

// An .npy array of float64 rows (the capture tool's layout), optionally column-major.
std::string npy(const std::vector<std::vector<double>>& rows, bool fortran = false, const char* descr = "<f8",
                std::string shape = "") {
    // The width comes from the first row alone, so the rows passed in must all be equally long.
    const size_t cols = rows.empty() ? 0 : rows[0].size();
    // A given shape goes into the header unchecked, which lets a case claim more than the data
    // holds, such as "(3, 2)" over a single row of 16 bytes. The same goes for descr: the values
    // written are float64 even when the header says "<i8".
    if (shape.empty())
        shape = "(" + std::to_string(rows.size()) + ", " + std::to_string(cols) + ")";
    std::string dict = std::string("{'descr': '") + descr +
                       "', 'fortran_order': " + (fortran ? "True" : "False") + ", 'shape': " + shape + ", }";
    // Pads with spaces until the data starts at a multiple of 64. The 10 counts the magic (6),
    // version (2) and length field (2), the 1 the closing newline. A 2 x 3 row-major array has a
    // 59-character dictionary: 10 + 59 + 1 = 70, so 58 spaces bring the data to offset 128.
    while ((10 + dict.size() + 1) % 64 != 0)
        dict += ' ';
    dict += '\n';
    std::string out = "\x93NUMPY";
    out += '\x01';
    // Appended as a single char: as a string literal the zero byte would end the string at once
    // and add nothing.
    out += '\x00';
    // The length covers the padding and the newline too, so it can be taken only after both are in
    // place.
    append<u16>(out, static_cast<u16>(dict.size()));
    out += dict;
    // In column-major order the outer loop runs over columns. Rows {0, 1, 9} and {0.25, 2, 8} are
    // then written as 0, 0.25, 1, 2, 9, 8, and row-major as 0, 1, 9, 0.25, 2, 8.
    for (size_t i = 0; i < (fortran ? cols : rows.size()); ++i)
        for (size_t j = 0; j < (fortran ? rows.size() : cols); ++j)
            append<double>(out, fortran ? rows[j][i] : rows[i][j]);
    return out;
}

// A WAV file of `frames` frames of `channels` channels, sample (i, c) as `sample(i, c)` in the
// format's own bytes.
std::string wav(u16 format, u16 bits, u16 channels, u32 rate, const std::string& data,
                bool extensible = false) {
    std::string fmt;
    // 0xFFFE says that the real format code stands in the extension further down, so a reader that
    // stops at this field can't tell PCM from float.
    append<u16>(fmt, extensible ? 0xFFFE : format);
    append<u16>(fmt, channels);
    append<u32>(fmt, rate);
    // Bytes per second, then below it bytes per frame: two channels of 24 bits at 48000 Hz give
    // 288000 and 6.
    append<u32>(fmt, rate * channels * bits / 8);
    append<u16>(fmt, static_cast<u16>(channels * bits / 8));
    append<u16>(fmt, bits);
    if (extensible) {
        // The extension's 22 bytes are valid bits (2), channel mask (4) and a 16-byte sub-format
        // GUID, whose first two bytes are the format code. With the 16 basic bytes and this length
        // field the chunk is 40 bytes long.
        append<u16>(fmt, 22);
        append<u16>(fmt, bits);
        append<u32>(fmt, 0);
        append<u16>(fmt, format);
        // The explicit length of 14 keeps the zero bytes, at the first of which a plain literal
        // would stop.
        fmt += std::string("\x00\x00\x00\x00\x10\x00\x80\x00\x00\xAA\x00\x38\x9B\x71", 14);
    }
    // Everything after the RIFF size field is gathered here first, because that field counts it
    // all, the "WAVE" tag included.
    std::string body = "WAVE";
    body += "fmt ";
    append<u32>(body, static_cast<u32>(fmt.size()));
    body += fmt;
    body += "LIST";
    // The size says 3 though four bytes follow, since RIFF pads chunks to an even length without
    // counting the pad. A reader that skips only 3 bytes lands on the pad and misses the data
    // chunk.
    append<u32>(body, 3);
    body += std::string("abc\0", 4); // an odd chunk, padded, before the data
    body += "data";
    append<u32>(body, static_cast<u32>(data.size()));
    body += data;
    std::string out = "RIFF";
    append<u32>(out, static_cast<u32>(body.size()));
    return out + body;
}

// Packs the low 24 bits, lowest byte first. Going through u32 keeps the two's complement pattern
// of negative values: -4194304 is 0xFFC00000 and becomes the bytes 00 00 C0, which is -0.5 of the
// 24-bit full scale of 8388608.
std::string pcm24(s32 v) {
    const u32 u = static_cast<u32>(v);
    return std::string{static_cast<char>(u & 0xFF), static_cast<char>((u >> 8) & 0xFF),
                       static_cast<char>((u >> 16) & 0xFF)};
}

// Sample data for wav(), with T setting the sample width; channels must already be interleaved by
// the caller.
template <typename T> std::string raw(std::initializer_list<T> values) {
    std::string out;
    for (T v : values)
        append<T>(out, v);
    return out;
}

// Four rows 1 ms apart. Each data column has its own values, so the samples alone show which
// column was picked, and the 1e-3 cell covers exponent notation.
const std::string kCapture = "time_s,AIN1,AIN2,DIN1\n"
                             "0,0.5,-1,0\n"
                             "0.001,0.25,-2,1\n"
                             "0.002,-0.125,-3,0\n"
                             "0.003,1e-3,-4,1\n";

// ---- Files that play.

struct GoodCase {
    const char* name;
    std::string bytes;
    // When empty, the column named like the channel is taken, and failing that the first data
    // column.
    const char* column;
    const char* channel;
    std::string source; // what the file reads back as
    std::vector<float> samples;
    // Compared with a relative tolerance, because rates such as 48000 Hz have no whole number of
    // nanoseconds per sample.
    double period_ns;
};

class SignalFileGood : public ::testing::TestWithParam<GoodCase> {};

// Parses bytes straight from memory under the name "f", so neither a unit root nor the load budget
// is involved.
TEST_P(SignalFileGood, ParsesTheChosenColumnAndTheSpacing) {
    const GoodCase& c = GetParam();
    const sim::SignalFileResult r = sim::parse_signal_file("f", c.bytes, c.column, c.channel);
    // Must be an ASSERT: the lines below dereference the file, which is null after a refusal.
    ASSERT_TRUE(r.file) << r.message;
    EXPECT_EQ(r.error, 0);
    EXPECT_EQ(r.file->source(), c.source);
    // The samples must match exactly in number and value, which is why the cases use values that
    // are exact in float or rounded in the same way.
    EXPECT_EQ(std::vector<float>(r.file->data(), r.file->data() + r.file->size()), c.samples);
    EXPECT_NEAR(r.file->period_ns(), c.period_ns, c.period_ns * 1e-9);
}

// Column numbers count data columns from 1. In CSV and .npy column 0 is the time, so "2" is the
// third one stored, while a WAV file has no time column and "2" is its second channel. PCM is
// scaled by its full range: 16384 / 32768 = 0.5. Float samples are kept as they are, even 2.5. The
// spacing is a difference of times, so a column that starts at 10 and goes on to 10.5 gives 5e8
// ns, and a single row, which has no spacing, gets 1e9.
INSTANTIATE_TEST_SUITE_P(
    Formats, SignalFileGood,
    ::testing::Values(
        GoodCase{"CsvTakesTheChannelsOwnColumn", kCapture, "", "AIN2", "f:AIN2", {-1, -2, -3, -4}, 1e6},
        GoodCase{"CsvWithoutTheChannelTakesTheFirst",
                 kCapture,
                 "",
                 "AIN7",
                 "f:AIN1",
                 {0.5, 0.25, -0.125, 1e-3},
                 1e6},
        GoodCase{"CsvColumnByName", kCapture, "DIN1", "AIN1", "f:DIN1", {0, 1, 0, 1}, 1e6},
        GoodCase{"CsvColumnByNumber", kCapture, "2", "AIN1", "f:AIN2", {-1, -2, -3, -4}, 1e6},
        GoodCase{"CsvWithBomCrlfBlanksAndBlankLines",
                 "\xEF\xBB\xBFtime_s , \"AIN1\"\r\n\r\n 10 , 1.5 \r\n10.5,2\r\n\n",
                 "",
                 "AIN1",
                 "f:AIN1",
                 {1.5, 2},
                 5e8},
        GoodCase{"CsvOneRowPlaysAConstant", "time_s,AIN1\n0,3\n", "", "AIN1", "f:AIN1", {3}, 1e9},
        GoodCase{"NpyFirstDataColumn", npy({{0, 1, 9}, {0.5, 2, 8}}), "", "AIN1", "f:1", {1, 2}, 5e8},
        GoodCase{"NpyColumnByNumber", npy({{0, 1, 9}, {0.5, 2, 8}}), "2", "AIN1", "f:2", {9, 8}, 5e8},
        GoodCase{"NpyColumnMajor", npy({{0, 1, 9}, {0.25, 2, 8}}, true), "2", "AIN1", "f:2", {9, 8}, 2.5e8},
        GoodCase{"WavPcm16",
                 wav(1, 16, 1, 1000, raw<s16>({16384, -32768, 0})),
                 "",
                 "AIN1",
                 "f:1",
                 {0.5, -1, 0},
                 1e6},
        GoodCase{"WavPcm24SecondChannel",
                 wav(1, 24, 2, 48000, pcm24(1) + pcm24(-4194304) + pcm24(0) + pcm24(8388607)),
                 "2",
                 "AIN1",
                 "f:2",
                 {-0.5, static_cast<float>(8388607 / 8388608.0)},
                 1e9 / 48000},
        GoodCase{"WavPcm32",
                 wav(1, 32, 1, 8000, raw<s32>({1073741824, -2147483647 - 1})),
                 "",
                 "AIN1",
                 "f:1",
                 {0.5, -1},
                 125000},
        GoodCase{"WavFloat32AboveFullScale",
                 wav(3, 32, 1, 100, raw<float>({2.5f, -0.25f})),
                 "",
                 "AIN1",
                 "f:1",
                 {2.5, -0.25},
                 1e7},
        GoodCase{
            "WavFloat64", wav(3, 64, 1, 100, raw<double>({0.125, 7.0})), "", "AIN1", "f:1", {0.125, 7}, 1e7},
        GoodCase{"WavExtensiblePcm16",
                 wav(1, 16, 1, 1000, raw<s16>({-16384}), true),
                 "",
                 "AIN1",
                 "f:1",
                 {-0.5},
                 1e6}),
    [](const ::testing::TestParamInfo<GoodCase>& info) { return std::string(info.param.name); });

// A long capture's time column printed to nine significant digits: the fitted spacing keeps
// sample n at n periods to the end, where the last spacing alone would drift.
TEST(SignalFileSpacing, ALongRoundedTimeColumnGivesTheRateWithoutDrift) {
    constexpr int kRows = 200000;
    // At 3000 Hz the period is 333333.33 ns, which no decimal text holds exactly, so the time
    // cells are really rounded.
    constexpr double kRate = 3000.0;
    std::string text = "time_s,AIN1\n";
    char buf[64];
    for (int i = 0; i < kRows; ++i) {
        // The last two times print as 66.666 and 66.6663333. Their difference is about 33 ns short
        // of the true period, and over 200000 samples that adds up to some 6.7 ms, or 20 samples.
        std::snprintf(buf, sizeof buf, "%.9g,%d\n", i / kRate, i);
        text += buf;
    }
    const sim::SignalFileResult r = sim::parse_signal_file("long.csv", text, "", "AIN1");
    ASSERT_TRUE(r.file) << r.message;
    for (u64 n : {u64(0), u64(1), u64(kRows / 2), u64(kRows - 1)}) {
        // Scan times at the file's rate, rounded down to whole nanoseconds as the stream's are.
        const u64 t = static_cast<u64>(static_cast<unsigned __int128>(n) * 1000000000u / 3000u);
        // Sample 1 is asked for at 333333 ns, a third of a nanosecond before its exact time, and
        // must still be found. A bare division rounded down would give sample 0.
        EXPECT_EQ(r.file->position(t), n);
    }
}

// ---- Files that are refused, with the reason.

struct BadCase {
    const char* name;
    // NAME or NAME:COLUMN, with the name looked up in the root's signals directory.
    const char* spec;  // what the channel's file attribute is given
    std::string bytes; // signals/<file> holds this ...
    const char* file;  // ... under this name (none when null)
    // A negative errno value, as the loader returns it.
    int error;
    const char* message; // the reason, in full or its start
};

class SignalFileBad : public ::testing::TestWithParam<BadCase> {
protected:
    // Each case runs in a fixture object of its own, so no file is left over from another case.
    tmtest::TempDir m_root{"signals"};
};

TEST_P(SignalFileBad, IsRefusedWithItsReason) {
    const BadCase& c = GetParam();
    // With no file name given, the signals directory stays empty.
    if (c.file)
        tmtest::write_file(m_root.path() / "signals" / c.file, c.bytes);
    // Makes sure that the directory exists in the cases without a file too, so that their error is
    // about the name and not about a missing directory.
    std::filesystem::create_directories(m_root.path() / "signals");
    const sim::SignalFileResult r = sim::load_signal_file(m_root.path(), c.spec, "AIN1");
    EXPECT_FALSE(r.file);
    EXPECT_EQ(r.error, c.error);
    // Only the first strlen(c.message) characters are compared, so a case can leave the tail of a
    // reason open. The full text is printed on a mismatch.
    EXPECT_EQ(r.message.substr(0, std::strlen(c.message)), c.message) << r.message;
}

// One row over the limit of 33554432, with data for a single row. The expected answer is -EFBIG
// and not "cut short", so the sample limit has to be checked before the byte count.
const std::string kBigShape = npy({{0, 1}}, false, "<f8", "(33554433, 2)");

INSTANTIATE_TEST_SUITE_P(
    Files, SignalFileBad,
    ::testing::Values(
        BadCase{"Missing", "absent.csv", "", nullptr, -ENOENT, "absent.csv: no such file"},
        BadCase{"NoName", "", "", nullptr, -EINVAL, "no file named"},
        BadCase{"NameWithSlash", "sub/rec.csv", "", nullptr, -EINVAL,
                "\"sub/rec.csv\": a file is named without"},
        BadCase{"NameClimbing", "..", "", nullptr, -EINVAL, "\"..\": a file is named without"},
        BadCase{"NameWithControlCharacter", "a\tb.csv", "", nullptr, -EINVAL, "a file name with a control"},
        BadCase{"ColonWithoutColumn", "rec.csv:", kCapture, "rec.csv", -EINVAL, "rec.csv: no column after"},
        BadCase{"Empty", "rec.csv", "", "rec.csv", -EINVAL, "rec.csv: the file is empty"},
        BadCase{"OnlyBlankLines", "rec.csv", "\n \r\n", "rec.csv", -EINVAL, "rec.csv: the file is empty"},
        BadCase{"NoHeader", "rec.csv", "0,1\n0.1,2\n", "rec.csv", -EINVAL,
                "rec.csv: no header: the first line must name the columns, time_s first"},
        BadCase{"HeaderWithoutTime", "rec.csv", "t,AIN1\n0,1\n", "rec.csv", -EINVAL,
                "rec.csv: no header: the first column is \"t\", not time_s"},
        BadCase{"NoDataColumn", "rec.csv", "time_s\n0\n", "rec.csv", -EINVAL,
                "rec.csv: no data column after time_s"},
        BadCase{"HeaderOnly", "rec.csv", "time_s,AIN1\n", "rec.csv", -EINVAL, "rec.csv: no samples"},
        BadCase{"UnknownColumn", "rec.csv:AIN9", kCapture, "rec.csv", -EINVAL,
                "rec.csv: no column \"AIN9\" (the data columns are AIN1,AIN2,DIN1)"},
        BadCase{"ColumnNumberTooHigh", "rec.csv:4", kCapture, "rec.csv", -EINVAL, "rec.csv: no column \"4\""},
        BadCase{"NonNumericCell", "rec.csv", "time_s,AIN1\n0,1\n0.001,1.5V\n", "rec.csv", -EINVAL,
                "rec.csv: line 3, column AIN1: \"1.5V\" is not a number"},
        BadCase{"EmptyCell", "rec.csv:AIN2", "time_s,AIN1,AIN2\n0,1,\n", "rec.csv", -EINVAL,
                "rec.csv: line 2, column AIN2: \"\" is not a number"},
        BadCase{"NonNumericTime", "rec.csv", "time_s,AIN1\n0,1\nlater,2\n", "rec.csv", -EINVAL,
                "rec.csv: line 3, column time_s: \"later\" is not a number"},
        BadCase{"NotFinite", "rec.csv", "time_s,AIN1\n0,nan\n", "rec.csv", -EINVAL,
                "rec.csv: line 2, column AIN1: \"nan\" is not a number"},
        BadCase{"OutOfFloatRange", "rec.csv", "time_s,AIN1\n0,1e300\n", "rec.csv", -EINVAL,
                "rec.csv: line 2, column AIN1: out of range"},
        BadCase{"RowWithoutItsCells", "rec.csv", "time_s,AIN1,AIN2\n0,1,2\n0.1,1\n", "rec.csv", -EINVAL,
                "rec.csv: line 3 has 2 cells, the header 3"},
        BadCase{"RowWithMoreCells", "rec.csv", "time_s,AIN1\n0,1,2\n", "rec.csv", -EINVAL,
                "rec.csv: line 2 has 3 cells, the header 2"},
        BadCase{"TimeStandingStill", "rec.csv", "time_s,AIN1\n0,1\n0.5,2\n0.5,3\n", "rec.csv", -EINVAL,
                "rec.csv: line 4: time 0.5 does not increase (the row before has 0.5)"},
        BadCase{"TimeGoingBack", "rec.npy", npy({{0, 1}, {1, 2}, {0.5, 3}}), "rec.npy", -EINVAL,
                "rec.npy: row 3: time 0.5 does not increase (the row before has 1)"},
        BadCase{"NpyOfIntegers", "rec.npy", npy({{0, 1}}, false, "<i8"), "rec.npy", -EINVAL,
                "rec.npy: an array of \"<i8\": only float64"},
        BadCase{"NpyWithoutTimeColumn", "rec.npy", npy({{0, 1}}, false, "<f8", "(2,)"), "rec.npy", -EINVAL,
                "rec.npy: an array of shape \"(2,)\": it must be rows x columns"},
        BadCase{"NpyOnlyTime", "rec.npy", npy({{0}, {1}}), "rec.npy", -EINVAL, "rec.npy: no data column"},
        BadCase{"NpyColumnByName", "rec.npy:AIN1", npy({{0, 1}}), "rec.npy", -EINVAL,
                "rec.npy: no column \"AIN1\": an .npy array names no columns, give a number from 1 to 1"},
        BadCase{"NpyCutShort", "rec.npy", npy({{0, 1}}, false, "<f8", "(3, 2)"), "rec.npy", -EINVAL,
                "rec.npy: cut short: 3 x 2 values need 48 bytes, the file holds 16"},
        BadCase{"NpyNotFinite", "rec.npy", npy({{0, 1}, {1, std::numeric_limits<double>::infinity()}}),
                "rec.npy", -EINVAL, "rec.npy: row 2, column 1: not a finite sample"},
        BadCase{"NpyOverTheSampleLimit", "rec.npy", kBigShape, "rec.npy", -EFBIG,
                "rec.npy: more than 33554432 samples"},
        BadCase{"SpacingBelowANanosecond", "rec.csv", "time_s,AIN1\n0,1\n1e-10,2\n", "rec.csv", -EINVAL,
                "rec.csv: samples less than 1 ns apart"},
        BadCase{"WavOf8Bits", "rec.wav", wav(1, 8, 1, 1000, "\x80\x80"), "rec.wav", -EINVAL,
                "rec.wav: WAV format 1 with 8-bit samples: PCM of 16, 24 or 32 bits"},
        BadCase{"WavChannelMissing", "rec.wav:3", wav(1, 16, 2, 1000, raw<s16>({1, 2})), "rec.wav", -EINVAL,
                "rec.wav: no column \"3\": a WAV file's columns are its channels, 1 to 2"},
        BadCase{"WavWithoutSamples", "rec.wav", wav(1, 16, 1, 1000, "\x01"), "rec.wav", -EINVAL,
                "rec.wav: no samples"},
        BadCase{"WavWithoutFormat", "rec.wav", std::string("RIFF\x04\x00\x00\x00WAVE", 12), "rec.wav",
                -EINVAL, "rec.wav: a WAV file without a format chunk"}),
    [](const ::testing::TestParamInfo<BadCase>& info) { return std::string(info.param.name); });

// Reasons that must say what is wrong, however odd the file: a spacing too long for the unit's
// time, a shape whose byte count does not fit 64 bits, a terminal's escapes in a cell, a cell or
// a header longer than a reason holds.
INSTANTIATE_TEST_SUITE_P(
    Reasons, SignalFileBad,
    ::testing::Values(
        BadCase{"SamplesCenturiesApart", "rec.csv", "time_s,AIN1\n0,1\n1e300,2\n", "rec.csv", -EINVAL,
                "rec.csv: samples 1e+300 s apart: at most 1.8e+10 s (584 years) apart play"},
        BadCase{"NpyShapeBeyond64Bits", "rec.npy", npy({{0, 1}}, false, "<f8", "(2, 9223372036854775807)"),
                "rec.npy", -EINVAL,
                "rec.npy: cut short: 2 x 9223372036854775807 values need more than 2^64 bytes, the file "
                "holds 16"},
        BadCase{"NpyShapeWrappingToZero", "rec.npy", npy({{0, 1}}, false, "<f8", "(2, 1152921504606846976)"),
                "rec.npy", -EINVAL, "rec.npy: cut short: 2 x 1152921504606846976 values need more than 2^64"},
        BadCase{"TerminalEscapesInACell", "rec.csv", "time_s,AIN1\n0,\x1b]0;owned\x07\x1b[31mred\n",
                "rec.csv", -EINVAL,
                "rec.csv: line 2, column AIN1: \"\\x1B]0;owned\\x07\\x1B[31mred\" is not a number"},
        BadCase{"LongCellQuotedByItsStart", "rec.csv", "time_s,AIN1\n0," + std::string(5000, 'x') + "\n",
                "rec.csv", -EINVAL, "rec.csv: line 2, column AIN1: \"xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx...\""},
        BadCase{"HeaderLongerThanTheHead", "rec.csv", "time_s," + std::string(70000, 'A') + "\n0,1\n",
                "rec.csv", -EINVAL, "rec.csv: no header: the first line is longer than 64 KiB"},
        BadCase{"BadRowBeforeAMegabyteOfRows", "rec.csv",
                "time_s,AIN1\n0,1\n0.001,x\n" +
                    [] {
                        std::string rows;
                        for (int i = 2; rows.size() < (1 << 20); ++i)
                            rows += std::to_string(i * 0.001) + ",1\n";
                        return rows;
                    }(),
                "rec.csv", -EINVAL, "rec.csv: line 3, column AIN1: \"x\" is not a number"}),
    [](const ::testing::TestParamInfo<BadCase>& info) { return std::string(info.param.name); });

// The unit root is a subdirectory of the temporary directory. That leaves room for files outside
// the root that are still removed with the fixture.
class SignalFileRoot : public ::testing::Test {
protected:
    SignalFileRoot() { std::filesystem::create_directories(signals()); }
    std::filesystem::path signals() const { return m_root.path() / "root" / "signals"; }
    sim::SignalFileResult load(const char* spec) {
        return sim::load_signal_file(m_root.path() / "root", spec, "AIN1");
    }
    tmtest::TempDir m_root{"signals"};
};

// The boundary is the unit root, not the signals directory: inside.csv lies one level above
// signals and plays. Both ways out are tried, an absolute target and a relative one that climbs
// two levels from signals to the temporary directory.
TEST_F(SignalFileRoot, ALinkOutOfTheRootIsRefusedAndOneWithinIsFollowed) {
    tmtest::write_file(m_root.path() / "outside.csv", kCapture);
    tmtest::write_file(m_root.path() / "root" / "inside.csv", kCapture);
    std::filesystem::create_symlink(m_root.path() / "outside.csv", signals() / "absolute.csv");
    std::filesystem::create_symlink("../../outside.csv", signals() / "climbing.csv");
    std::filesystem::create_symlink("../inside.csv", signals() / "inside.csv");
    for (const char* spec : {"absolute.csv", "climbing.csv"}) {
        const sim::SignalFileResult r = load(spec);
        EXPECT_FALSE(r.file) << spec;
        EXPECT_EQ(r.error, -EXDEV) << spec;
        // The reason names the link as it was asked for and doesn't reveal where it points.
        EXPECT_EQ(r.message, std::string(spec) + ": it leads out of the unit root");
    }
    EXPECT_TRUE(load("inside.csv").file) << load("inside.csv").message;
}

TEST_F(SignalFileRoot, ADirectoryOrAFileOverTheSizeLimitIsRefused) {
    // Named like a playable file, so the refusal has to come from its type and not its name.
    std::filesystem::create_directories(signals() / "dir.csv");
    EXPECT_EQ(load("dir.csv").error, -EISDIR);
    // A sparse file: only its size counts, nothing is read.
    tmtest::write_file(signals() / "huge.csv", "");
    // One byte over the limit, the smallest size that must be refused.
    std::filesystem::resize_file(signals() / "huge.csv", sim::kMaxSignalFileBytes + 1);
    const sim::SignalFileResult r = load("huge.csv");
    EXPECT_EQ(r.error, -EFBIG);
    EXPECT_EQ(r.message, "huge.csv: 2147483649 bytes, more than the limit of 2147483648 (2 GiB)");
}

// NAME:COLUMN splits at the first ":" unless a file is named by the whole of it.
TEST_F(SignalFileRoot, AFileNamedWithAColonPlaysByItsWholeName) {
    tmtest::write_file(signals() / "a:b.csv", "time_s,AIN1,AIN2\n0,1,2\n0.001,3,4\n");
    // Makes "a:b.csv" ambiguous on purpose: it is a whole file name and also column "b.csv" of
    // file "a". The first samples differ, 1 and 5, so the result shows which reading won.
    tmtest::write_file(signals() / "a", "time_s,b.csv\n0,5\n0.001,6\n");
    sim::SignalFileResult r = load("a:b.csv");
    ASSERT_TRUE(r.file) << r.message;
    EXPECT_EQ(r.file->source(), "a:b.csv:AIN1");
    // The whole text names no file here, yet the name itself holds a colon: the column is what
    // follows the last one. Column AIN2 starts with 2.
    r = load("a:b.csv:AIN2");
    ASSERT_TRUE(r.file) << r.message;
    EXPECT_EQ(r.file->data()[0], 2.0f);
    // Without the file of that full name, the same text falls back to the split at the first
    // colon.
    std::filesystem::remove(signals() / "a:b.csv");
    r = load("a:b.csv");
    ASSERT_TRUE(r.file) << r.message; // now file "a", column "b.csv"
    EXPECT_EQ(r.file->data()[0], 5.0f);
}

// A load takes its share of the budget while it runs: one that does not fit beside the loads
// under way is refused for want of memory, one larger than the whole budget as too big, and a
// finished load, good or bad, gives its share back.
TEST_F(SignalFileRoot, ALoadTakesItsShareOfTheBudgetAndGivesItBack) {
    tmtest::write_file(signals() / "rec.csv", kCapture);
    // The share is worked out from the file's size, so the budgets below sit exactly at the edge
    // whatever the formula is.
    const u64 share = sim::SignalLoadBudget::share_of(std::filesystem::file_size(signals() / "rec.csv"));
    const std::filesystem::path root = m_root.path() / "root";

    sim::SignalLoadBudget budget(share + 7);
    // Leaves share - 1 free, one too little. The whole limit of share + 7 would hold the load, so
    // the answer must be -ENOMEM, which a later try can overcome, and not -EFBIG.
    ASSERT_TRUE(budget.take(8)); // a load under way
    sim::SignalFileResult r = sim::load_signal_file(root, "rec.csv", "AIN1", budget);
    EXPECT_EQ(r.error, -ENOMEM);
    EXPECT_TRUE(
        r.message.starts_with("rec.csv: its load would take 1 MiB and the loads under way hold 1 MiB"))
        << r.message;
    // Must match the 8 taken above, or the final check for zero in use would fail.
    budget.give(8);
    EXPECT_TRUE(sim::load_signal_file(root, "rec.csv", "AIN1", budget).file);
    // The unknown column is found only once the load is under way, so this covers giving the share
    // back on the error path.
    EXPECT_TRUE(sim::load_signal_file(root, "rec.csv:nope", "AIN1", budget).error == -EINVAL);
    EXPECT_EQ(budget.in_use(), 0u);

    // One short of the share even when nothing else is loading, so waiting can't help and the
    // answer is -EFBIG.
    sim::SignalLoadBudget small(share - 1);
    EXPECT_EQ(sim::load_signal_file(root, "rec.csv", "AIN1", small).error, -EFBIG);
    // The largest file fits the process's budget alone.
    EXPECT_EQ(sim::SignalLoadBudget::share_of(sim::kMaxSignalFileBytes), sim::kMaxSignalLoadBytes);
    // Together with the line above, this means that a file of the largest size takes up the entire
    // process budget and loads only while no other load holds a share.
    EXPECT_EQ(sim::SignalLoadBudget::process().limit(), sim::kMaxSignalLoadBytes);
}

// ---- Playing.

sim::SignalParams playing(const std::shared_ptr<const sim::SignalFile>& file, bool loop, u64 start_ns) {
    // Scale and offset keep their defaults, with which a file's samples come out unchanged; the
    // playback test below relies on that.
    sim::SignalParams p;
    p.kind = sim::SignalKind::File;
    p.file = file;
    p.file_loop = loop;
    p.file_start_ns = start_ns;
    return p;
}

std::shared_ptr<const sim::SignalFile> three_samples() {
    // 1, 2, 3 at 10 ms spacing.
    return std::make_shared<const sim::SignalFile>("f:1", std::vector<float>{1, 2, 3}, 10.0 * kMs);
}

struct PlayCase {
    const char* name;
    bool loop;
    // In milliseconds, counted from the file's start and not from unit time zero.
    u64 at_ms; // after the start
    double volts;
};

class SignalFilePlay : public ::testing::TestWithParam<PlayCase> {};

TEST_P(SignalFilePlay, HoldsEachSampleUntilTheNextThenLoopsOrHolds) {
    const PlayCase& c = GetParam();
    sim::Signals signals;
    // A start other than zero makes the test fail if the position is taken from the unit's time
    // instead of the time since the start.
    sim::SignalParams p = playing(three_samples(), c.loop, 7 * kMs);
    // The output is sample * 2 + 0.5, so samples 1, 2 and 3 play as 2.5, 4.5 and 6.5 V.
    p.file_scale = 2.0;
    p.offset = 0.5;
    signals.set(3, p);
    EXPECT_DOUBLE_EQ(signals.value(3, 7 * kMs + c.at_ms * kMs), c.volts);
}

// Three samples of 10 ms make a loop of 30 ms. At 29 ms the last sample still holds and at 30 ms
// the first is back; 61 ms is two loops and 1 ms, so the first sample again. Without the loop, 30
// ms and everything later stay on the last sample.
INSTANTIATE_TEST_SUITE_P(
    Times, SignalFilePlay,
    ::testing::Values(PlayCase{"FirstSampleAtTheStart", true, 0, 2.5},
                      PlayCase{"HeldWithinItsSpacing", true, 9, 2.5},
                      PlayCase{"NextSampleOnItsTime", true, 10, 4.5}, PlayCase{"LastSample", true, 29, 6.5},
                      PlayCase{"LoopsAtTheEnd", true, 30, 2.5}, PlayCase{"LoopsAgain", true, 61, 2.5},
                      PlayCase{"HoldsTheLastWithoutLoop", false, 30, 6.5},
                      PlayCase{"HoldsLongAfter", false, 100000, 6.5}),
    [](const ::testing::TestParamInfo<PlayCase>& info) { return std::string(info.param.name); });

TEST(SignalFilePlayback, BeforeItsStartAFilePlaysItsFirstSampleAndARestartBeginsItAgain) {
    sim::Signals signals;
    signals.set(0, playing(three_samples(), true, 50 * kMs));
    sim::SignalParams sine = sim::Signals::default_params(1);
    signals.set(1, sine);
    // 40 ms before the start. The times are unsigned, so a plain subtraction would wrap to a huge
    // position instead of giving the first sample.
    EXPECT_DOUBLE_EQ(signals.value(0, 10 * kMs), 1.0);
    EXPECT_DOUBLE_EQ(signals.value(0, 75 * kMs), 3.0);
    // The same instant is read before and after: 75 - 50 = 25 ms falls on the third sample, and
    // after the restart 75 - 70 = 5 ms falls on the first.
    signals.restart_files(70 * kMs);
    EXPECT_DOUBLE_EQ(signals.value(0, 75 * kMs), 1.0);
    EXPECT_EQ(signals.get(0).file_start_ns, 70 * kMs);
    EXPECT_TRUE(sim::same_signal(signals.get(1), sine)) << "other kinds are left as they are";
    // The file stays with the channel while another kind plays.
    sim::SignalParams dc = signals.get(0);
    // Only the kind changes in this copy, and the file pointer goes back in with it. At 75 ms the
    // file would give 1.0, so the 0.0 below shows that it no longer plays although the channel
    // still holds it.
    dc.kind = sim::SignalKind::Dc;
    signals.set(0, dc);
    EXPECT_DOUBLE_EQ(signals.value(0, 75 * kMs), 0.0);
    EXPECT_TRUE(signals.get(0).file);
}

} // namespace
