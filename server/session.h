// One client connection: reads request lines and payloads with bounded buffers and answers each
// command in lockstep, including the sample stream of an opened buffer.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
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
    // Replies: a client whose replies wait for it and stop leaving for this long is disconnected.
    unsigned reply_timeout_ms = 0;
    // Where a request that failed inside the server (memory that could not be had, say) is told;
    // its client is answered with an error and served on.
    std::function<void(const std::string&)> fault;
};

// Why a session ended.
enum class SessionEnd {
    ClientLeft,  // EXIT, end of file, a reset or a failed send
    Idle,        // nothing came for the idle time
    RequestTime, // a request line or payload did not arrive in full within the request time
    Stalled,     // its replies stopped leaving for the reply time
    TakenBack,   // the server gave its place to a newcomer while it waited for its client
    Stopped,     // the server stops
};

// The bounded number of requests the server handles at once: a session holds a permit from the
// moment its request is complete until its reply is ready to go, so that a client slow to send or
// to read holds none. Waiters are admitted in the order they asked, so a newcomer waits only for
// the requests ahead of it, however busy the other clients keep the server.
class RequestPermits {
public:
    explicit RequestPermits(std::size_t count) : m_free(count) {}
    RequestPermits(const RequestPermits&) = delete;
    RequestPermits& operator=(const RequestPermits&) = delete;
    // Waits for a permit; false when `stopping` is set first (wake_all() makes waiters look).
    bool acquire(const std::atomic<bool>& stopping);
    void release();
    void wake_all();
    std::size_t waiting() const;
    std::size_t in_use() const;

private:
    struct Waiter {
        std::condition_variable cv;
        bool granted = false;
    };
    mutable std::mutex m_mutex; // guards every member below
    std::size_t m_free;
    std::size_t m_in_use = 0;
    std::deque<Waiter*> m_waiters; // oldest first
};

// What a connection and its server share: whether the session waits for its client (so that a
// server at its connection cap can take back the place of the one waiting longest), and where the
// session takes its request permits. The state is read and written by two threads: lock-free.
class Slot {
public:
    using Nanos = std::int64_t;
    explicit Slot(Nanos now, RequestPermits* permits = nullptr) : m_waiting_since(now), m_permits(permits) {}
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
    // Whether the session's replies wait for its client to take them (the socket is full).
    bool replies_waiting() const { return m_replies_waiting.load(); }
    void set_replies_waiting(bool on) { m_replies_waiting = on; }
    RequestPermits* permits() const { return m_permits; }
    // Requests the session has handled.
    void count_request() { m_requests.fetch_add(1, std::memory_order_relaxed); }
    std::uint64_t requests() const { return m_requests.load(std::memory_order_relaxed); }

private:
    static constexpr Nanos kAtWork = 0;
    static constexpr Nanos kTaken = -1;
    std::atomic<Nanos> m_waiting_since;
    std::atomic<bool> m_streaming{false};
    std::atomic<bool> m_replies_waiting{false};
    std::atomic<std::uint64_t> m_requests{0};
    RequestPermits* m_permits;
};

// Monotonic nanoseconds, the time base of Slot.
Slot::Nanos slot_now();

class Session {
public:
    // The session reads and writes `fd` but does not close it. `stopping` ends waits early; `slot`,
    // when given, is kept up to date with whether the session waits for its client, and gives the
    // permits its requests take.
    Session(int fd, Context& context, const std::atomic<bool>& stopping, unsigned timeout_ms,
            SessionLimits limits = {}, Slot* slot = nullptr);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Serves until the client leaves (EXIT, end of file, a failed send), a time runs out, the
    // server takes the slot back or stops; says which.
    SessionEnd run();

private:
    enum class Next { Continue, Close };

    // handle() with the last guard: no exception leaves the session's thread.
    Next handle_guarded(const Command& cmd);

    bool read_line(std::string_view* line);
    bool read_payload(std::uint64_t bytes, std::string* keep);
    // One recv appended to the input buffer, bounded by the idle time (no request begun) or by
    // what is left of the request's time. False when the client left or the time ran out.
    bool receive(bool in_request);
    // Between requests, and while a request's line or payload comes, the server may take the
    // slot back for a newcomer; false when it has.
    bool wait_for_client();
    // Device work needs a request permit; the rest (the stream's wait for samples among them) none.
    enum class Permit { None, Needed };
    // The request is complete: the slot is at work from now on, with a permit when `permit` asks
    // for one. False when the slot was taken back or the server stops first.
    bool start_work(Permit permit);
    // Gives back the permit held, if any: its reply is ready to go.
    void end_work();
    // Hands data to the socket (the permit goes back first).
    bool send_all(std::string_view data);
    // After a send the socket could not take: waits until it can; false once the replies have
    // stopped leaving for the reply time. The slot shows the wait.
    bool wait_until_writable();
    bool wait_for_room();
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
    // Since when the replies have waited for the client with none of them leaving (0: the last
    // reply went out in full), and what the client had taken then.
    Slot::Nanos m_stall_since = 0;
    std::uint64_t m_taken_at_stall = 0;
    long m_recv_timeout_ms = 0; // the socket's receive time-out as last set
    bool m_permit_held = false;
    SessionEnd m_ended = SessionEnd::ClientLeft; // why the session ends, once it does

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
