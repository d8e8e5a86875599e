// Fuzzes the server's handling of client bytes: the request-line parser on its own, the register
// access text, and a whole session over a socket pair (line reader, payload reads, replies).
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <thread>

#include "iio/attr.h"
#include "server/context.h"
#include "server/protocol.h"
#include "server/session.h"

namespace {

// An empty view passes wherever it points, since a field the parser leaves unset need not point
// into the line; a non-empty one must lie wholly within it, so a view of other memory aborts.
bool inside(std::string_view part, std::string_view whole) {
    return part.empty() ||
           (part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size());
}

void check_parse(std::string_view line) {
    server::Command cmd = server::parse_command(line);
    for (std::string_view v : {cmd.device, cmd.channel, cmd.attr, cmd.mask, cmd.trigger})
        if (!inside(v, line))
            std::abort();
    // Only a line of blanks, tabs and carriage returns may parse as empty.
    if (cmd.op == server::Op::Empty && line.find_first_not_of(" \t\r") != std::string_view::npos)
        std::abort();
}

void run_session(const std::uint8_t* data, std::size_t size) {
    static server::Context context(server::ContextInfo{}, {});
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) < 0)
        return;
    // The peer side: sends the input, then drains every reply until the session ends.
    std::thread peer([&] {
        std::size_t sent = 0;
        while (sent < size) {
            // Once the session side is shut down, MSG_NOSIGNAL turns SIGPIPE into an error return
            // that ends the loop.
            ssize_t n = ::send(fds[1], data + sent, size - sent, MSG_NOSIGNAL);
            if (n <= 0)
                break;
            sent += static_cast<std::size_t>(n);
        }
        ::shutdown(fds[1], SHUT_WR);
        char sink[4096];
        // Draining keeps the session from blocking on a full socket buffer.
        while (::recv(fds[1], sink, sizeof sink, 0) > 0) {
        }
    });
    std::atomic<bool> stopping{false};
    {
        server::Session session(fds[0], context, stopping, 100);
        session.run();
    }
    ::shutdown(fds[0], SHUT_RDWR);
    // The shutdown before this wakes a peer still blocked in send or recv; closing waits for the
    // join because the thread uses fds[1].
    peer.join();
    ::close(fds[0]);
    ::close(fds[1]);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    std::size_t start = 0;
    // With <=, text after the last newline counts even when empty: "a\n" gives "a" at 0, then ""
    // at 2.
    while (start <= input.size()) {
        std::size_t nl = input.find('\n', start);
        std::string_view line =
            input.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
        check_parse(line);
        std::uint32_t reg = 0, value = 0;
        iio::parse_register_access(line, &reg, &value);
        if (nl == std::string_view::npos)
            break;
        start = nl + 1;
    }
    run_session(data, size);
    return 0;
}
