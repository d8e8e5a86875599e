// The iiod command line: tokens of one request line turned into a command, and the reply forms
// (status lines, attribute values) the libiio network clients expect.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace server {

// Longest request line kept; a longer one is answered with -EINVAL and skipped to its end.
inline constexpr std::size_t kMaxLineBytes = 4096;
// Largest WRITE payload that is read (and then discarded if the attribute cannot take it).
// A larger count cannot come from a real client: it is refused without reading anything.
inline constexpr std::uint64_t kMaxWritePayload = 1u << 20;

// Largest READBUF a client may ask for in one request; larger counts are refused.
inline constexpr std::uint64_t kMaxReadbufBytes = 1ull << 32;

enum class Op {
    Empty,   // a blank line: no reply
    Invalid, // unparsable: answered with -EINVAL
    Print,
    ZPrint,
    Version,
    Timeout,
    Exit,
    Help,
    Read,
    Write,
    GetTrig,
    SetTrig,
    SetBuffersCount,
    Open,
    ReadBuf,
    WriteBuf,
    Close,
};

// Which attribute set a READ or WRITE addresses.
enum class AttrClass { Device, Channel, Buffer, Debug };

struct Command {
    Op op = Op::Invalid;
    std::string_view device;
    AttrClass attr_class = AttrClass::Device;
    bool output = false;      // channel direction (OUTPUT rather than INPUT)
    std::string_view channel; // channel id for AttrClass::Channel
    std::string_view attr;    // empty: every attribute of the class (read-all / write-all)
    std::uint64_t number =
        0;                 // TIMEOUT ms, WRITE length, OPEN samples, READBUF / WRITEBUF bytes, BUFFERS_COUNT
    std::string_view mask; // OPEN channel mask, hex digits
    bool cyclic = false;   // OPEN ... CYCLIC
    std::string_view trigger; // SETTRIG target; empty detaches
};

// Parses one request line (without its line end; a trailing '\r' is ignored). Views point into
// `line`. Keywords are accepted in upper or lower case; tokens are separated by blanks or tabs.
Command parse_command(std::string_view line);

// "<value>\n": a status or length line.
std::string status_line(long long value);

// Largest attribute text a WRITE hands over (a sysfs page less its terminating NUL), plus the NUL.
inline constexpr std::size_t kMaxAttrPayload = 4096;

// The bytes of an attribute value on the wire: one trailing newline becomes the terminating NUL,
// otherwise a NUL is added, so the value is always NUL-terminated.
std::string value_bytes(std::string_view text);

// The READ reply for a successful attribute read of `text` (as the driver printed it):
// "<L>\n" + the L value bytes + "\n".
std::string read_reply(std::string_view text);

// The text handed to a writer: the payload less its one trailing NUL.
std::string_view write_text(std::string_view payload);

} // namespace server
