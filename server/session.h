// One client connection: reads request lines and payloads with bounded buffers and answers each
// command in lockstep, including the sample stream of an opened buffer.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "server/context.h"
#include "server/protocol.h"

namespace server {

class Session {
public:
    // The session reads and writes `fd` but does not close it. `stopping` ends waits early.
    Session(int fd, Context& context, const std::atomic<bool>& stopping, unsigned timeout_ms);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Serves until the client leaves (EXIT, end of file, a failed send) or the server stops.
    void run();

private:
    enum class Next { Continue, Close };

    bool read_line(std::string_view* line);
    bool read_payload(std::uint64_t bytes, std::string* keep);
    bool send_all(std::string_view data);
    bool client_gone() const;

    Next handle(const Command& cmd);
    Next handle_read(const Command& cmd);
    Next handle_write(const Command& cmd);
    Next handle_open(const Command& cmd);
    Next handle_readbuf(const Command& cmd);
    Next reply(long long status);
    void close_stream();

    // Sends one READBUF chunk: its header (with the mask on the first), then `bytes` of data.
    bool send_chunk(const std::uint8_t* data, std::size_t bytes, bool first);

    int m_fd;
    Context& m_context;
    const std::atomic<bool>& m_stopping;
    unsigned m_timeout_ms;

    static constexpr std::size_t kInputCapacity = 2 * kMaxLineBytes;
    std::unique_ptr<char[]> m_in;
    std::size_t m_begin = 0;
    std::size_t m_end = 0;
    bool m_discarding = false; // skipping the rest of an over-long line

    std::unique_ptr<Stream> m_stream;
    ServedDevice* m_stream_device = nullptr;
    std::string m_stream_mask;         // as sent in OPEN, echoed with each READBUF
    std::vector<std::uint8_t> m_carry; // the start of a sample split across two blocks
};

} // namespace server
