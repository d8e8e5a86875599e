// The request-line parser and the value encodings, as tables of named cases.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "server/context.h"
#include "server/protocol.h"

using server::AttrClass;
using server::Op;

namespace {

// One request line and the command it must parse to. The defaults stand for arguments the line
// does not give, so a row can stop at its last field of interest. Rows are filled by position, so
// a new field belongs at the end.
struct ParseCase {
    // Also becomes part of the test's name, so it must be unique and use only letters, digits and
    // underscores.
    const char* name;
    std::string line;
    Op op;
    std::string device = "";
    AttrClass attr_class = AttrClass::Device;
    std::string channel = "";
    std::string attr = "";
    // Its meaning follows the operation: a timeout, a byte length or a count.
    std::uint64_t number = 0;
    bool output = false;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// ParseCase. Failures then show the case name instead of raw bytes.
void PrintTo(const ParseCase& c, std::ostream* os) {
    *os << c.name;
}

class ParseTest : public testing::TestWithParam<ParseCase> {};

TEST_P(ParseTest, Parses) {
    const ParseCase& c = GetParam();
    server::Command cmd = server::parse_command(c.line);
    EXPECT_EQ(cmd.op, c.op);
    // Nothing is promised about the other fields of a rejected or blank line, so only the
    // operation is compared.
    if (cmd.op == Op::Invalid || cmd.op == Op::Empty)
        return;
    EXPECT_EQ(cmd.device, c.device);
    EXPECT_EQ(cmd.attr_class, c.attr_class);
    EXPECT_EQ(cmd.channel, c.channel);
    EXPECT_EQ(cmd.attr, c.attr);
    EXPECT_EQ(cmd.number, c.number);
    EXPECT_EQ(cmd.output, c.output);
}

// The rows fix the grammar by example. Keywords are all upper or all lower case, blanks and a
// final carriage return are ignored, and numbers are plain decimal: "-5", "0x10", "5x" and a value
// beyond 64 bits are refused. The last token of WRITE is the length, so "WRITE iio:device0  24"
// names no attribute and has length 24, while "WRITE iio:device0 Rate" is invalid. The binary row
// passes its length explicitly because it contains a NUL.
const ParseCase kParseCases[] = {
    {"print", "PRINT", Op::Print},
    {"print_crlf", "PRINT\r", Op::Print},
    {"lowercase_keyword", "print", Op::Print},
    {"mixed_case_is_not_a_keyword", "Print", Op::Invalid},
    {"quit", "QUIT", Op::Exit},
    {"exit_with_blanks", "  EXIT \t", Op::Exit},
    {"blank_line", "", Op::Empty},
    {"blanks_only", " \t \r", Op::Empty},
    {"timeout", "TIMEOUT 2500", Op::Timeout, "", AttrClass::Device, "", "", 2500},
    {"timeout_negative", "TIMEOUT -1", Op::Invalid},
    {"timeout_hex", "TIMEOUT 0x10", Op::Invalid},
    {"timeout_missing", "TIMEOUT", Op::Invalid},
    {"print_with_argument", "PRINT now", Op::Invalid},
    {"read_device_attr", "READ iio:device0 SamplingFrequency", Op::Read, "iio:device0", AttrClass::Device, "",
     "SamplingFrequency"},
    {"read_dotted_attr", "READ iio:device0 Dio1.1Mode", Op::Read, "iio:device0", AttrClass::Device, "",
     "Dio1.1Mode"},
    {"read_tabs_and_spaces", "READ\tiio:device0   Rate\r", Op::Read, "iio:device0", AttrClass::Device, "",
     "Rate"},
    {"read_debug", "READ iio:device0 DEBUG direct_reg_access", Op::Read, "iio:device0", AttrClass::Debug, "",
     "direct_reg_access"},
    {"read_buffer", "READ iio:device0 BUFFER length", Op::Read, "iio:device0", AttrClass::Buffer, "",
     "length"},
    {"read_input_channel", "READ iio:device0 INPUT voltage0 FilterType", Op::Read, "iio:device0",
     AttrClass::Channel, "voltage0", "FilterType"},
    {"read_output_channel", "READ iio:device0 OUTPUT voltage5 Raw", Op::Read, "iio:device0",
     AttrClass::Channel, "voltage5", "Raw", 0, true},
    {"read_all_device", "READ iio:device0 ", Op::Read, "iio:device0", AttrClass::Device, "", ""},
    {"read_all_debug", "READ iio:device0 DEBUG", Op::Read, "iio:device0", AttrClass::Debug, "", ""},
    {"read_all_channel", "READ iio:device0 INPUT voltage0", Op::Read, "iio:device0", AttrClass::Channel,
     "voltage0", ""},
    {"read_input_without_channel", "READ iio:device0 INPUT", Op::Invalid},
    {"read_too_many_tokens", "READ iio:device0 INPUT voltage0 Raw extra", Op::Invalid},
    {"read_without_device", "READ", Op::Invalid},
    {"write_device_attr", "WRITE iio:device0 SamplingFrequency 5", Op::Write, "iio:device0",
     AttrClass::Device, "", "SamplingFrequency", 5},
    {"write_channel_attr", "WRITE iio:device0 INPUT voltage0 FilterType 6", Op::Write, "iio:device0",
     AttrClass::Channel, "voltage0", "FilterType", 6},
    {"write_debug", "WRITE iio:device0 DEBUG direct_reg_access 12", Op::Write, "iio:device0",
     AttrClass::Debug, "", "direct_reg_access", 12},
    {"write_all_double_space", "WRITE iio:device0  24", Op::Write, "iio:device0", AttrClass::Device, "", "",
     24},
    {"write_without_length", "WRITE iio:device0 Rate", Op::Invalid},
    {"write_signed_length", "WRITE iio:device0 Rate -5", Op::Invalid},
    {"write_length_overflow", "WRITE iio:device0 Rate 99999999999999999999999", Op::Invalid},
    {"write_length_with_garbage", "WRITE iio:device0 Rate 5x", Op::Invalid},
    {"gettrig", "GETTRIG iio:device0", Op::GetTrig, "iio:device0"},
    {"settrig_detach", "SETTRIG iio:device0", Op::SetTrig, "iio:device0"},
    {"settrig_too_many", "SETTRIG iio:device0 trigger0 x", Op::Invalid},
    {"buffers_count", "SET iio:device0 BUFFERS_COUNT 4", Op::SetBuffersCount, "iio:device0",
     AttrClass::Device, "", "", 4},
    {"set_other_property", "SET iio:device0 COLOUR 4", Op::Invalid},
    {"open", "OPEN iio:device0 256 00000005", Op::Open, "iio:device0", AttrClass::Device, "", "", 256},
    {"open_without_mask", "OPEN iio:device0 256", Op::Invalid},
    {"open_bad_flag", "OPEN iio:device0 256 00000005 LOOP", Op::Invalid},
    {"readbuf", "READBUF iio:device0 1024", Op::ReadBuf, "iio:device0", AttrClass::Device, "", "", 1024},
    {"readbuf_without_count", "READBUF iio:device0", Op::Invalid},
    {"writebuf", "WRITEBUF iio:device0 16", Op::WriteBuf, "iio:device0", AttrClass::Device, "", "", 16},
    {"close", "CLOSE iio:device0", Op::Close, "iio:device0"},
    {"unknown_command", "FROB iio:device0", Op::Invalid},
    {"binary_garbage", std::string("\x01\xff\x00zz", 5), Op::Invalid},
    {"too_many_tokens", "a b c d e f g h i j", Op::Invalid},
};

// Each row runs as its own test, such as Lines/ParseTest.Parses/print_crlf, and can be selected by
// that name.
INSTANTIATE_TEST_SUITE_P(Lines, ParseTest, testing::ValuesIn(kParseCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The mask, the cyclic flag and the trigger have no field in ParseCase, so the table cannot check
// them. The mask is expected as text, with its leading zeros.
TEST(ParseTest, OpenKeepsMaskAndCyclicFlag) {
    server::Command cmd = server::parse_command("OPEN iio:device0 8 0000000A CYCLIC");
    EXPECT_EQ(cmd.op, Op::Open);
    EXPECT_EQ(cmd.mask, "0000000A");
    EXPECT_TRUE(cmd.cyclic);
    cmd = server::parse_command("SETTRIG iio:device0 trigger0");
    EXPECT_EQ(cmd.trigger, "trigger0");
}

// The text as a driver's read handler gives it, and the complete reply that must be sent for it.
// Both are std::string because replies contain NUL bytes.
struct EncodingCase {
    const char* name;
    std::string driver_text;
    std::string reply;
};

void PrintTo(const EncodingCase& c, std::ostream* os) {
    *os << c.name;
}

class ReadReplyTest : public testing::TestWithParam<EncodingCase> {};

// A reply is the length, a newline, the value and a final newline. One trailing newline of the
// driver's text is replaced by a NUL, and the length counts that NUL: "1000\n" becomes 4
// characters and a NUL, so 5.
TEST_P(ReadReplyTest, NewlineBecomesTheNul) {
    EXPECT_EQ(server::read_reply(GetParam().driver_text), GetParam().reply);
}

// The explicit sizes are needed, since a plain literal would end at its first NUL. When editing a
// row count every byte: "5\n1000\0\n" is 2 + 4 + 1 + 1 = 8. Empty text and a lone newline give the
// same reply, so a client cannot tell them apart.
const EncodingCase kReadReplies[] = {
    {"one_trailing_newline", "1000\n", std::string("5\n1000\0\n", 8)},
    {"no_newline_gets_a_nul", "abc", std::string("4\nabc\0\n", 7)},
    {"empty_is_one_nul", "", std::string("1\n\0\n", 4)},
    {"lone_newline", "\n", std::string("1\n\0\n", 4)},
    {"only_one_newline_goes", "a\n\n", std::string("3\na\n\0\n", 6)},
    {"inner_newlines_stay", "a\nb\n", std::string("4\na\nb\0\n", 7)},
};

INSTANTIATE_TEST_SUITE_P(Values, ReadReplyTest, testing::ValuesIn(kReadReplies),
                         [](const auto& info) { return std::string(info.param.name); });

// The opposite direction: a client's value loses one final NUL before the driver sees it. Newlines
// and blanks stay, so "1000\n\0" arrives as "1000\n".
TEST(WriteTextTest, OnlyOneTrailingNulIsRemoved) {
    EXPECT_EQ(server::write_text(std::string_view("sinc4\0", 6)), "sinc4");
    EXPECT_EQ(server::write_text(std::string_view("1000\n\0", 6)), "1000\n");
    EXPECT_EQ(server::write_text(std::string_view("x \0", 3)), "x ");
    // The second NUL belongs to the value. The expected text needs its size too, or it would be
    // just "a".
    EXPECT_EQ(server::write_text(std::string_view("a\0\0", 3)), std::string_view("a\0", 2));
    // Without an explicit size the view leaves out the literal's own terminator, so these two
    // check text that has no NUL to remove.
    EXPECT_EQ(server::write_text("plain"), "plain");
    EXPECT_EQ(server::write_text(""), "");
}

} // namespace
