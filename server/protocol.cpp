// The iiod request-line parser and the reply encodings.
#include "server/protocol.h"

#include <array>
#include <cctype>
#include <charconv>
#include <cstdio>

#include "kernel/errno.h"

namespace server {

namespace {

// The longest form accepted below, a WRITE to a channel attribute, takes six tokens (WRITE,
// device, INPUT, id, name, count), so eight leaves room; a ninth makes the whole line invalid.
constexpr std::size_t kMaxTokens = 8;

// The items are views into the line given to split(), so they hold only as long as that text does.
// Only the first `count` are filled.
struct Tokens {
    std::array<std::string_view, kMaxTokens> items;
    std::size_t count = 0;
    bool overflow = false;
};

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

Tokens split(std::string_view line) {
    Tokens t;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && is_blank(line[i]))
            ++i;
        // Trailing blanks end here; going on would add an empty token and upset the exact counts
        // parse_command() checks.
        if (i == line.size())
            break;
        std::size_t start = i;
        while (i < line.size() && !is_blank(line[i]))
            ++i;
        // Tested only once another token has been found, so eight tokens followed by blanks still
        // pass.
        if (t.count == kMaxTokens) {
            t.overflow = true;
            break;
        }
        t.items[t.count++] = line.substr(start, i - start);
    }
    return t;
}

// A keyword as the clients send it (upper case) or in all lower case.
bool keyword_is(std::string_view token, std::string_view upper) {
    if (token.size() != upper.size())
        return false;
    if (token == upper)
        return true;
    // Only `upper` is folded, so the token must be lower case throughout: "print" matches PRINT,
    // "Print" does not.
    for (std::size_t i = 0; i < token.size(); ++i)
        if (token[i] != static_cast<char>(std::tolower(static_cast<unsigned char>(upper[i]))))
            return false;
    return true;
}

// Decimal digits only: no sign, no base prefix, no trailing text.
bool parse_decimal(std::string_view token, std::uint64_t* value) {
    if (token.empty())
        return false;
    // A number too large for 64 bits fails through `ec`, and "12x" fails because `end` stops at
    // the x. In the second case *value is already 12, so callers must drop it on false.
    auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), *value, 10);
    return ec == std::errc() && end == token.data() + token.size();
}

bool is_class_keyword(std::string_view token) {
    return keyword_is(token, "DEBUG") || keyword_is(token, "BUFFER") || keyword_is(token, "INPUT") ||
           keyword_is(token, "OUTPUT");
}

// Fills the attribute address of a READ / WRITE from the tokens after the device: the class
// keyword (with its channel id) if any, then the attribute name if any.
bool parse_address(const std::string_view* tok, std::size_t n, Command* cmd) {
    // `used` counts the tokens taken by the class part. For "INPUT voltage0 raw" it becomes 2 and
    // the one token left is the attribute; with no class keyword it stays 0 and the class remains
    // Device.
    std::size_t used = 0;
    if (n > 0 && is_class_keyword(tok[0])) {
        if (keyword_is(tok[0], "DEBUG") || keyword_is(tok[0], "BUFFER")) {
            cmd->attr_class = keyword_is(tok[0], "DEBUG") ? AttrClass::Debug : AttrClass::Buffer;
            used = 1;
        } else {
            if (n < 2)
                return false;
            cmd->attr_class = AttrClass::Channel;
            cmd->output = keyword_is(tok[0], "OUTPUT");
            cmd->channel = tok[1];
            used = 2;
        }
    }
    // `used` never exceeds n, so the unsigned subtraction cannot wrap.
    if (n - used > 1)
        return false;
    if (n - used == 1)
        cmd->attr = tok[used];
    return true;
}

// A fresh Command has op Invalid, so fields filled before a check failed are not passed on.
Command invalid() {
    return Command{};
}

} // namespace

Command parse_command(std::string_view line) {
    // Done before splitting, so a line holding only "\r" counts as empty rather than as an unknown
    // keyword.
    if (!line.empty() && line.back() == '\r')
        line.remove_suffix(1);
    Tokens t = split(line);
    Command cmd;
    if (t.count == 0 && !t.overflow) {
        cmd.op = Op::Empty;
        return cmd;
    }
    if (t.overflow)
        return invalid();

    const std::string_view* tok = t.items.data();
    const std::size_t n = t.count;
    std::string_view kw = tok[0];

    auto bare = [&](Op op) {
        if (n != 1)
            return invalid();
        Command c;
        c.op = op;
        return c;
    };
    if (keyword_is(kw, "PRINT"))
        return bare(Op::Print);
    if (keyword_is(kw, "ZPRINT"))
        return bare(Op::ZPrint);
    if (keyword_is(kw, "VERSION"))
        return bare(Op::Version);
    if (keyword_is(kw, "HELP"))
        return bare(Op::Help);
    if (keyword_is(kw, "EXIT") || keyword_is(kw, "QUIT"))
        return bare(Op::Exit);

    // Handled ahead of the device commands because its second token is a number, not a device.
    if (keyword_is(kw, "TIMEOUT")) {
        if (n != 2 || !parse_decimal(tok[1], &cmd.number))
            return invalid();
        cmd.op = Op::Timeout;
        return cmd;
    }

    // Every other command names a device.
    if (n < 2)
        return invalid();
    cmd.device = tok[1];

    // With no tokens after the device, the address stays at class Device with an empty name.
    if (keyword_is(kw, "READ")) {
        if (!parse_address(tok + 2, n - 2, &cmd))
            return invalid();
        cmd.op = Op::Read;
        return cmd;
    }
    // The n < 3 test must come first: it keeps n - 3 from wrapping. "WRITE dev INPUT voltage0 raw
    // 5" has n = 6, so three tokens go to parse_address() and the 5 becomes the length.
    if (keyword_is(kw, "WRITE")) {
        // The byte count is the last token.
        if (n < 3 || !parse_decimal(tok[n - 1], &cmd.number) || !parse_address(tok + 2, n - 3, &cmd))
            return invalid();
        cmd.op = Op::Write;
        return cmd;
    }
    if (keyword_is(kw, "GETTRIG") || keyword_is(kw, "CLOSE")) {
        if (n != 2)
            return invalid();
        cmd.op = keyword_is(kw, "CLOSE") ? Op::Close : Op::GetTrig;
        return cmd;
    }
    if (keyword_is(kw, "SETTRIG")) {
        if (n > 3)
            return invalid();
        // Without a third token the trigger stays empty, which means detach.
        if (n == 3)
            cmd.trigger = tok[2];
        cmd.op = Op::SetTrig;
        return cmd;
    }
    if (keyword_is(kw, "SET")) {
        if (n != 4 || !keyword_is(tok[2], "BUFFERS_COUNT") || !parse_decimal(tok[3], &cmd.number))
            return invalid();
        cmd.op = Op::SetBuffersCount;
        return cmd;
    }
    if (keyword_is(kw, "OPEN")) {
        if (n < 4 || n > 5 || !parse_decimal(tok[2], &cmd.number))
            return invalid();
        if (n == 5) {
            if (!keyword_is(tok[4], "CYCLIC"))
                return invalid();
            cmd.cyclic = true;
        }
        // The mask is passed on as text; its digits are not checked here.
        cmd.mask = tok[3];
        cmd.op = Op::Open;
        return cmd;
    }
    if (keyword_is(kw, "READBUF") || keyword_is(kw, "WRITEBUF")) {
        if (n != 3 || !parse_decimal(tok[2], &cmd.number))
            return invalid();
        cmd.op = keyword_is(kw, "READBUF") ? Op::ReadBuf : Op::WriteBuf;
        return cmd;
    }
    return invalid();
}

std::string status_line(long long value) {
    std::string s = std::to_string(value);
    s += '\n';
    return s;
}

// "12\n" and "12" both give three bytes, '1', '2' and NUL; empty text gives a lone NUL.
std::string value_bytes(std::string_view text) {
    if (!text.empty() && text.back() == '\n')
        text.remove_suffix(1);
    std::string value;
    value.reserve(text.size() + 1);
    value += text;
    value += '\0';
    return value;
}

// The length counts the NUL but not the closing newline: "12\n" is sent as "3\n", the three value
// bytes, then "\n".
std::string read_reply(std::string_view text) {
    const std::string value = value_bytes(text);
    std::string reply = std::to_string(value.size());
    reply.reserve(reply.size() + value.size() + 2);
    reply += '\n';
    reply += value;
    reply += '\n';
    return reply;
}

// Returns a view into `payload`, which must outlive it. A newline before the NUL is kept.
std::string_view write_text(std::string_view payload) {
    if (!payload.empty() && payload.back() == '\0')
        payload.remove_suffix(1);
    return payload;
}

} // namespace server
