// The server against a fake IIO device on a loopback port: framing, every command, error
// replies, bounded input, READ / WRITE encodings, streaming and client independence.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fake_unit.h"
#include "iio/buffer.h"
#include "iio/view.h"

using fake::Client;
using fake::FakeUnit;
using namespace std::chrono_literals;

namespace {

// Waits for `done` to hold: the event a test checks, with a guard long enough for any sanitizer
// build, so that only a real failure ends the wait.
bool eventually(const std::function<bool()>& done) {
    const auto give_up = std::chrono::steady_clock::now() + 30s;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= give_up)
            return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

class ServerTest : public testing::Test {
protected:
    FakeUnit unit;
    Client client{unit.port()};

    std::string last_written() {
        // The handlers set this text under the same mutex while serving requests; the copy is made
        // before the lock goes.
        std::lock_guard<std::mutex> g(unit.state().m);
        return unit.state().last_written;
    }

    // Waits (bounded) until the device's buffer is in the wanted state.
    bool buffer_enabled_becomes(bool wanted) {
        return eventually([&] { return unit.device()->buffer->enabled == wanted; });
    }
};

std::string nul_terminated(const std::string& s) {
    // Built from a count and a character, because the literal "\0" would convert to an empty
    // string.
    return s + std::string(1, '\0');
}

// "<prefix> <len>\r\n" + payload, the payload being `text` and, as the clients send it, its NUL.
std::string write_req(const std::string& prefix, const std::string& text, bool with_nul = true) {
    // The announced length covers the NUL: text "2000" gives "5\r\n" and then five bytes.
    std::string payload = with_nul ? nul_terminated(text) : text;
    return prefix + " " + std::to_string(payload.size()) + "\r\n" + payload;
}

TEST_F(ServerTest, PrintFramesTheXmlWithItsLengthAndOneNewline) {
    client.send("PRINT\r\n");
    long long len = std::stoll(client.line());
    ASSERT_EQ(static_cast<std::size_t>(len), unit.context().xml().size());
    // One byte more than the announced length, for the newline that closes the reply.
    std::string body = client.exact(static_cast<std::size_t>(len) + 1);
    EXPECT_EQ(body.back(), '\n');
    body.pop_back();
    EXPECT_EQ(body, unit.context().xml());
    EXPECT_TRUE(body.starts_with("<?xml"));
    EXPECT_TRUE(body.ends_with("</context>"));
}

TEST_F(ServerTest, XmlListsChannelsInClientOrderWithScanElementsAndFileNames) {
    const std::string& xml = unit.context().xml();
    const std::string v0 = R"(<channel id="voltage0" type="input" name="AIN1">)";
    const std::string v1 = R"(<channel id="voltage1" type="input" name="AIN2">)";
    const std::string c2 = R"(<channel id="count2" type="input" name="MIN1">)";
    const std::string t0 = R"(<channel id="temp0" type="input" name="Board">)";
    for (const auto& s : {v0, v1, c2, t0})
        ASSERT_NE(xml.find(s), std::string::npos) << s;
    // The device table lists temp0 first and voltage1 before voltage0, so these comparisons prove
    // that the server sorts instead of copying the table's order.
    EXPECT_LT(xml.find(v0), xml.find(v1));
    EXPECT_LT(xml.find(v1), xml.find(c2));
    EXPECT_LT(xml.find(c2), xml.find(t0));
    // The format is le:S32/32>>0; inside the XML attribute each '>' is escaped.
    EXPECT_NE(xml.find(R"(<scan-element index="0" format="le:S32/32&gt;&gt;0"/>)"), std::string::npos);
    EXPECT_NE(xml.find(R"(<scan-element index="2" format="le:U32/32&gt;&gt;0"/>)"), std::string::npos);
    EXPECT_NE(xml.find(R"(<attribute name="Value" filename="in_voltage0_AIN1_Value"/>)"), std::string::npos);
    // Shared by type: one file, listed on every voltage channel.
    const std::string scale = R"(<attribute name="scale" filename="in_voltage_scale"/>)";
    ASSERT_NE(xml.find(scale), std::string::npos);
    // Different first and last positions mean that the text occurs at least twice.
    EXPECT_NE(xml.find(scale), xml.rfind(scale));
    // Device-wide attributes once, under the device, without a file name.
    EXPECT_NE(xml.find(R"(<attribute name="Rate"/>)"), std::string::npos);
    // Equal first and last positions mean that it occurs exactly once.
    EXPECT_EQ(xml.find(R"(<attribute name="Rate"/>)"), xml.rfind(R"(<attribute name="Rate"/>)"));
    for (const char* b : {"length", "enable", "watermark", "data_available"})
        EXPECT_NE(xml.find(std::string(R"(<buffer-attribute name=")") + b + "\"/>"), std::string::npos) << b;
    EXPECT_NE(xml.find(R"(<debug-attribute name="direct_reg_access"/>)"), std::string::npos);
    // Searching from temp0 to the end is enough because the order checks above put temp0 after the
    // other channels.
    EXPECT_EQ(xml.find("<scan-element", xml.find(t0)), std::string::npos) << "temp0 is not a scan element";
}

// attr_modes holds every attribute's read and write bits in the XML's order, two to a hex digit:
// decoded, they are the modes of the files the view gives (the fake device has read-only and
// read-write attributes).
TEST_F(ServerTest, AttrModesGiveEveryFilesModeInXmlOrder) {
    const std::string& xml = unit.context().xml();
    const std::string tag = R"(<context-attribute name="attr_modes" value=")";
    const std::size_t at = xml.find(tag);
    ASSERT_NE(at, std::string::npos);
    const std::string value = xml.substr(at + tag.size(), xml.find('"', at + tag.size()) - at - tag.size());
    const iio::DeviceView& view = unit.context().device(0).view();
    ASSERT_TRUE(value.starts_with(view.id + "="));
    const std::string hex = value.substr(view.id.size() + 1);
    std::vector<int> order;
    for (const iio::ViewChannel& ch : view.channels)
        order.insert(order.end(), ch.attrs.begin(), ch.attrs.end());
    for (const std::vector<int>* list : {&view.device_attrs, &view.buffer_attrs, &view.debug_attrs})
        order.insert(order.end(), list->begin(), list->end());
    ASSERT_EQ(hex.size(), (order.size() + 1) / 2);
    std::set<unsigned> seen;
    for (std::size_t i = 0; i < order.size(); ++i) {
        const unsigned digit = static_cast<unsigned>(std::stoul(hex.substr(i / 2, 1), nullptr, 16));
        const unsigned bits = (i % 2 ? digit : digit >> 2) & 3;
        const iio::ViewFile& f = view.files[static_cast<std::size_t>(order[i])];
        EXPECT_EQ(bits, ((f.mode & 0444) ? 1u : 0u) | ((f.mode & 0222) ? 2u : 0u)) << f.name;
        seen.insert(bits);
    }
    EXPECT_TRUE(seen.count(1) && seen.count(3)) << "read-only and read-write attributes both checked";
}

// The whole document for the fake device; TM_UPDATE_GOLDEN=1 rewrites the file from the output.
TEST_F(ServerTest, XmlMatchesTheGoldenDocument) {
    const std::string path = std::string(TM_SOURCE_DIR) + "/tests/server/golden/fake_context.xml";
    const std::string& xml = unit.context().xml();
    // With the variable set the file is written first and then read back, so the comparison below
    // passes trivially; the changed file itself has to be examined.
    if (std::getenv("TM_UPDATE_GOLDEN"))
        std::ofstream(path, std::ios::binary) << xml;
    std::ifstream in(path, std::ios::binary);
    ASSERT_TRUE(in) << path;
    std::string golden((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(xml, golden);
}

struct ReadCase {
    const char* name;
    const char* request;
    std::string value; // bytes of the value (with its NUL) or the negative status as text
};

void PrintTo(const ReadCase& c, std::ostream* os) {
    *os << c.name;
}

class ReadTest : public ServerTest, public testing::WithParamInterface<ReadCase> {};

TEST_P(ReadTest, AnswersValueOrError) {
    // Gives channel 0 a value of its own, which the voltage0 and AIN1 rows expect as 42; unset, it
    // would read 0.
    unit.state().values[0] = "42\n";
    EXPECT_EQ(client.read_value(GetParam().request), GetParam().value);
}

const ReadCase kReads[] = {
    {"device_attr", "READ iio:device0 Rate\r\n", nul_terminated("1000")},
    {"by_device_name", "READ fake_adc Rate\r\n", nul_terminated("1000")},
    {"bare_newline_line_end", "READ iio:device0 Rate\n", nul_terminated("1000")},
    {"value_without_newline", "READ iio:device0 Bare\r\n", nul_terminated("abc")},
    {"empty_value", "READ iio:device0 Empty\r\n", nul_terminated("")},
    {"channel_attr", "READ iio:device0 INPUT voltage0 Value\r\n", nul_terminated("42")},
    {"channel_by_name", "READ iio:device0 INPUT AIN1 Value\r\n", nul_terminated("42")},
    {"shared_by_type", "READ iio:device0 INPUT voltage1 scale\r\n", nul_terminated("0.5")},
    {"buffer_length", "READ iio:device0 BUFFER length\r\n", nul_terminated("256")},
    {"driver_error", "READ iio:device0 Broken\r\n", "-5"},
    {"write_only", "READ iio:device0 WriteOnly\r\n", "-13"},
    {"unknown_device", "READ iio:device9 Rate\r\n", "-19"},
    {"unknown_channel", "READ iio:device0 INPUT voltage7 Value\r\n", "-6"},
    {"wrong_direction", "READ iio:device0 OUTPUT voltage0 Value\r\n", "-6"},
    {"unknown_attr", "READ iio:device0 Nothing\r\n", "-2"},
    {"file_name_is_not_a_name", "READ iio:device0 INPUT voltage0 in_voltage0_AIN1_Value\r\n", "-2"},
    {"channel_attr_as_device_attr", "READ iio:device0 Value\r\n", "-2"},
};

INSTANTIATE_TEST_SUITE_P(Attributes, ReadTest, testing::ValuesIn(kReads),
                         [](const auto& info) { return std::string(info.param.name); });

struct WriteCase {
    const char* name;
    std::string request; // line and payload
    long long status;
    std::string handed; // what the handler saw (unchecked when status < 0 and empty)
};

void PrintTo(const WriteCase& c, std::ostream* os) {
    *os << c.name;
}

class WriteTest : public ServerTest, public testing::WithParamInterface<WriteCase> {};

TEST_P(WriteTest, HandsThePayloadLessItsNulAndCountsAllItTook) {
    // A successful status counts the NUL too, though the handler does not get it: "2000" is
    // answered with 5.
    EXPECT_EQ(client.status(GetParam().request), GetParam().status);
    if (!GetParam().handed.empty()) {
        EXPECT_EQ(last_written(), GetParam().handed);
    }
    // The connection is still in step.
    EXPECT_EQ(client.read_value("READ iio:device0 Bare\r\n"), nul_terminated("abc"));
}

// The payload "READ x y\n" looks like a request on purpose: if a refused WRITE left it unread, it
// would draw a reply of its own and the closing READ would get that instead. The row of 5000 bytes
// demands the same skipping, whereas absurd_count sends no payload at all and must be refused
// without waiting for one. In driver_error the text "abc" still reaches the handler, because
// rate_write records before it refuses.
const WriteCase kWrites[] = {
    {"device_attr", write_req("WRITE iio:device0 Rate", "2000"), 5, "2000"},
    {"trailing_newline_stays", write_req("WRITE iio:device0 Rate", "2000\n"), 6, "2000\n"},
    {"trailing_blank_stays", write_req("WRITE iio:device0 WriteOnly", "x "), 3, "x "},
    {"no_nul_sent", "WRITE iio:device0 WriteOnly 3\r\nabc", 3, "abc"},
    {"empty_payload", "WRITE iio:device0 WriteOnly 0\r\n", 0, ""},
    // An empty text with its NUL (a clear written as "") is taken: 1, which iio_attr counts as success.
    {"empty_text_with_its_nul", write_req("WRITE iio:device0 WriteOnly", ""), 1, ""},
    {"channel_attr", write_req("WRITE iio:device0 INPUT voltage1 Value", "sinc4"), 6, "sinc4"},
    {"binary_payload_with_newlines", write_req("WRITE iio:device0 WriteOnly", "a\nb\r"), 5, "a\nb\r"},
    {"driver_error", write_req("WRITE iio:device0 Rate", "abc"), -22, "abc"},
    {"read_only", write_req("WRITE iio:device0 Bare", "x"), -13, ""},
    {"unknown_device_consumes_payload", write_req("WRITE iio:device9 Rate", "READ x y\n", false), -19, ""},
    {"unknown_attr_consumes_payload", write_req("WRITE iio:device0 Nope", "READ x y\n", false), -2, ""},
    {"write_all_refused", "WRITE iio:device0  8\r\n" + std::string("\0\0\0\1a\0\0\0", 8), -22, ""},
    {"larger_than_a_page", "WRITE iio:device0 WriteOnly 5000\r\n" + std::string(5000, 'x'), -22, ""},
    {"absurd_count", "WRITE iio:device0 WriteOnly 99999999999\r\n", -22, ""},
};

INSTANTIATE_TEST_SUITE_P(Attributes, WriteTest, testing::ValuesIn(kWrites),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ServerTest, WritePayloadMaySpanSegments) {
    // Announces 6 bytes and brings two; "34" and "5" with its NUL complete them. The pauses make
    // it likely that each piece arrives by itself.
    client.send("WRITE iio:device0 Rate 6\r\n12");
    std::this_thread::sleep_for(20ms);
    client.send("34");
    std::this_thread::sleep_for(20ms);
    // The explicit length 2 keeps the NUL, which the one-argument constructor would drop.
    client.send(std::string("5\0", 2));
    EXPECT_EQ(std::stoll(client.line()), 6);
    EXPECT_EQ(client.read_value("READ iio:device0 Rate\r\n"), nul_terminated("12345"));

    // A payload arriving on its own, longer than the request line it follows.
    const std::string text(100, '7');
    client.send("WRITE iio:device0 INPUT voltage1 Value 101\r\n");
    std::this_thread::sleep_for(20ms);
    client.send(nul_terminated(text));
    EXPECT_EQ(std::stoll(client.line()), 101);
    EXPECT_EQ(last_written(), text);
}

// A request whose handling fails inside the daemon is answered with an error and the client is
// served on: the last guard of the session thread.
TEST_F(ServerTest, AHandlerThatThrowsIsAnsweredWithAnErrorAndTheClientServedOn) {
    unit.state().throws = true;
    long long status = 0;
    client.read_value("READ iio:device0 Throws\r\n", &status);
    EXPECT_EQ(status, -ENOMEM);
    EXPECT_EQ(client.read_value(write_req("WRITE iio:device0 Throws", "1")), "-5");
    EXPECT_EQ(client.read_value("READ iio:device0 Bare\r\n"), nul_terminated("abc"));
    EXPECT_EQ(client.read_value("READ iio:device0 Rate\r\n"), nul_terminated("1000"));
}

// Replies are checked in sequence on one connection, so a command that answered too much or too
// little would also upset the ones after it.
TEST_F(ServerTest, SimpleCommands) {
    EXPECT_EQ(client.status("TIMEOUT 2500\r\n"), 0);
    EXPECT_EQ(client.status("TIMEOUT 99999999999\r\n"), -22);
    EXPECT_EQ(client.status("ZPRINT\r\n"), -22);
    // The device exists but has no trigger, hence -2; an unknown device gives -19.
    EXPECT_EQ(client.status("GETTRIG iio:device0\r\n"), -2);
    EXPECT_EQ(client.status("GETTRIG iio:device5\r\n"), -19);
    EXPECT_EQ(client.status("SETTRIG iio:device0 trigger0\r\n"), -2);
    // Without a trigger name the command detaches, which succeeds even with none attached.
    EXPECT_EQ(client.status("SETTRIG iio:device0\r\n"), 0);
    EXPECT_EQ(client.status("SET iio:device0 BUFFERS_COUNT 4\r\n"), 0);
    EXPECT_EQ(client.status("SET iio:device0 BUFFERS_COUNT 0\r\n"), -22);
    // Nothing is open on this connection yet: CLOSE answers -6, the two transfer commands -9.
    EXPECT_EQ(client.status("CLOSE iio:device0\r\n"), -6);
    EXPECT_EQ(client.status("READBUF iio:device0 16\r\n"), -9);
    EXPECT_EQ(client.status("WRITEBUF iio:device0 16\r\n"), -9);
    EXPECT_EQ(client.status("FROB\r\n"), -22);

    client.send("VERSION\r\n");
    std::string version = client.line();
    ASSERT_TRUE(version.starts_with("0.24."));
    // Five characters of version, seven more and the newline, 13 in all.
    EXPECT_EQ(version.size(), std::string("0.24.").size() + 7 + 1);

    // HELP is free text without a status line; the next reply still lines up.
    client.send("HELP\r\n");
    EXPECT_FALSE(client.line().empty());
    // The blank line draws no reply, and EXIT makes the server close, which ends the loop below.
    client.send("\r\nEXIT\r\n");
    std::string rest;
    // An empty line of the help text would arrive as "\n"; just the end of the connection, or the
    // receive limit, yields "".
    for (std::string l = client.line(); !l.empty(); l = client.line())
        rest += l;
    EXPECT_NE(rest.find("OPEN"), std::string::npos);
    EXPECT_TRUE(client.closed_by_peer());
}

TEST_F(ServerTest, BlankLinesGetNoReply) {
    // Three blank lines, one with a bare newline and one made of spaces, then a request. A reply
    // to any of the three would be taken for the READ's status.
    client.send("\r\n\n  \r\nREAD iio:device0 Bare\r\n");
    // The empty request sends nothing, so this reads the reply to the READ sent above.
    EXPECT_EQ(client.read_value(""), nul_terminated("abc"));
}

TEST_F(ServerTest, OverlongLineGetsOneErrorAndTheConnectionGoesOn) {
    // Three times the line limit with no newline. The "AAAA" sent next still belongs to the same
    // line, so the whole gives one -22 and not one for each full buffer.
    client.send(std::string(3 * server::kMaxLineBytes, 'A'));
    client.send("AAAA\r\nREAD iio:device0 Bare\r\n");
    EXPECT_EQ(client.line(), "-22\n");
    EXPECT_EQ(client.read_value(""), nul_terminated("abc"));
}

// Resident memory of this process (the server runs inside it), in bytes.
long resident_bytes() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    // The first two numbers are total and resident size, both in pages, so the result is scaled by
    // the page size.
    statm >> pages >> resident;
    return resident * sysconf(_SC_PAGESIZE);
}

// The client sends 64 MiB more without a newline after the baseline is taken. A server that
// collected the line would grow by about that much; the test allows less than 16 MiB.
TEST_F(ServerTest, EndlessLineKeepsMemoryBounded) {
    const std::string chunk(1 << 20, 'g');
    client.send(chunk); // settles the first allocations
    long before = resident_bytes();
    for (int i = 0; i < 64; ++i)
        client.send(chunk);
    // The newline finally ends the line, which then gets its single error.
    client.send("\nREAD iio:device0 Bare\r\n");
    EXPECT_EQ(client.line(), "-22\n");
    EXPECT_EQ(client.read_value(""), nul_terminated("abc"));
    EXPECT_LT(resident_bytes() - before, 16l << 20);
}

TEST_F(ServerTest, GarbageLinesEachGetAnError) {
    // Four bad lines, from binary bytes to an OPEN whose count and mask are no numbers, followed
    // by a good READ that shows the replies are still in order.
    client.send(
        std::string("\x01\x02\xff\r\nREAD\r\nWRITE\r\nOPEN iio:device0 x y\r\nREAD iio:device0 Bare\r\n"));
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(client.line(), "-22\n") << i;
    EXPECT_EQ(client.read_value(""), nul_terminated("abc"));
}

TEST_F(ServerTest, AbruptDisconnectsLeaveOthersServed) {
    {
        Client half(unit.port());
        // Five of the announced hundred bytes are sent before the destructor closes the
        // connection.
        half.send("WRITE iio:device0 Rate 100\r\n12345"); // payload never completed
    }
    {
        Client mid(unit.port());
        mid.send("PRINT\r\n"); // leaves without reading the reply
    }
    // The rate still has its initial value and last_written is empty, so the incomplete payload
    // did not reach a handler.
    EXPECT_EQ(client.read_value("READ iio:device0 Rate\r\n"), nul_terminated("1000"));
    EXPECT_EQ(last_written(), "");
}

TEST_F(ServerTest, SlowAttributeDoesNotStallOtherClients) {
    Client slow(unit.port());
    slow.send(write_req("WRITE iio:device0 Slow", "1"));
    ASSERT_TRUE(eventually([&] { return unit.state().slow_waiting == 1; }));
    EXPECT_EQ(client.read_value("READ iio:device0 Bare\r\n"), nul_terminated("abc"));
    EXPECT_EQ(client.status(write_req("WRITE iio:device0 INPUT voltage0 Value", "7")), 2);
    unit.open_gate();
    EXPECT_EQ(std::stoll(slow.line()), 2);
}

TEST_F(ServerTest, RegisterAccessSelectsThenReads) {
    // Register and value together write the register and select it: 11 characters and the NUL make
    // 12.
    EXPECT_EQ(client.status(write_req("WRITE iio:device0 DEBUG direct_reg_access", "0x20 0x1234")), 12);
    EXPECT_EQ(unit.state().registers[0x20], 0x1234u);
    EXPECT_EQ(client.read_value("READ iio:device0 DEBUG direct_reg_access\r\n"), nul_terminated("0x1234"));
    // The selection belongs to the device: another client's read sees it.
    unit.state().registers[16] = 0xabcd;
    // A lone number just selects. It is decimal here, so 16 is register 0x10, and the value comes
    // back in upper-case hexadecimal.
    EXPECT_EQ(client.status(write_req("WRITE iio:device0 DEBUG direct_reg_access", "16")), 3);
    Client other(unit.port());
    EXPECT_EQ(other.read_value("READ iio:device0 DEBUG direct_reg_access\r\n"), nul_terminated("0xABCD"));
    EXPECT_EQ(client.status(write_req("WRITE iio:device0 DEBUG direct_reg_access", "reg")), -22);
    // The text is well formed, but 0x200 lies beyond the 0xFF that reg_access accepts, and its
    // -EINVAL is passed on.
    EXPECT_EQ(client.status(write_req("WRITE iio:device0 DEBUG direct_reg_access", "0x200 1\n")), -22);
}

TEST_F(ServerTest, BufferAttributesMapOntoTheBuffer) {
    EXPECT_EQ(client.status(write_req("WRITE iio:device0 BUFFER length", "128")), 4);
    EXPECT_EQ(unit.device()->buffer->length, 128u);
    EXPECT_EQ(client.status(write_req("WRITE iio:device0 BUFFER watermark", "64")), 3);
    EXPECT_EQ(client.read_value("READ iio:device0 BUFFER watermark\r\n"), nul_terminated("64"));
    // 999 is more than the length of 128 set above.
    EXPECT_EQ(client.status(write_req("WRITE iio:device0 BUFFER watermark", "999")), -22);
    EXPECT_EQ(client.status(write_req("WRITE iio:device0 BUFFER length", "xy")), -22);
    // This attribute can be read but not written, hence -13 instead of -22.
    EXPECT_EQ(client.status(write_req("WRITE iio:device0 BUFFER data_available", "1")), -13);
    EXPECT_EQ(client.read_value("READ iio:device0 BUFFER enable\r\n"), nul_terminated("0"));
}

TEST_F(ServerTest, ReadAllGivesBigEndianRecordsInXmlOrder) {
    // Naming no attribute asks for all of the class, here the one debug attribute.
    client.send("READ iio:device0 DEBUG\r\n");
    long long len = std::stoll(client.line());
    // The announced length is 8, four bytes of record length and four of text; the extra byte is
    // the final newline.
    std::string block = client.exact(static_cast<std::size_t>(len) + 1);
    ASSERT_EQ(block.back(), '\n');
    // One record: length 4 ("0x0" and its NUL), then the bytes, already a multiple of four.
    EXPECT_EQ(block.substr(0, block.size() - 1), std::string("\0\0\0\x04"
                                                             "0x0\0",
                                                             8));

    client.send("READ iio:device0 INPUT voltage7\r\n");
    // An unknown channel is answered by the status alone, with no block behind it.
    EXPECT_EQ(client.line(), "-6\n");
}

// The read-all reply of each class against single reads of its files, in the order the context
// lists them: the same values, an error record where a single read fails (Broken, the write-only
// ones), a channel addressed by name as by id.
TEST_F(ServerTest, ReadAllOfEachClassMatchesItsSingleReadsInClientOrder) {
    {
        // Values of different lengths per channel, so that a record of another channel shows.
        std::lock_guard<std::mutex> g(unit.state().m);
        unit.state().values = {{0, "7\n"}, {1, "-12345\n"}, {2, "99\n"}};
    }
    const iio::DeviceView& view = unit.context().device(0).view();
    auto channel_files = [&](const char* id_or_name) -> const std::vector<int>& {
        const int c = iio::view_find_channel(unit.device(), false, id_or_name);
        EXPECT_GE(c, 0) << id_or_name;
        return view.channels[static_cast<std::size_t>(std::max(c, 0))].attrs;
    };
    const struct {
        std::string address; // between the device and the attribute name
        const std::vector<int>& files;
    } cases[] = {
        {"", view.device_attrs},
        {"INPUT voltage1", channel_files("voltage1")},
        {"INPUT AIN1", channel_files("AIN1")},
        {"INPUT temp0", channel_files("temp0")},
        {"BUFFER", view.buffer_attrs},
        {"DEBUG", view.debug_attrs},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        const std::string head = "READ iio:device0" + (c.address.empty() ? "" : " " + c.address);
        std::string expected;
        int errors = 0;
        for (int k : c.files) {
            long long status = 0;
            std::string value =
                client.read_value(head + " " + std::string(view.files[k].name) + "\r\n", &status);
            if (status < 0) {
                ++errors;
                value.clear();
            }
            const auto word = static_cast<std::uint32_t>(status);
            for (int shift = 24; shift >= 0; shift -= 8)
                expected += static_cast<char>(word >> shift & 0xFF);
            expected += value;
            expected.append((4 - value.size() % 4) % 4, '\0');
        }
        EXPECT_FALSE(c.files.empty());
        if (c.address.empty()) {
            EXPECT_EQ(errors, 4); // Broken, WriteOnly, Slow, Busy
        }
        client.send(head + "\r\n");
        const long long len = std::stoll(client.line());
        ASSERT_EQ(len, static_cast<long long>(expected.size()));
        EXPECT_EQ(client.exact(static_cast<std::size_t>(len) + 1), expected + "\n");
    }
}

class StreamTest : public ServerTest {
protected:
    Client stream{unit.port()};

    // READBUF reply: chunks until `total` bytes, or a 0 / negative header. Returns the data;
    // *mask_seen counts mask lines.
    std::string read_chunks(std::size_t total, long long* end_status, int* chunks = nullptr,
                            std::vector<std::size_t>* sizes = nullptr) {
        std::string data;
        *end_status = 1;
        bool first = true;
        while (data.size() < total) {
            long long n = std::stoll(stream.line());
            if (n <= 0) {
                *end_status = n;
                break;
            }
            // The mask line follows the first chunk header of each READBUF and no later one. The
            // expected text is fixed, so this helper fits just streams opened with mask 00000005.
            if (first) {
                EXPECT_EQ(stream.line(), "00000005\n");
            }
            first = false;
            data += stream.exact(static_cast<std::size_t>(n));
            if (chunks)
                ++*chunks;
            if (sizes)
                sizes->push_back(static_cast<std::size_t>(n));
        }
        return data;
    }

    void produce(const std::vector<std::uint32_t>& values) {
        ASSERT_TRUE(eventually([&] { return unit.dma().queued() > 0; }));
        ASSERT_TRUE(unit.dma().complete(fake::le32(values)));
    }
    // Every block produced has been handed out to the clients' queues: the hardware has them all
    // back.
    void delivered() {
        ASSERT_TRUE(eventually([&] { return unit.dma().queued() == FakeUnit::kBlocks; }));
    }
};

std::string le_bytes(const std::vector<std::uint32_t>& values) {
    const std::vector<std::uint8_t> bytes = fake::le32(values);
    return std::string(bytes.begin(), bytes.end());
}

// One READBUF of `bytes` on `c`, its chunks joined; each chunk's header carries `mask` first.
std::string read_samples(Client& c, std::size_t bytes, const std::string& mask) {
    c.send("READBUF iio:device0 " + std::to_string(bytes) + "\r\n");
    std::string data;
    bool first = true;
    while (data.size() < bytes) {
        long long n = std::stoll(c.line());
        if (n <= 0)
            return "status " + std::to_string(n);
        if (first) {
            EXPECT_EQ(c.line(), mask + "\n");
        }
        first = false;
        data += c.exact(static_cast<std::size_t>(n));
    }
    return data;
}

TEST_F(StreamTest, FilledBlocksGoOutInOneChunkAndASplitSampleWaitsForItsRest) {
    ASSERT_EQ(stream.status("OPEN iio:device0 6 00000005\r\n"), 0); // 8-byte samples
    produce({1, 2, 3, 4, 5});
    produce({6, 7, 8, 9, 10});
    produce({11, 12, 13});
    delivered();
    long long end = 0;
    std::vector<std::size_t> sizes;
    stream.send("READBUF iio:device0 48\r\n");
    EXPECT_EQ(read_chunks(48, &end, nullptr, &sizes), le_bytes({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
    EXPECT_EQ(sizes, std::vector<std::size_t>{48});

    // 13 is the start of a sample whose rest comes in a later block.
    sizes.clear();
    stream.send("READBUF iio:device0 16\r\n");
    std::thread producer([&] {
        std::this_thread::sleep_for(50ms);
        produce({14, 15, 16});
    });
    EXPECT_EQ(read_chunks(16, &end, nullptr, &sizes), le_bytes({13, 14, 15, 16}));
    producer.join();
    EXPECT_EQ(sizes, std::vector<std::size_t>{16});
}

TEST_F(StreamTest, OpenRejectsBadMasksAndCounts) {
    // The mask must have exactly eight hexadecimal digits, even if a shorter text would give a
    // valid number.
    EXPECT_EQ(stream.status("OPEN iio:device0 4 0000005\r\n"), -22);   // one digit short
    EXPECT_EQ(stream.status("OPEN iio:device0 4 000000005\r\n"), -22); // one too many
    EXPECT_EQ(stream.status("OPEN iio:device0 4 00000000\r\n"), -22);  // empty
    // Bits follow the client order voltage0, voltage1, count2, temp0, so bit 3 is temp0.
    EXPECT_EQ(stream.status("OPEN iio:device0 4 00000008\r\n"), -22);  // temp0 is no scan element
    EXPECT_EQ(stream.status("OPEN iio:device0 4 00000010\r\n"), -22);  // beyond the channels
    EXPECT_EQ(stream.status("OPEN iio:device0 4 0000000g\r\n"), -22);
    EXPECT_EQ(stream.status("OPEN iio:device0 0 00000001\r\n"), -22);
    // A repeating buffer is refused for this capture device.
    EXPECT_EQ(stream.status("OPEN iio:device0 4 00000001 CYCLIC\r\n"), -22);
    EXPECT_EQ(stream.status("OPEN iio:device9 4 00000001\r\n"), -19);
    // None of the refused requests may leave the buffer running.
    EXPECT_FALSE(unit.device()->buffer->enabled);
}

TEST_F(StreamTest, ChunksAreWholeSamplesOfTheMaskedChannels) {
    // voltage0 (bit 0) and count2 (bit 2): 8-byte samples.
    ASSERT_EQ(stream.status("OPEN iio:device0 6 00000005\r\n"), 0);
    EXPECT_TRUE(unit.device()->buffer->enabled);
    // The count given to OPEN becomes the buffer length in samples, not bytes.
    EXPECT_EQ(unit.device()->buffer->length, 6u);
    EXPECT_EQ(unit.device()->buffer->scan_mask, 0x5u);

    // Blocks of 20 bytes: samples split across block boundaries.
    std::thread producer([&] {
        // Twenty bytes hold two and a half samples, so the value 5 has to be joined with the 6 of
        // the next block.
        produce({1, 2, 3, 4, 5});
        produce({6, 7, 8, 9, 10});
        produce({11, 12});
    });
    // The producer runs alongside, so the data may come in one chunk or in several; that is why
    // the number of chunks is not fixed.
    stream.send("READBUF iio:device0 44\r\n"); // 5.5 samples: 5 are sent
    long long end = 0;
    int chunks = 0;
    std::string data = read_chunks(40, &end, &chunks);
    producer.join();
    // The rounded-down 40 bytes end the reply without a closing 0. Such a header would be read by
    // the next read_chunks and fail it.
    EXPECT_EQ(end, 1);
    EXPECT_EQ(
        data,
        std::string(reinterpret_cast<const char*>(fake::le32({1, 2, 3, 4, 5, 6, 7, 8, 9, 10}).data()), 40));
    // Blocks filled by then are gathered into one chunk; later ones come in chunks of their own.
    EXPECT_GE(chunks, 1);

    // The stream continues where the last READBUF stopped.
    stream.send("READBUF iio:device0 8\r\n");
    // These 8 bytes came with the third block and were kept between the two requests.
    data = read_chunks(8, &end);
    EXPECT_EQ(data, std::string(reinterpret_cast<const char*>(fake::le32({11, 12}).data()), 8));
    // Rounds down to no samples at all, which is a reply of 0 and not an error.
    EXPECT_EQ(stream.status("READBUF iio:device0 4\r\n"), 0); // less than one sample
    EXPECT_EQ(stream.status("READBUF iio:device0 99999999999999\r\n"), -22);

    EXPECT_EQ(stream.status("CLOSE iio:device0\r\n"), 0);
    EXPECT_FALSE(unit.device()->buffer->enabled);
}

TEST_F(StreamTest, NothingWithinTheTimeoutIsAnErrorSomeDataIsAShortRead) {
    ASSERT_EQ(stream.status("TIMEOUT 200\r\n"), 0);
    ASSERT_EQ(stream.status("OPEN iio:device0 4 00000005\r\n"), 0);
    // No block has been completed, so the wait of 200 ms ends with -110.
    EXPECT_EQ(stream.status("READBUF iio:device0 32\r\n"), -110);

    // Some data ends the read short: by the time-out, and, with no time-out at all, once the read
    // has run a while with data, so slow streams still reach the client as they come.
    for (const char* timeout : {"TIMEOUT 200\r\n", "TIMEOUT 0\r\n"}) {
        ASSERT_EQ(stream.status(timeout), 0);
        // Provides 16 of the 32 bytes requested. The reply is then one chunk of two samples and a
        // closing 0, which read_chunks stores in end.
        produce({1, 2, 3, 4});
        stream.send("READBUF iio:device0 32\r\n");
        long long end = 0;
        std::string data = read_chunks(32, &end);
        EXPECT_EQ(data.size(), 16u) << timeout;
        EXPECT_EQ(end, 0) << timeout;
    }
}

TEST_F(StreamTest, ClientsShareTheStreamAndTheLastToLeaveStopsIt) {
    ASSERT_EQ(stream.status("OPEN iio:device0 4 00000005\r\n"), 0);
    Client second(unit.port());
    EXPECT_EQ(second.status("READBUF iio:device0 4\r\n"), -9) << "no stream of its own yet";
    EXPECT_EQ(second.status("OPEN iio:device0 4 00000005\r\n"), 0);
    EXPECT_EQ(second.status("OPEN iio:device0 4 00000005\r\n"), -16) << "one stream a connection";
    // The running stream's settings stay its own while anyone streams.
    EXPECT_EQ(client.status(write_req("WRITE iio:device0 BUFFER enable", "0")), -16);
    EXPECT_EQ(client.status(write_req("WRITE iio:device0 BUFFER length", "8")), -16);

    produce({1, 2, 3, 4});
    EXPECT_EQ(read_samples(stream, 16, "00000005"), le_bytes({1, 2, 3, 4}));
    EXPECT_EQ(read_samples(second, 16, "00000005"), le_bytes({1, 2, 3, 4}));

    stream.close();
    produce({5, 6});
    EXPECT_EQ(read_samples(second, 8, "00000005"), le_bytes({5, 6})) << "the stream goes on for the other";
    EXPECT_TRUE(unit.device()->buffer->enabled);
    EXPECT_EQ(second.status("CLOSE iio:device0\r\n"), 0);
    EXPECT_FALSE(unit.device()->buffer->enabled) << "the last to leave stops it";
}

// Each client gets its own channels, in its own layout, out of one stream of their union; a
// newcomer needing a channel the stream lacks restarts it with the union, and the others see one
// gap there (the scans of the old stream they had not taken stay theirs); a newcomer within the
// union changes nothing.
TEST_F(StreamTest, EachClientGetsItsChannelsAndAWiderNewcomerRestartsTheUnion) {
    Client ain1(unit.port());
    ASSERT_EQ(ain1.status("OPEN iio:device0 4 00000001\r\n"), 0); // voltage0 alone
    EXPECT_EQ(unit.device()->buffer->scan_mask, 0x1u);
    produce({10, 11, 12});
    delivered();

    ASSERT_EQ(stream.status("OPEN iio:device0 4 00000005\r\n"), 0); // voltage0 and count2
    EXPECT_EQ(unit.device()->buffer->scan_mask, 0x5u) << "restarted with the union";
    Client min1(unit.port());
    ASSERT_EQ(min1.status("OPEN iio:device0 4 00000004\r\n"), 0); // count2 alone: within the union
    EXPECT_EQ(unit.device()->buffer->scan_mask, 0x5u);

    produce({1, 100, 2, 200, 3, 300});
    EXPECT_EQ(read_samples(ain1, 24, "00000001"), le_bytes({10, 11, 12, 1, 2, 3}));
    EXPECT_EQ(read_samples(stream, 24, "00000005"), le_bytes({1, 100, 2, 200, 3, 300}));
    EXPECT_EQ(read_samples(min1, 12, "00000004"), le_bytes({100, 200, 300}));
}

// A client's queue fills whether or not a READBUF of its is waiting, so nothing is lost between
// its requests; one that falls behind its bound has its stream cut off, and no other waits for it.
TEST(SharedStream, AClientBehindItsBoundIsCutOffAndTheOthersGoOn) {
    std::mutex m;
    std::vector<std::string> warnings;
    server::SharedStreamOptions options;
    // Ten scans: room for a reader's last READBUF, which its session consumes only once it is
    // sent, beside the next block.
    options.queue_scans = 10;
    options.warn = [&](const std::string& line) {
        std::lock_guard<std::mutex> g(m);
        warnings.push_back(line);
    };
    FakeUnit unit(FakeUnit::test_options(), options);
    Client reader(unit.port());
    Client sleeper(unit.port());
    ASSERT_EQ(reader.status("OPEN iio:device0 4 00000001\r\n"), 0);
    ASSERT_EQ(sleeper.status("OPEN iio:device0 4 00000001\r\n"), 0);
    std::uint32_t next = 0;
    auto produce = [&](int values) {
        std::vector<std::uint32_t> v;
        for (int i = 0; i < values; ++i)
            v.push_back(next++);
        ASSERT_TRUE(eventually([&] { return unit.dma().queued() > 0; }));
        ASSERT_TRUE(unit.dma().complete(fake::le32(v)));
    };
    produce(4);
    EXPECT_EQ(read_samples(reader, 16, "00000001"), le_bytes({0, 1, 2, 3}));
    produce(4);
    EXPECT_EQ(read_samples(reader, 16, "00000001"), le_bytes({4, 5, 6, 7}));
    produce(4); // the sleeper's queue would hold 12 of 10: cut off
    EXPECT_EQ(read_samples(reader, 16, "00000001"), le_bytes({8, 9, 10, 11}));
    EXPECT_EQ(sleeper.status("READBUF iio:device0 16\r\n"), -32)
        << "what it missed is not passed off as a stream";
    EXPECT_EQ(sleeper.status("READBUF iio:device0 16\r\n"), -32);
    produce(4);
    EXPECT_EQ(read_samples(reader, 16, "00000001"), le_bytes({12, 13, 14, 15}));
    {
        std::lock_guard<std::mutex> g(m);
        ASSERT_EQ(warnings.size(), 1u);
        EXPECT_NE(warnings[0].find("127.0.0.1:"), std::string::npos) << warnings[0];
        EXPECT_NE(warnings[0].find("fell more than 10 scans behind"), std::string::npos) << warnings[0];
    }
    // Closed and opened again, it streams again.
    EXPECT_EQ(sleeper.status("CLOSE iio:device0\r\n"), 0);
    ASSERT_EQ(sleeper.status("OPEN iio:device0 4 00000001\r\n"), 0);
    produce(2);
    EXPECT_EQ(read_samples(sleeper, 8, "00000001"), le_bytes({16, 17}));
}

TEST_F(StreamTest, ClientLeavingDuringAReadbufReleasesTheBuffer) {
    ASSERT_EQ(stream.status("OPEN iio:device0 4 00000001\r\n"), 0);
    stream.send("READBUF iio:device0 16\r\n");
    // Gives the server time to start waiting for data, which no one produces, so that the client's
    // departure has to interrupt a READBUF in progress.
    std::this_thread::sleep_for(50ms);
    stream.close();
    ASSERT_TRUE(buffer_enabled_becomes(false));
}

// A client that has closed its stream, or has gone, never refuses the next one: when its
// connection is still at work (a slow request) or its stream is still being stopped, a new OPEN
// waits for the release instead of getting -EBUSY.
TEST_F(StreamTest, AnOwnerThatClosedOrLeftNeverRefusesTheNextOpen) {
    enum class Leaves { ByClose, DuringASlowRequest, WhileTheStreamStops };
    const struct {
        const char* name;
        Leaves leaves;
    } cases[] = {
        {"CLOSE answered", Leaves::ByClose},
        {"gone during a slow request", Leaves::DuringASlowRequest},
        {"gone, the stream still stopping", Leaves::WhileTheStreamStops},
    };
    for (const auto& c : cases) {
        for (const bool reset : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (reset ? ", RST" : ", FIN"));
            Client owner(unit.port());
            ASSERT_EQ(owner.status("OPEN iio:device0 4 00000001\r\n"), 0);
            // Whatever fails, a held stop is let go and the thread joined.
            std::thread release;
            struct LetGo {
                FakeUnit& unit;
                std::thread& release;
                ~LetGo() {
                    unit.dma().hold_stops(false);
                    if (release.joinable())
                        release.join();
                }
            } let_go{unit, release};
            if (c.leaves == Leaves::ByClose) {
                ASSERT_EQ(owner.status("CLOSE iio:device0\r\n"), 0);
            } else if (c.leaves == Leaves::DuringASlowRequest) {
                owner.send(write_req("WRITE iio:device0 Slow", "1"));
                ASSERT_TRUE(eventually([&] { return unit.state().slow_waiting > 0; }));
                release = std::thread([&] {
                    std::this_thread::sleep_for(100ms);
                    unit.open_gate();
                });
            } else {
                unit.dma().hold_stops(true);
            }
            reset ? owner.reset() : owner.close();
            if (c.leaves == Leaves::WhileTheStreamStops) {
                // The server has seen the client go and is stopping the stream.
                ASSERT_TRUE(eventually([&] { return unit.dma().stops_held() == 1; }));
                release = std::thread([&] {
                    std::this_thread::sleep_for(100ms);
                    unit.dma().hold_stops(false);
                });
            }
            Client next(unit.port());
            EXPECT_EQ(next.status("OPEN iio:device0 4 00000001\r\n"), 0);
            if (release.joinable())
                release.join();
            EXPECT_EQ(next.status("CLOSE iio:device0\r\n"), 0);
            // The slow request has left the gate before it closes again: one still waiting at it
            // would keep the gone owner's stream, which the next case expects to stop.
            ASSERT_TRUE(eventually([&] { return unit.state().slow_waiting == 0; }));
            std::lock_guard<std::mutex> g(unit.state().m);
            unit.state().gate_open = false;
        }
    }
}

TEST_F(StreamTest, StopReleasesStreamsAndEndsConnections) {
    ASSERT_EQ(stream.status("OPEN iio:device0 4 00000001\r\n"), 0);
    stream.send("READBUF iio:device0 16\r\n");
    // Lets the READBUF begin its wait for data, so that stop() has to end a connection that is at
    // work.
    std::this_thread::sleep_for(20ms);
    unit.server().stop();
    // Checked without polling: the buffer must be released by the time stop() returns.
    EXPECT_FALSE(unit.device()->buffer->enabled);
    // The idle connection is closed along with the streaming one.
    EXPECT_TRUE(client.closed_by_peer());
}

} // namespace
