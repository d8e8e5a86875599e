// The iiod network server: a listening socket and one thread per client connection, each
// speaking the line protocol in lockstep against the served context.
#pragma once

#include <atomic>
#include <cstdint>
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
    // When every slot is taken, the connection that has waited longest for its client is closed
    // to make room; when none waits (all are at work), the new one waits for the first connection
    // to finish its request, which is then closed for it.
    std::size_t max_connections = 64;
    // A peer address with this many connections gives up its own longest-waiting one for a new
    // one, so that no single address can take every slot (0: no limit).
    std::size_t max_per_peer = 32;
    // How long a new connection waits for a slot before it is closed (ms). At most max_connections
    // wait, max_per_peer of them from one address; one beyond is closed at once.
    unsigned slot_wait_ms = 10 * 1000;
    // Wait for samples before READBUF gives up, until a client sets its own with TIMEOUT (ms).
    unsigned default_timeout_ms = 2500;
    // A client silent this long between requests is disconnected (ms, 0: never).
    unsigned idle_timeout_ms = 10 * 60 * 1000;
    // A request line, and then a WRITE payload, must have arrived this long after it began (ms,
    // 0: no limit): half-sent requests cannot hold a connection.
    unsigned request_timeout_ms = 10 * 1000;
    // A client that takes none of its replies this long is disconnected (ms, 0: never).
    unsigned reply_timeout_ms = 10 * 1000;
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
    std::size_t active_connections() const;
    // New connections waiting for a slot.
    std::size_t waiting_connections() const;

private:
    struct Connection;
    struct Newcomer {
        int fd = -1;
        std::string peer;
        Slot::Nanos since = 0;
    };
    void accept_loop();
    void reap_finished();
    // Serves `fd` on a connection of its own. Holds m_mutex.
    void start_connection(int fd, const std::string& peer);
    // Gives the waiting newcomers the slots that can be made for them, oldest first, and closes
    // those that have waited their time. Takes m_mutex.
    void admit_newcomers();
    // Counts the connections in use and, when `peer` or the server is at its limit, takes back
    // the slot waiting longest for its client. False when no room can be made. Holds m_mutex.
    bool make_room(const std::string& peer);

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
    mutable std::mutex m_mutex; // guards m_connections and m_newcomers
    std::list<std::unique_ptr<Connection>> m_connections;
    std::list<Newcomer> m_newcomers;
    std::atomic<std::size_t> m_newcomer_count{0}; // m_newcomers.size(), looked at without the lock
};

} // namespace server
