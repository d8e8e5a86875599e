// The iiod network server: listening socket, accept loop, connection threads and their caps.
#include "server/server.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>

#include "kernel/kernel.h"
#include "server/session.h"

namespace server {

// Binds one listening socket, runs an accept thread, and serves each client by a Session on a
// thread of its own. The accept loop polls the socket together with an eventfd, joins finished
// connections, then makes room and adds the newcomer under m_mutex. Connection threads count how
// they ended and raise a flag; the accept loop, or stop() after it, joins them and closes their
// descriptors. A successful listen() has to come before serve(), and stop() before the server's
// own descriptors are closed.
struct Server::Connection {
    Connection(int fd, std::string peer, std::string name, RequestPermits* permits)
        : fd(fd), peer(std::move(peer)), name(std::move(name)), slot(slot_now(), permits) {}
    int fd;
    std::string peer; // the client's address, without its port: what the per-address cap counts
    std::string name; // with its port, as notices name the client
    // Shared without m_mutex: the session marks itself waiting or at work here while the accept
    // loop reads it and may take the connection back.
    Slot slot;
    std::thread thread;
    std::atomic<bool> finished{false};
};

namespace {

// How often the accept loop wakes to join finished connections when nobody connects.
constexpr int kReapIntervalMs = 1000;
// Notices come at most this often; the others are counted into the next.
constexpr Slot::Nanos kNoticeIntervalNs = 1'000'000'000;

// A colon in the host means IPv6, so brackets keep the port apart: "::1" and 41234 give
// "[::1]:41234".
std::string describe_endpoint(const std::string& host, std::uint16_t port) {
    if (host.find(':') != std::string::npos)
        return "[" + host + "]:" + std::to_string(port);
    return host + ":" + std::to_string(port);
}

// The client's address without its port; an IPv4 client of an IPv6 socket counts as IPv4.
std::string peer_of(const sockaddr_storage& addr) {
    // Zeroed, so an address of another family comes back as an empty string.
    char text[INET6_ADDRSTRLEN] = {};
    if (addr.ss_family == AF_INET6) {
        const auto* a6 = reinterpret_cast<const sockaddr_in6*>(&addr);
        if (IN6_IS_ADDR_V4MAPPED(&a6->sin6_addr))
            ::inet_ntop(AF_INET, &a6->sin6_addr.s6_addr[12], text, sizeof text);
        else
            ::inet_ntop(AF_INET6, &a6->sin6_addr, text, sizeof text);
    } else if (addr.ss_family == AF_INET) {
        ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&addr)->sin_addr, text, sizeof text);
    }
    return text;
}

std::uint16_t port_of(const sockaddr_storage& addr) {
    if (addr.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6*>(&addr)->sin6_port);
    if (addr.ss_family == AF_INET)
        return ntohs(reinterpret_cast<const sockaddr_in*>(&addr)->sin_port);
    return 0;
}

// Adding 1000 and dropping the first digit keeps leading zeros: 1050 ms gives 1050 % 1000 + 1000 =
// 1050, then "050", so "1.050 s"; 10000 ms gives plain "10 s".
std::string seconds_text(unsigned ms) {
    return std::to_string(ms / 1000) + (ms % 1000 ? "." + std::to_string(ms % 1000 + 1000).substr(1) : "") +
           " s";
}

} // namespace

// Zero requests in flight means no limit, hence SIZE_MAX permits. The limit is read from
// m_options, since `options` has been moved from; this relies on m_options being declared before
// m_permits.
Server::Server(kernel::Kernel& unit, ServerOptions options)
    : m_unit(unit), m_options(std::move(options)),
      m_permits(m_options.max_requests_in_flight ? m_options.max_requests_in_flight : SIZE_MAX) {}

// The threads go first, because the accept loop polls both descriptors until it is joined.
Server::~Server() {
    stop();
    if (m_listen_fd >= 0)
        ::close(m_listen_fd);
    if (m_wake_fd >= 0)
        ::close(m_wake_fd);
}

int Server::start(Context& context) {
    int ret = listen();
    if (ret < 0)
        return ret;
    serve(context);
    return 0;
}

// Works on a local descriptor and stores it in m_listen_fd only once everything has succeeded, as
// serve() takes that member as the sign that the server is ready.
int Server::listen() {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // AI_PASSIVE makes a null host the unspecified address; AI_NUMERICSERV skips the service
    // lookup, the port being a number.
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* res = nullptr;
    const std::string port = std::to_string(m_options.port);
    const std::string where = describe_endpoint(m_options.host, m_options.port);
    int gai =
        ::getaddrinfo(m_options.host.empty() ? nullptr : m_options.host.c_str(), port.c_str(), &hints, &res);
    if (gai != 0) {
        m_error = "cannot listen on " + where + ": " + ::gai_strerror(gai);
        return -EINVAL;
    }
    int fd = ::socket(res->ai_family, res->ai_socktype | SOCK_CLOEXEC, res->ai_protocol);
    // errno is saved at once, since the clean-up calls before the message is built may change it.
    int err = fd < 0 ? errno : 0;
    if (fd >= 0) {
        // Lets a restarted server bind while connections of the previous run are still in
        // TIME_WAIT.
        int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (res->ai_family == AF_INET6) {
            // The unspecified IPv6 address serves IPv4 clients too.
            int zero = 0;
            ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
        }
        if (::bind(fd, res->ai_addr, res->ai_addrlen) < 0 || ::listen(fd, SOMAXCONN) < 0) {
            err = errno;
            ::close(fd);
            // Sends a failed bind or listen down the same error path as a failed socket, after the
            // address list is freed.
            fd = -1;
        }
    }
    ::freeaddrinfo(res);
    if (fd < 0) {
        m_error = "cannot listen on " + where + ": " + std::strerror(err);
        return -err;
    }

    // The address is read back from the socket because port 0 lets the system choose, and a host
    // name may have been resolved.
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    char host[INET6_ADDRSTRLEN] = {};
    if (addr.ss_family == AF_INET6) {
        auto* a6 = reinterpret_cast<sockaddr_in6*>(&addr);
        ::inet_ntop(AF_INET6, &a6->sin6_addr, host, sizeof host);
        m_bound_port = ntohs(a6->sin6_port);
        m_loopback_only = IN6_IS_ADDR_LOOPBACK(&a6->sin6_addr) ||
                          (IN6_IS_ADDR_V4MAPPED(&a6->sin6_addr) && a6->sin6_addr.s6_addr[12] == 127);
    } else {
        auto* a4 = reinterpret_cast<sockaddr_in*>(&addr);
        ::inet_ntop(AF_INET, &a4->sin_addr, host, sizeof host);
        m_bound_port = ntohs(a4->sin_port);
        m_loopback_only = ntohl(a4->sin_addr.s_addr) >> 24 == 127;
    }
    m_bound_host = host;

    m_wake_fd = ::eventfd(0, EFD_CLOEXEC);
    if (m_wake_fd < 0) {
        err = errno;
        ::close(fd);
        m_error = std::string("cannot start the server: ") + std::strerror(err);
        return -err;
    }
    m_listen_fd = fd;
    return 0;
}

void Server::serve(Context& context) {
    if (m_listen_fd < 0 || m_acceptor.joinable())
        return;
    // Both are set before the thread exists, so the accept loop and the sessions it starts find
    // them ready.
    m_context = &context;
    m_stopping = false;
    m_acceptor = std::thread([this] { accept_loop(); });
}

std::string Server::bound_address() const {
    return describe_endpoint(m_bound_host, m_bound_port);
}

ServerCounters Server::counters() const {
    ServerCounters out;
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        out = m_counts;
        for (const auto& c : m_connections) {
            // Finished connections count here until they are reaped; reap_finished() moves their
            // number into m_counts under the same mutex, so none is added twice.
            out.requests += c->slot.requests();
            // A negative time marks a connection taken back: it no longer counts as open though
            // its thread may still be ending. Zero is at work, and a positive value is when the
            // wait began.
            if (c->finished || c->slot.waiting_since() < 0)
                continue;
            ++out.connections;
            out.waiting_for_client += c->slot.waiting_since() > 0 ? 1 : 0;
            out.replies_waiting += c->slot.replies_waiting() ? 1 : 0;
        }
    }
    // The permits have their own mutex, so these two figures may be from a slightly later moment
    // than the rest.
    out.waiting_for_permit = m_permits.waiting();
    out.in_flight = m_permits.in_use();
    return out;
}

bool Server::wait_for(const std::function<bool(const ServerCounters&)>& done,
                      std::chrono::milliseconds guard) const {
    const auto until = std::chrono::steady_clock::now() + guard;
    for (;;) {
        // Tested before the deadline, so even a zero guard gets one look at the counters.
        if (done(counters()))
            return true;
        if (std::chrono::steady_clock::now() >= until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

void Server::notice(const std::string& text) {
    if (!m_options.notice)
        return;
    std::string line = text;
    {
        std::lock_guard<std::mutex> guard(m_notice_mutex);
        const Slot::Nanos now = slot_now();
        // Zero means nothing was said yet, so the first notice passes. With notices at 5.0, 5.3,
        // 5.6 and 6.2 s, the middle two are dropped and the last ends in "(2 more notices left
        // out)".
        if (m_last_notice && now - m_last_notice < kNoticeIntervalNs) {
            ++m_notices_left_out;
            return;
        }
        m_last_notice = now;
        if (m_notices_left_out)
            line += " (" + std::to_string(m_notices_left_out) + " more notices left out)";
        m_notices_left_out = 0;
    }
    // Called with no lock held, so a slow callback does not block other threads in the check
    // above; calls from different threads may therefore overlap.
    m_options.notice(line);
}

void Server::count_end(SessionEnd end, const std::string& name) {
    // Composed under the lock but passed on after it, so that a callback may itself ask for
    // counters(), which locks m_mutex.
    std::string said;
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        switch (end) {
        case SessionEnd::Idle:
            ++m_counts.closed_idle;
            break;
        case SessionEnd::RequestTime:
            ++m_counts.closed_request_time;
            said = "closed the connection of " + name + ": a request did not arrive in full within " +
                   seconds_text(m_options.request_timeout_ms);
            break;
        case SessionEnd::Stalled:
            ++m_counts.closed_stalled;
            said = "closed the connection of " + name + ": its replies stopped leaving for " +
                   seconds_text(m_options.reply_timeout_ms);
            break;
        // The other ends add nothing here; a connection taken back was already counted by
        // make_room().
        default:
            break;
        }
    }
    if (!said.empty())
        notice(said);
}

// Each round counts afresh, and only a count below both caps returns true; after closing a victim
// the loop goes round once more to confirm the room. `said` then still tells of that closure,
// which is why the caller may have a notice even on success.
bool Server::make_room(const std::string& peer, std::string* said) {
    struct Candidate {
        Connection* c = nullptr;
        bool streaming = false;
        Slot::Nanos since = 0;
        // Connections without a stream go first, then the one that has waited longest.
        bool better_than(const Candidate& other) const {
            if (!other.c)
                return true;
            // A connection without a stream that has waited one second is chosen before a
            // streaming one that has waited an hour.
            if (streaming != other.streaming)
                return !streaming;
            return since < other.since;
        }
    };
    // A candidate may start work before it is taken back; then count again.
    for (int attempt = 0; attempt < 16; ++attempt) {
        std::size_t total = 0;
        std::size_t mine = 0;
        Candidate oldest;
        Candidate oldest_mine;
        for (const auto& c : m_connections) {
            const Slot::Nanos since = c->slot.waiting_since();
            // Those taken back are skipped, so a victim frees its place at once and not only when
            // its thread has ended.
            if (c->finished || since < 0)
                continue;
            const bool same_peer = c->peer == peer;
            ++total;
            mine += same_peer ? 1 : 0;
            // It fills a place under the caps, but is never a candidate for closing.
            if (since == 0)
                continue; // at work
            // The start of the wait also serves as a ticket: take_back() succeeds only while the
            // slot still holds this very value, so a client that has begun a request since is
            // spared.
            Candidate candidate{c.get(), c->slot.streaming(), since};
            if (candidate.better_than(oldest))
                oldest = candidate;
            if (same_peer && candidate.better_than(oldest_mine))
                oldest_mine = candidate;
        }
        // The newcomer is not in the list yet, so with a cap of 256 the address is full at 256,
        // not 257.
        const bool peer_full = m_options.max_per_peer && mine >= m_options.max_per_peer;
        const std::string cap = peer_full ? "the " + std::to_string(mine) + " connections of " + peer
                                          : "the server's " + std::to_string(total) + " connections";
        Candidate victim;
        // At its own cap an address can only displace its own connections, so one busy address
        // does not push out others.
        if (peer_full)
            victim = oldest_mine;
        else if (m_options.max_connections && total >= m_options.max_connections)
            victim = oldest;
        else
            return true;
        if (!victim.c) {
            *said = cap + " are all at work";
            return false;
        }
        // Its session sees the end of the connection and finishes; the thread is joined later.
        if (victim.c->slot.take_back(victim.since)) {
            ::shutdown(victim.c->fd, SHUT_RDWR);
            ++m_counts.taken_back;
            const auto waited_ms = static_cast<unsigned>((slot_now() - victim.since) / 1'000'000);
            *said = "closed the connection of " + victim.c->name + ", waiting " + seconds_text(waited_ms) +
                    " for its client, for a new one: " + cap + " are the most served at once";
        }
    }
    *said = "every connection it could replace started work as it was counted";
    return false;
}

// Finished connections are moved out under the lock and joined after it, which keeps the lock
// short. Moving the pointer leaves the Connection where it is, so the thread's own pointer stays
// valid until the join.
void Server::reap_finished() {
    std::list<std::unique_ptr<Connection>> done;
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        for (auto it = m_connections.begin(); it != m_connections.end();) {
            if ((*it)->finished) {
                m_counts.requests += (*it)->slot.requests();
                done.push_back(std::move(*it));
                it = m_connections.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& c : done) {
        c->thread.join();
        ::close(c->fd);
    }
}

void Server::start_connection(int fd, const std::string& peer, const std::string& name) {
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Held by pointer so that its address stays fixed: the thread keeps `c` while the list entry
    // moves from here to the list and on to the reaper.
    auto conn = std::make_unique<Connection>(fd, peer, name, &m_permits);
    Connection* c = conn.get();
    // The caller holds m_mutex, so even a session that ends at once waits in count_end() until the
    // connection is counted and listed below.
    c->thread = std::thread([this, c] {
        SessionEnd end = SessionEnd::ClientLeft;
        // The last guard of the thread: a session that cannot even be set up (its buffers) ends
        // its own connection, never the daemon.
        try {
            // Declared before the session and so destroyed after it: the session's clean-up still
            // runs with this unit current.
            kernel::Scope scope(m_unit);
            SessionLimits limits{m_options.idle_timeout_ms, m_options.request_timeout_ms,
                                 m_options.reply_timeout_ms,
                                 [this, c](const std::string& line) { notice(c->name + ": " + line); }};
            Session session(c->fd, *m_context, m_stopping, m_options.default_timeout_ms, limits, &c->slot);
            end = session.run();
        } catch (const std::exception& e) {
            notice(c->name + ": its connection failed inside the server (" + e.what() + ") and is closed");
        }
        // The client sees the end of the connection now; the descriptor is closed once the
        // thread is joined, so that stop() never shuts down a reused number.
        ::shutdown(c->fd, SHUT_RDWR);
        count_end(end, c->name);
        // Set last, because the accept loop joins the thread once it sees this; slow work after it
        // would hold up new clients.
        c->finished = true;
    });
    ++m_counts.accepted;
    m_connections.push_back(std::move(conn));
}

void Server::accept_loop() {
    for (;;) {
        pollfd fds[2] = {{m_listen_fd, POLLIN, 0}, {m_wake_fd, POLLIN, 0}};
        int r = ::poll(fds, 2, kReapIntervalMs);
        // Done on each wake-up, before room is made, so ended connections are cleared while the
        // server is busy as well as when it is idle.
        reap_finished();
        if (m_stopping)
            return;
        // A timeout, an interrupted poll or a wake by the eventfd alone leaves nothing to accept.
        if (r <= 0 || !(fds[0].revents & POLLIN))
            continue;
        sockaddr_storage addr{};
        socklen_t addr_len = sizeof addr;
        int fd = ::accept4(m_listen_fd, reinterpret_cast<sockaddr*>(&addr), &addr_len, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        const std::string peer = peer_of(addr);
        const std::string name = describe_endpoint(peer, port_of(addr));
        std::string said;
        {
            // One lock spans the count and the start, as both helpers require.
            std::lock_guard<std::mutex> guard(m_mutex);
            if (make_room(peer, &said)) {
                start_connection(fd, peer, name);
            } else {
                ::close(fd);
                ++m_counts.refused;
                // On refusal make_room() left the reason in `said`; the client's name is put in
                // front of it.
                said = "refused a connection from " + name + ": " + said;
            }
        }
        if (!said.empty())
            notice(said);
    }
}

void Server::stop() {
    // Makes a second call, such as the destructor's after an explicit stop(), do nothing.
    if (!m_acceptor.joinable())
        return;
    // Set before the wake-up, so the loop finds it when poll returns. Should the write fail, the
    // poll timeout still brings the loop here within about a second.
    m_stopping = true;
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t w = ::write(m_wake_fd, &one, sizeof one);
    // Joined first, so no connection can be added after the list is emptied below.
    m_acceptor.join();
    std::list<std::unique_ptr<Connection>> all;
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        // Shutting down wakes sessions blocked on their sockets; the descriptors stay open until
        // the join, so their numbers cannot be reused meanwhile.
        for (auto& c : m_connections)
            ::shutdown(c->fd, SHUT_RDWR);
        all.swap(m_connections);
    }
    // Requests waiting for a permit see the stop.
    m_permits.wake_all();
    // Joined without m_mutex, which each ending session takes in count_end(); holding it here
    // would deadlock.
    for (auto& c : all) {
        c->thread.join();
        ::close(c->fd);
    }
}

} // namespace server
