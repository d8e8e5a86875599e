// The iiod network server: a listening socket and one thread per client connection, each
// speaking the line protocol against the served context, with a bounded number of requests at
// their device work at once.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "server/context.h"
#include "server/session.h"

namespace kernel {
class Kernel;
}

namespace server {

struct ServerOptions {
    std::string host = "127.0.0.1"; // numeric address or name; "::" / "0.0.0.0" for every interface
    std::uint16_t port = 30431;     // 0: any free port
    // Connections open at once, and from one peer address (0: no limit of its own). Far above what
    // people and their programs open: a client is never closed for being busy. At a cap, a new
    // connection takes the place of the one (of its address, at the address's cap) that has waited
    // longest for its client, streams last; when every one it could replace is at work, the new
    // one is refused (closed at once). Either is told to `notice`.
    std::size_t max_connections = 1024;
    std::size_t max_per_peer = 256;
    // Requests handled at once (their device work); the others wait their turn in arrival order.
    std::size_t max_requests_in_flight = 64;
    // Wait for samples before READBUF gives up, until a client sets its own with TIMEOUT (ms).
    unsigned default_timeout_ms = 2500;
    // A client silent this long between requests is disconnected (ms, 0: never).
    unsigned idle_timeout_ms = 10 * 60 * 1000;
    // A request line, and then a WRITE payload, must have arrived this long after it began (ms,
    // 0: no limit): half-sent requests cannot hold a connection.
    unsigned request_timeout_ms = 10 * 1000;
    // A client whose replies wait for it and stop leaving this long is disconnected (ms, 0: never).
    unsigned reply_timeout_ms = 10 * 1000;
    // Where the server says what it did to a client beyond serving it (a connection refused or
    // closed at a cap, closed for its stalled replies or a request that did not come in full);
    // at most one line a second, with a count of those left out. None: not said.
    std::function<void(const std::string&)> notice;
};

// What the server has done since it started: counts that only grow, and the state now.
struct ServerCounters {
    std::uint64_t accepted = 0;   // connections served
    std::uint64_t refused = 0;    // closed at once at a cap, with nobody to replace
    std::uint64_t taken_back = 0; // closed at a cap while waiting for their client, for a newcomer
    std::uint64_t closed_idle = 0;
    std::uint64_t closed_request_time = 0;
    std::uint64_t closed_stalled = 0; // their replies stopped leaving for the reply time
    std::uint64_t requests = 0;       // requests handled
    std::size_t connections = 0;      // open now
    std::size_t waiting_for_client = 0;
    std::size_t replies_waiting = 0;    // connections whose replies wait for their client to take them
    std::size_t waiting_for_permit = 0; // requests waiting their turn
    std::size_t in_flight = 0;          // requests at their device work
};

class Server {
public:
    // `unit` becomes the current kernel instance of every connection thread.
    Server(kernel::Kernel& unit, ServerOptions options);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Binds and listens (clients queue until serve()). 0, or -errno with error() saying what failed.
    int listen();
    // Starts accepting clients of `context`, which must outlive the server's serving.
    void serve(Context& context);
    // listen() and serve().
    int start(Context& context);
    // Stops accepting, closes every connection (their streams are released) and joins them.
    void stop();

    const std::string& error() const { return m_error; }
    // "127.0.0.1:41234" / "[::1]:41234" once started.
    std::string bound_address() const;
    std::uint16_t port() const { return m_bound_port; }
    // True when only this machine can connect (a loopback address is bound).
    bool loopback_only() const { return m_loopback_only; }
    ServerCounters counters() const;
    // Waits until `done` holds for the counters, looking every millisecond; false when `guard`
    // passes first. For tests and tools that wait for what the server did.
    bool wait_for(const std::function<bool(const ServerCounters&)>& done,
                  std::chrono::milliseconds guard) const;

private:
    struct Connection;
    void accept_loop();
    void reap_finished();
    // Serves `fd` on a connection of its own. Holds m_mutex.
    void start_connection(int fd, const std::string& peer, const std::string& name);
    // Counts the connections in use and, when `peer` or the server is at its cap, takes back the
    // connection waiting longest for its client. False when no room can be made. `said`: what
    // was done, or why nothing could be. Holds m_mutex.
    bool make_room(const std::string& peer, std::string* said);
    // Passes `text` to options.notice, at most once a second.
    void notice(const std::string& text);
    // Counts how a session ended, and says so where it is worth a notice.
    void count_end(SessionEnd end, const std::string& name);

    Context* m_context = nullptr;
    kernel::Kernel& m_unit;
    ServerOptions m_options;
    std::string m_error;
    int m_listen_fd = -1;
    int m_wake_fd = -1; // eventfd that ends the accept loop
    std::string m_bound_host;
    std::uint16_t m_bound_port = 0;
    bool m_loopback_only = false;
    std::atomic<bool> m_stopping{false};
    std::thread m_acceptor;
    RequestPermits m_permits;
    mutable std::mutex m_mutex; // guards m_connections and m_counts
    std::list<std::unique_ptr<Connection>> m_connections;
    ServerCounters m_counts;   // the counts that grow; requests: those of the connections reaped
    std::mutex m_notice_mutex; // guards the two below
    Slot::Nanos m_last_notice = 0;
    std::uint64_t m_notices_left_out = 0;
};

} // namespace server
