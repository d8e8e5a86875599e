// One client connection: reads request lines and payloads with bounded buffers and answers each
// command in lockstep, including the sample stream of an opened buffer.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "server/context.h"
#include "server/protocol.h"

namespace server {

// How long a session waits for its client (0 = for ever).
struct SessionLimits {
    // Between requests: a client that sends nothing for this long is disconnected.
    unsigned idle_timeout_ms = 0;
    // Within a request: its line, and then its payload, must be complete this long after they began.
    unsigned request_timeout_ms = 0;
    // Replies: a client that takes none of them for this long is disconnected.
    unsigned reply_timeout_ms = 0;
};

// What a connection tells its server, so that a full server can take back the slot of the
// connection that has waited longest for its client. Shared between two threads: lock-free.
class Slot {
public:
    using Nanos = std::int64_t;
    explicit Slot(Nanos now) : m_waiting_since(now) {}
    // The session waits for its client from `now` on (an earlier start of the wait is kept).
    void wait_for_client(Nanos now);
    // The session starts work on a request; false when the server took the slot back meanwhile.
    bool start_work();
    // Taken by the server from a session that waits since `since`; false when it is at work now.
    bool take_back(Nanos since);
    // > 0: waiting since then; 0: at work; < 0: taken back.
    Nanos waiting_since() const { return m_waiting_since.load(); }
    bool streaming() const { return m_streaming.load(); }
    void set_streaming(bool on) { m_streaming = on; }
    // What the session calls each time it starts to wait for its client between requests, so
    // that a newcomer waiting for a slot may take this one. Set before the session runs.
    void set_on_wait(std::function<void()> on_wait) { m_on_wait = std::move(on_wait); }
    void waits() const {
        if (m_on_wait)
            m_on_wait();
    }

private:
    static constexpr Nanos kAtWork = 0;
    static constexpr Nanos kTaken = -1;
    std::atomic<Nanos> m_waiting_since;
    std::atomic<bool> m_streaming{false};
    std::function<void()> m_on_wait;
};

// Monotonic nanoseconds, the time base of Slot.
Slot::Nanos slot_now();

class Session {
public:
    // The session reads and writes `fd` but does not close it. `stopping` ends waits early; `slot`,
    // when given, is kept up to date with whether the session waits for its client.
    Session(int fd, Context& context, const std::atomic<bool>& stopping, unsigned timeout_ms,
            SessionLimits limits = {}, Slot* slot = nullptr);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Serves until the client leaves (EXIT, end of file, a failed send) or the server stops.
    void run();

private:
    enum class Next { Continue, Close };

    bool read_line(std::string_view* line);
    bool read_payload(std::uint64_t bytes, std::string* keep);
    // One recv appended to the input buffer, bounded by the idle time (no request begun) or by
    // what is left of the request's time. False when the client left or the time ran out.
    bool receive(bool in_request);
    // A newcomer waiting for a slot may take this one between requests, never within a request.
    enum class Between { Requests, LineAndPayload };
    bool wait_for_client(Between between);
    bool start_work();
    bool send_all(std::string_view data);
    // After a send the socket could not take: waits until it can; false once the client has taken
    // too little for the reply time.
    bool wait_until_writable();
    // After a reply: false once the client has sent its requests ahead of the replies for the
    // reply time.
    bool reply_taken();
    // Whether request bytes are waiting to be read.
    bool client_ahead() const;
    // What is left of the reply time, in ns (> 0 when no time runs).
    Slot::Nanos stall_left(Slot::Nanos now) const;
    // Bytes sent that the client has taken (acknowledged).
    std::uint64_t taken_by_client() const;
    bool client_gone() const;

    Next handle(const Command& cmd);
    Next handle_read(const Command& cmd);
    ssize_t read_attr(const ServedDevice& dev, const iio::ViewFile& file, std::string* text);
    Next handle_write(const Command& cmd);
    Next handle_open(const Command& cmd);
    Next handle_readbuf(const Command& cmd);
    Next reply(long long status);
    void close_stream();

    // Sends one READBUF chunk in one gathering send where the socket takes it: its header (with
    // the mask on the first), the held start of a split sample, then `bytes` from the pieces.
    bool send_chunk(const Stream::Piece* pieces, int count, std::size_t bytes, bool first);

    int m_fd;
    Context& m_context;
    const std::atomic<bool>& m_stopping;
    unsigned m_timeout_ms;
    SessionLimits m_limits;
    Slot* m_slot;
    Slot::Nanos m_request_since = 0; // when the request now being received began (0: none)
    std::uint64_t m_sent = 0;        // bytes handed to the socket
    // Since when the client has not been seen taking its replies (0: it waited for the last one),
    // and what it had taken then.
    Slot::Nanos m_stall_since = 0;
    std::uint64_t m_taken_at_stall = 0;
    long m_recv_timeout_ms = 0; // the socket's receive time-out as last set

    static constexpr std::size_t kInputCapacity = 2 * kMaxLineBytes;
    std::unique_ptr<char[]> m_in;
    std::size_t m_begin = 0;
    std::size_t m_end = 0;
    bool m_discarding = false; // skipping the rest of an over-long line

    std::unique_ptr<Stream> m_stream;
    ServedDevice* m_stream_device = nullptr;
    std::string m_stream_mask;         // as sent in OPEN, echoed with each READBUF
    std::vector<std::uint8_t> m_carry; // the start of a sample split across two blocks
    // Filled blocks one READBUF chunk may gather.
    static constexpr int kMaxPieces = 16;
};

} // namespace server
