// One client connection of the iiod server.
#include "server/session.h"

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <new>

#include "iio/attr.h"
#include "iio/view.h"
#include "kernel/errno.h"

namespace server {

namespace {

constexpr std::string_view kVersionLine = "0.24.v0.24  \n";

constexpr std::string_view kHelp =
    "tm2658 unit server. Commands, one per line:\n"
    "  PRINT | ZPRINT | VERSION | HELP | EXIT | QUIT | TIMEOUT <ms>\n"
    "  READ <dev> [DEBUG|BUFFER|INPUT <ch>|OUTPUT <ch>] [<attr>]\n"
    "  WRITE <dev> [DEBUG|BUFFER|INPUT <ch>|OUTPUT <ch>] <attr> <bytes>, then the bytes\n"
    "  GETTRIG <dev> | SETTRIG <dev> [<trigger>] | SET <dev> BUFFERS_COUNT <n>\n"
    "  OPEN <dev> <samples> <mask> | READBUF <dev> <bytes> | CLOSE <dev>\n"
    "Clients stream a device side by side, each with its own channels and buffer size.\n";

// How long one wait for samples lasts before the client and the server are checked again.
constexpr auto kWaitSlice = std::chrono::milliseconds(50);
// A READBUF that has sent some samples ends as a short read once it has run this long, so a client
// asking for more samples than a slow stream delivers in a second still gets them as they come
// (the clients wait for the whole request otherwise).
constexpr auto kShortReadAfter = std::chrono::milliseconds(1000);
// Replies that wait for their client are leaving while it takes at least this much of them in each
// reply time. A client that reads nothing takes nothing once the socket is full; one that reads at
// all, however slowly, takes more.
constexpr std::uint64_t kStallEndsAfterBytes = 1024;
// How often a send that waits for its client looks at what the client has taken: the socket's
// buffers may take in a little more long after they were full, and the time runs from then.
constexpr Slot::Nanos kStallLookNs = 1'000'000'000;

int hex_digit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// The OPEN mask: exactly 8 hex digits per 32 channels, most significant word first; bit k is the
// k-th channel in client order. Only scan channels may be set, and at least one.
int parse_mask(std::string_view mask, const iio::DeviceView& view, std::vector<bool>* channels) {
    const std::size_t count = view.channels.size();
    const std::size_t digits = (count + 31) / 32 * 8;
    if (count == 0 || mask.size() != digits)
        return -EINVAL;
    channels->assign(count, false);
    bool any = false;
    for (std::size_t i = 0; i < digits; ++i) {
        int d = hex_digit(mask[digits - 1 - i]);
        if (d < 0)
            return -EINVAL;
        for (int b = 0; b < 4; ++b) {
            if (!(d & (1 << b)))
                continue;
            std::size_t k = i * 4 + static_cast<std::size_t>(b);
            if (k >= count || view.channels[k].scan_index < 0)
                return -EINVAL;
            (*channels)[k] = true;
            any = true;
        }
    }
    return any ? 0 : -EINVAL;
}

// "127.0.0.1:41234" / "[::1]:41234" of the client, for log lines.
std::string peer_name(int fd) {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len) < 0)
        return "a client";
    char host[INET6_ADDRSTRLEN] = {};
    if (addr.ss_family == AF_INET6) {
        const auto* a6 = reinterpret_cast<const sockaddr_in6*>(&addr);
        ::inet_ntop(AF_INET6, &a6->sin6_addr, host, sizeof host);
        return "[" + std::string(host) + "]:" + std::to_string(ntohs(a6->sin6_port));
    }
    const auto* a4 = reinterpret_cast<const sockaddr_in*>(&addr);
    ::inet_ntop(AF_INET, &a4->sin_addr, host, sizeof host);
    return std::string(host) + ":" + std::to_string(ntohs(a4->sin_port));
}

void append_be32(std::string& out, std::int32_t value) {
    auto v = static_cast<std::uint32_t>(value);
    out += static_cast<char>(v >> 24);
    out += static_cast<char>(v >> 16);
    out += static_cast<char>(v >> 8);
    out += static_cast<char>(v);
}

// The files of one class, in client order (channel: a position from find_channel).
const std::vector<int>& class_files(const iio::DeviceView& view, AttrClass c, int channel) {
    switch (c) {
    case AttrClass::Device:
        break;
    case AttrClass::Channel:
        return view.channels[static_cast<std::size_t>(channel)].attrs;
    case AttrClass::Buffer:
        return view.buffer_attrs;
    case AttrClass::Debug:
        return view.debug_attrs;
    }
    return view.device_attrs;
}

// Whether a request works on a device (and so needs a request permit) as soon as its line is in. A
// WRITE takes its permit once its payload has come; a READBUF's wait for samples needs none, so
// streams cannot keep attribute requests waiting.
bool needs_permit_at_once(Op op) {
    switch (op) {
    case Op::Read:
    case Op::GetTrig:
    case Op::SetTrig:
    case Op::SetBuffersCount:
    case Op::Open:
    case Op::WriteBuf:
    case Op::Close:
        return true;
    default:
        return false;
    }
}

} // namespace

bool RequestPermits::acquire(const std::atomic<bool>& stopping) {
    std::unique_lock<std::mutex> lock(m_mutex);
    if (m_waiters.empty() && m_free > 0) {
        --m_free;
        ++m_in_use;
        return true;
    }
    Waiter me;
    m_waiters.push_back(&me);
    me.cv.wait(lock, [&] { return me.granted || stopping.load(); });
    if (me.granted)
        return true;
    m_waiters.erase(std::find(m_waiters.begin(), m_waiters.end(), &me));
    return false;
}

void RequestPermits::release() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_waiters.empty()) {
        ++m_free;
        --m_in_use;
        return;
    }
    // The permit passes straight to the oldest waiter, so nobody can overtake it.
    Waiter* next = m_waiters.front();
    m_waiters.pop_front();
    next->granted = true;
    next->cv.notify_one();
}

void RequestPermits::wake_all() {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (Waiter* w : m_waiters)
        w->cv.notify_one();
}

std::size_t RequestPermits::waiting() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_waiters.size();
}

std::size_t RequestPermits::in_use() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_in_use;
}

Slot::Nanos slot_now() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void Slot::wait_for_client(Nanos now) {
    Nanos at_work = kAtWork;
    m_waiting_since.compare_exchange_strong(at_work, std::max<Nanos>(now, 1));
}

bool Slot::start_work() {
    Nanos seen = m_waiting_since.load();
    while (seen > 0 && !m_waiting_since.compare_exchange_weak(seen, kAtWork)) {
    }
    return seen >= 0;
}

bool Slot::take_back(Nanos since) {
    return since > 0 && m_waiting_since.compare_exchange_strong(since, kTaken);
}

Session::Session(int fd, Context& context, const std::atomic<bool>& stopping, unsigned timeout_ms,
                 SessionLimits limits, Slot* slot)
    : m_fd(fd), m_context(context), m_stopping(stopping), m_timeout_ms(timeout_ms), m_limits(limits),
      m_slot(slot), m_in(new char[kInputCapacity]) {}

Session::~Session() {
    end_work();
    close_stream();
}

SessionEnd Session::run() {
    std::string_view line;
    while (!m_stopping && wait_for_client() && read_line(&line)) {
        Command cmd = parse_command(line);
        if (!start_work(needs_permit_at_once(cmd.op) ? Permit::Needed : Permit::None))
            break;
        const Next next = handle_guarded(cmd);
        end_work();
        if (m_slot)
            m_slot->count_request();
        if (next == Next::Close)
            break;
    }
    end_work();
    close_stream();
    return m_stopping ? SessionEnd::Stopped : m_ended;
}

bool Session::wait_for_client() {
    if (!m_slot)
        return true;
    m_slot->wait_for_client(slot_now());
    if (m_slot->waiting_since() >= 0)
        return true;
    m_ended = SessionEnd::TakenBack;
    return false;
}

bool Session::start_work(Permit permit) {
    if (!m_slot)
        return true;
    if (!m_slot->start_work()) {
        m_ended = SessionEnd::TakenBack;
        return false;
    }
    if (permit == Permit::Needed && m_slot->permits() && !m_permit_held) {
        if (!m_slot->permits()->acquire(m_stopping))
            return false;
        m_permit_held = true;
    }
    return true;
}

void Session::end_work() {
    if (!m_permit_held)
        return;
    m_permit_held = false;
    m_slot->permits()->release();
}

bool Session::receive(bool in_request) {
    long timeout_ms = 0;
    if (!in_request) {
        m_request_since = 0;
        timeout_ms = static_cast<long>(m_limits.idle_timeout_ms);
    } else if (m_limits.request_timeout_ms) {
        const Slot::Nanos now = slot_now();
        if (!m_request_since)
            m_request_since = now;
        const Slot::Nanos left =
            m_request_since + static_cast<Slot::Nanos>(m_limits.request_timeout_ms) * 1'000'000 - now;
        if (left <= 0) {
            m_ended = SessionEnd::RequestTime;
            return false;
        }
        timeout_ms = static_cast<long>((left + 999'999) / 1'000'000);
    }
    // Set only when it changes: between well-behaved requests it stays at the idle time.
    if (timeout_ms != m_recv_timeout_ms) {
        timeval tv{timeout_ms / 1000, timeout_ms % 1000 * 1000};
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        m_recv_timeout_ms = timeout_ms;
    }
    for (;;) {
        ssize_t n = ::recv(m_fd, m_in.get() + m_end, kInputCapacity - m_end, 0);
        if (n < 0 && errno == EINTR)
            continue;
        // End of file, an error, or the time ran out (EAGAIN).
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            m_ended = in_request ? SessionEnd::RequestTime : SessionEnd::Idle;
        if (n <= 0)
            return false;
        m_end += static_cast<std::size_t>(n);
        if (!in_request)
            m_request_since = slot_now();
        return true;
    }
}

bool Session::read_line(std::string_view* line) {
    for (;;) {
        if (m_end > m_begin) {
            auto* start = m_in.get() + m_begin;
            auto* nl = static_cast<char*>(std::memchr(start, '\n', m_end - m_begin));
            if (nl) {
                std::size_t len = static_cast<std::size_t>(nl - start);
                m_begin += len + 1;
                m_request_since = 0;
                if (m_discarding) {
                    m_discarding = false;
                    continue;
                }
                // However the line was cut into segments, one longer than the cap is refused.
                if (len + 1 > kMaxLineBytes) {
                    if (!send_all(status_line(-EINVAL)))
                        return false;
                    continue;
                }
                *line = std::string_view(start, len);
                return true;
            }
            if (m_discarding) {
                m_begin = m_end = 0;
            } else if (m_end - m_begin >= kMaxLineBytes) {
                // One error reply for the whole over-long line; the rest of it is skipped.
                m_begin = m_end = 0;
                m_discarding = true;
                if (!send_all(status_line(-EINVAL)))
                    return false;
            }
        }
        if (m_begin == m_end) {
            m_begin = m_end = 0;
        } else if (m_begin > 0) {
            std::memmove(m_in.get(), m_in.get() + m_begin, m_end - m_begin);
            m_end -= m_begin;
            m_begin = 0;
        }
        if (!receive(m_end > 0 || m_discarding))
            return false;
    }
}

// Reads exactly `bytes` payload bytes, keeping them in `keep` when given, else discarding them.
bool Session::read_payload(std::uint64_t bytes, std::string* keep) {
    if (keep)
        keep->clear();
    // The payload has its own time, from its start.
    m_request_since = 0;
    while (bytes > 0) {
        if (m_begin == m_end) {
            m_begin = m_end = 0;
            if (!receive(true))
                return false;
        }
        std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(bytes, m_end - m_begin));
        if (keep)
            keep->append(m_in.get() + m_begin, take);
        m_begin += take;
        bytes -= take;
    }
    m_request_since = 0;
    return true;
}

bool Session::send_all(std::string_view data) {
    end_work();
    while (!data.empty()) {
        ssize_t n = ::send(m_fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EAGAIN) {
            if (!wait_until_writable())
                return false;
            continue;
        }
        if (n <= 0)
            return false;
        m_sent += static_cast<std::uint64_t>(n);
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    m_stall_since = 0;
    return true;
}

std::uint64_t Session::taken_by_client() const {
    int queued = 0;
    if (::ioctl(m_fd, SIOCOUTQ, &queued) < 0 || queued < 0)
        queued = 0;
    return m_sent - std::min<std::uint64_t>(m_sent, static_cast<std::uint64_t>(queued));
}

bool Session::wait_until_writable() {
    if (m_slot)
        m_slot->set_replies_waiting(true);
    const bool writable = wait_for_room();
    if (m_slot)
        m_slot->set_replies_waiting(false);
    return writable;
}

bool Session::wait_for_room() {
    // The time runs from the first send that found the socket full, and starts again each time the
    // client has taken a little of what waits for it: a full socket alone says nothing of a client
    // reading slowly. Looked at only here, when a send would block.
    const Slot::Nanos reply_time = static_cast<Slot::Nanos>(m_limits.reply_timeout_ms) * 1'000'000;
    for (;;) {
        const Slot::Nanos now = slot_now();
        const std::uint64_t taken = taken_by_client();
        if (!m_stall_since || taken >= m_taken_at_stall + kStallEndsAfterBytes) {
            m_stall_since = now;
            m_taken_at_stall = taken;
        }
        int wait_ms = -1;
        if (reply_time) {
            const Slot::Nanos left = m_stall_since + reply_time - now;
            if (left <= 0) {
                m_ended = SessionEnd::Stalled;
                return false;
            }
            wait_ms = static_cast<int>((std::min(left, kStallLookNs) + 999'999) / 1'000'000);
        }
        pollfd p{m_fd, POLLOUT, 0};
        int r;
        while ((r = ::poll(&p, 1, wait_ms)) < 0 && errno == EINTR) {
        }
        if (r < 0 || (r > 0 && (p.revents & (POLLERR | POLLHUP | POLLNVAL))))
            return false;
        if (r > 0)
            return true;
        // Still full: the client may have taken a little meanwhile.
    }
}

bool Session::client_gone() const {
    pollfd p{m_fd, POLLRDHUP, 0};
    int r = ::poll(&p, 1, 0);
    return r > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL));
}

Session::Next Session::reply(long long status) {
    return send_all(status_line(status)) ? Next::Continue : Next::Close;
}

void Session::close_stream() {
    m_stream.reset();
    if (m_slot)
        m_slot->set_streaming(false);
    m_stream_device = nullptr;
    m_stream_mask.clear();
    m_carry.clear();
}

Session::Next Session::handle_guarded(const Command& cmd) {
    std::string why;
    int error = -EIO;
    try {
        return handle(cmd);
    } catch (const std::bad_alloc&) {
        why = "out of memory";
        error = -ENOMEM;
    } catch (const std::exception& e) {
        why = e.what();
    } catch (...) {
        why = "an unknown failure";
    }
    if (m_limits.fault)
        m_limits.fault("a request failed inside the server (" + why + "); answered " + std::to_string(error));
    return reply(error);
}

Session::Next Session::handle(const Command& cmd) {
    switch (cmd.op) {
    case Op::Empty:
        return Next::Continue;
    case Op::Invalid:
        return reply(-EINVAL);
    case Op::Print: {
        const std::string& xml = m_context.xml();
        std::string out = status_line(static_cast<long long>(xml.size()));
        out.reserve(out.size() + xml.size() + 1);
        out += xml;
        out += '\n';
        return send_all(out) ? Next::Continue : Next::Close;
    }
    case Op::ZPrint:
        // The compressed context needs a codec the clients here do not have; they ask for PRINT.
        return reply(-EINVAL);
    case Op::Version:
        return send_all(kVersionLine) ? Next::Continue : Next::Close;
    case Op::Help:
        return send_all(kHelp) ? Next::Continue : Next::Close;
    case Op::Exit:
        return Next::Close;
    case Op::Timeout:
        if (cmd.number > 0x7FFFFFFF)
            return reply(-EINVAL);
        m_timeout_ms = static_cast<unsigned>(cmd.number);
        return reply(0);
    case Op::Read:
        return handle_read(cmd);
    case Op::Write:
        return handle_write(cmd);
    case Op::Open:
        return handle_open(cmd);
    case Op::ReadBuf:
        return handle_readbuf(cmd);
    default:
        break;
    }

    ServedDevice* dev = m_context.find_device(cmd.device);
    if (!dev)
        return reply(-ENODEV);
    switch (cmd.op) {
    case Op::GetTrig:
        // The unit has no trigger devices.
        return reply(-ENOENT);
    case Op::SetTrig:
        return reply(cmd.trigger.empty() ? 0 : -ENOENT);
    case Op::SetBuffersCount:
        // The block count of the unit's DMA buffer is fixed; the request is accepted as a hint.
        return reply(cmd.number < 1 ? -EINVAL : 0);
    case Op::WriteBuf:
        // Every stream of the unit is an input stream.
        return reply(m_stream && m_stream_device == dev ? -ENOSYS : -EBADF);
    case Op::Close:
        if (!m_stream || m_stream_device != dev)
            return reply(-ENXIO);
        close_stream();
        return reply(0);
    default:
        return reply(-EINVAL);
    }
}

ssize_t Session::read_attr(const ServedDevice& dev, const iio::ViewFile& file, std::string* text) {
    char page[iio::kPageSize];
    const ssize_t n = iio::view_read(dev.iio_device(), file, page);
    // At most a page with its terminating NUL, as a sysfs file gives, whatever the owner printed.
    if (n >= 0)
        text->assign(page, std::min(static_cast<std::size_t>(n), kMaxAttrPayload - 1));
    return n;
}

Session::Next Session::handle_read(const Command& cmd) {
    ServedDevice* dev = m_context.find_device(cmd.device);
    if (!dev)
        return reply(-ENODEV);
    std::string text;
    if (!cmd.attr.empty()) {
        const iio::ViewFile* file = nullptr;
        int ret = m_context.find_attr(*dev, cmd.attr_class, cmd.output, cmd.channel, cmd.attr, &file);
        if (ret < 0)
            return reply(ret);
        ssize_t n = read_attr(*dev, *file, &text);
        if (n < 0)
            return reply(n);
        return send_all(read_reply(text)) ? Next::Continue : Next::Close;
    }

    // Every attribute of the class: a big-endian length (or -errno) per attribute, then its
    // value bytes padded to four.
    int channel = -1;
    if (cmd.attr_class == AttrClass::Channel) {
        channel = m_context.find_channel(*dev, cmd.output, cmd.channel);
        if (channel < 0)
            return reply(channel);
    }
    const iio::DeviceView& view = dev->view();
    std::string block;
    for (int k : class_files(view, cmd.attr_class, channel)) {
        ssize_t n = read_attr(*dev, view.files[static_cast<std::size_t>(k)], &text);
        if (n < 0) {
            append_be32(block, static_cast<std::int32_t>(n));
            continue;
        }
        std::string value = value_bytes(text);
        append_be32(block, static_cast<std::int32_t>(value.size()));
        block += value;
        block.append((4 - value.size() % 4) % 4, '\0');
    }
    std::string out = status_line(static_cast<long long>(block.size()));
    out += block;
    out += '\n';
    return send_all(out) ? Next::Continue : Next::Close;
}

Session::Next Session::handle_write(const Command& cmd) {
    // A count no client could mean is refused before reading anything; any other payload is
    // always consumed, so that it is never taken for commands.
    if (cmd.number > kMaxWritePayload)
        return reply(-EINVAL);
    // The command's names point into the input buffer, which the payload may overwrite.
    const std::string device(cmd.device);
    const std::string channel(cmd.channel);
    const std::string attr(cmd.attr);
    std::string payload;
    const bool keep = cmd.number <= kMaxAttrPayload;
    // While the payload comes the connection waits for its client, as between requests.
    if (!wait_for_client() || !read_payload(cmd.number, keep ? &payload : nullptr) ||
        !start_work(Permit::Needed))
        return Next::Close;
    ServedDevice* dev = m_context.find_device(device);
    if (!dev)
        return reply(-ENODEV);
    if (attr.empty())
        return reply(-EINVAL); // writing every attribute at once is not offered
    const iio::ViewFile* file = nullptr;
    int ret = m_context.find_attr(*dev, cmd.attr_class, cmd.output, channel, attr, &file);
    if (ret < 0)
        return reply(ret);
    if (!keep)
        return reply(-EINVAL);
    const std::string_view text = write_text(payload);
    ssize_t written = iio::view_write(dev->iio_device(), *file, text.data(), text.size());
    // A handler that took the whole text took all the client sent, its terminating NUL too: the
    // reply counts the payload, as a write of the same bytes to the sysfs file would.
    if (written >= 0 && static_cast<std::size_t>(written) == text.size())
        written = static_cast<ssize_t>(payload.size());
    return reply(written);
}

Session::Next Session::handle_open(const Command& cmd) {
    ServedDevice* dev = m_context.find_device(cmd.device);
    if (!dev)
        return reply(-ENODEV);
    if (m_stream)
        return reply(-EBUSY);
    // Cyclic buffers are for output devices; the unit streams inputs only.
    if (cmd.cyclic || cmd.number == 0 || cmd.number > 0xFFFFFFFFull)
        return reply(-EINVAL);
    std::vector<bool> channels;
    int ret = parse_mask(cmd.mask, dev->view(), &channels);
    if (ret < 0)
        return reply(ret);
    std::unique_ptr<Stream> stream;
    ret = dev->open_stream(
        channels, static_cast<unsigned>(cmd.number), peer_name(m_fd), [this] { return client_gone(); },
        &stream);
    if (ret < 0)
        return reply(ret);
    m_stream = std::move(stream);
    if (m_slot)
        m_slot->set_streaming(true);
    m_stream_device = dev;
    m_stream_mask = std::string(cmd.mask);
    m_carry.clear();
    return reply(0);
}

bool Session::send_chunk(const Stream::Piece* pieces, int count, std::size_t bytes, bool first) {
    std::string header = status_line(static_cast<long long>(m_carry.size() + bytes));
    if (first) {
        header += m_stream_mask;
        header += '\n';
    }
    constexpr int kMaxIov = 2 + kMaxPieces;
    iovec iov[kMaxIov];
    int n_iov = 0;
    iov[n_iov++] = {header.data(), header.size()};
    if (!m_carry.empty())
        iov[n_iov++] = {m_carry.data(), m_carry.size()};
    for (int i = 0; i < count && bytes > 0 && n_iov < kMaxIov; ++i) {
        const std::size_t take = std::min(bytes, pieces[i].bytes);
        iov[n_iov++] = {const_cast<std::uint8_t*>(pieces[i].data), take};
        bytes -= take;
    }
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = static_cast<std::size_t>(n_iov);
    while (msg.msg_iovlen > 0) {
        ssize_t n = ::sendmsg(m_fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EAGAIN) {
            if (!wait_until_writable())
                return false;
            continue;
        }
        if (n <= 0)
            return false;
        m_sent += static_cast<std::uint64_t>(n);
        auto left = static_cast<std::size_t>(n);
        while (msg.msg_iovlen > 0 && left >= msg.msg_iov->iov_len) {
            left -= msg.msg_iov->iov_len;
            ++msg.msg_iov;
            --msg.msg_iovlen;
        }
        if (msg.msg_iovlen > 0) {
            msg.msg_iov->iov_base = static_cast<char*>(msg.msg_iov->iov_base) + left;
            msg.msg_iov->iov_len -= left;
        }
    }
    m_stall_since = 0;
    return true;
}

Session::Next Session::handle_readbuf(const Command& cmd) {
    ServedDevice* dev = m_context.find_device(cmd.device);
    if (!dev)
        return reply(-ENODEV);
    if (!m_stream || m_stream_device != dev)
        return reply(-EBADF);
    if (cmd.number > kMaxReadbufBytes)
        return reply(-EINVAL);
    const std::size_t sample = m_stream->sample_bytes();
    // Whole samples only, and never more than asked for.
    const std::uint64_t wanted = cmd.number / sample * sample;
    if (wanted == 0)
        return reply(0);

    using Clock = std::chrono::steady_clock;
    std::uint64_t sent = 0;
    bool first = true;
    const auto started = Clock::now();
    auto last_data = started;
    Stream::Piece pieces[kMaxPieces];
    while (sent < wanted) {
        if (!first && m_carry.empty() && Clock::now() - started >= kShortReadAfter)
            return reply(0);
        int count = m_stream->peek(pieces, kMaxPieces,
                                   std::chrono::duration_cast<std::chrono::nanoseconds>(kWaitSlice).count());
        if (count == -EAGAIN) {
            if (m_stopping || client_gone())
                return Next::Close;
            if (m_timeout_ms && Clock::now() - last_data >= std::chrono::milliseconds(m_timeout_ms)) {
                // Nothing at all: the read failed; some data: a short read.
                return reply(first ? -ETIMEDOUT : 0);
            }
            continue;
        }
        if (count < 0)
            return reply(first ? count : 0);
        last_data = Clock::now();

        std::size_t avail = 0;
        for (int i = 0; i < count; ++i)
            avail += pieces[i].bytes;
        // Whole samples of what is there (a sample split across blocks may span two pieces).
        const std::size_t total = static_cast<std::size_t>(
            std::min<std::uint64_t>(m_carry.size() + avail, wanted - sent) / sample * sample);
        if (total == 0) {
            // Not one whole sample yet: its start is held until the rest of it comes.
            for (int i = 0; i < count; ++i)
                m_carry.insert(m_carry.end(), pieces[i].data, pieces[i].data + pieces[i].bytes);
            m_stream->consume(avail);
            continue;
        }
        const std::size_t from_pieces = total - m_carry.size();
        if (!send_chunk(pieces, count, from_pieces, first))
            return Next::Close;
        m_stream->consume(from_pieces);
        m_carry.clear();
        sent += total;
        first = false;
    }
    return Next::Continue;
}

} // namespace server
