// One device's stream shared by its network clients: the union of their channels, a pump that
// hands every filled block out, and a queue per client.
#include "server/shared_stream.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>

#include "iio/buffer.h"
#include "iio/view.h"
#include "kernel/errno.h"
#include "kernel/kernel.h"

namespace server {

namespace {

// How long the pump waits for a block before it looks at whether a restart or a stop wants it.
constexpr std::uint64_t kPumpSliceNs = 20'000'000;
// Filled blocks the pump takes in one look.
constexpr std::size_t kPumpViews = 16;
// A client's queue grows and shrinks by chunks of whole scans, from about 16 KiB for a client that
// keeps up to 1 MiB for one with a long backlog (fewer, larger pieces to send).
constexpr std::size_t kMinChunkBytes = 16 * 1024;
constexpr std::size_t kMaxChunkBytes = 1024 * 1024;
// Bytes of read chunks a queue keeps for reuse; the pump frees what is beyond, so that the
// session sending them never waits for memory to go back to the system.
constexpr std::size_t kSpareBytes = 4 * 1024 * 1024;

// Bytes of one scan element of scan index `index`.
unsigned element_bytes(const iio::DeviceView& view, int index) {
    for (const iio::ViewChannel& c : view.channels)
        if (c.scan_index == index)
            return c.storage_bytes;
    return 0;
}

} // namespace

// A run of bytes copied from each scan of the running stream into each scan of a client.
struct Run {
    std::size_t from = 0;
    std::size_t to = 0;
    std::size_t bytes = 0;
};

class SharedStream::Client final : public Stream {
public:
    Client(SharedStream& owner, std::uint64_t mask, std::size_t sample_bytes, std::string who)
        : m_owner(owner), m_mask(mask), m_sample_bytes(sample_bytes),
          m_bound(owner.m_options.queue_scans * sample_bytes), m_who(std::move(who)) {}
    ~Client() override { m_owner.leave(this); }

    std::size_t sample_bytes() const override { return m_sample_bytes; }
    std::uint64_t mask() const { return m_mask; }
    const std::string& who() const { return m_who; }
    // A client whose join failed leaves nothing behind.
    void abandon() { m_abandoned = true; }
    bool abandoned() const { return m_abandoned; }

    int peek(Piece* pieces, std::size_t max_pieces, std::uint64_t host_timeout_ns) override {
        std::unique_lock<std::mutex> lock(m_m);
        if (m_queued == 0 && !m_error && host_timeout_ns) {
            const auto deadline =
                std::chrono::steady_clock::now() +
                std::chrono::nanoseconds(std::min<std::uint64_t>(host_timeout_ns, 1ull << 62));
            m_cv.wait_until(lock, deadline, [this] { return m_queued > 0 || m_error; });
        }
        if (m_queued == 0)
            return m_error ? m_error : -EAGAIN;
        // What the pump has published: a batch it is still appending is not shown in part.
        int n = 0;
        std::size_t offset = m_read;
        std::size_t left = m_queued;
        for (auto it = m_chunks.begin();
             it != m_chunks.end() && left > 0 && static_cast<std::size_t>(n) < max_pieces; ++it) {
            const std::size_t bytes = std::min(left, it->fill - offset);
            if (bytes > 0)
                pieces[n++] = {it->data.get() + offset, bytes};
            left -= bytes;
            offset = 0;
        }
        m_reading = true;
        return n;
    }

    void consume(std::size_t bytes) override {
        std::lock_guard<std::mutex> guard(m_m);
        m_reading = false;
        if (m_cut) {
            drop();
            return;
        }
        bytes = std::min(bytes, m_queued);
        m_queued -= bytes;
        while (!m_chunks.empty()) {
            Chunk& front = m_chunks.front();
            const std::size_t take = std::min(bytes, front.fill - m_read);
            m_read += take;
            bytes -= take;
            // Read out and full (the pump appends to it no more): recycled.
            if (m_read < front.fill || front.fill + m_sample_bytes <= front.capacity)
                break;
            m_spare_bytes += front.capacity;
            m_spare.push_back(std::move(front));
            m_chunks.pop_front();
            m_read = 0;
        }
    }

    // The runs of this client's channels in scans of the running stream's mask.
    void lay_out(const std::vector<Run>& runs, bool whole) {
        std::lock_guard<std::mutex> guard(m_m);
        m_runs = runs;
        m_whole = whole;
    }

    // Appends `count` scans of the running stream (scan_bytes each) as this client's. False when
    // it has fallen behind its bound: its stream is cut off.
    bool append(const std::uint8_t* scans, std::size_t count, std::size_t scan_bytes) {
        std::lock_guard<std::mutex> guard(m_m);
        if (m_error)
            return true;
        if (m_queued + m_pending + count * m_sample_bytes > m_bound) {
            m_error = -EPIPE;
            m_cut = true;
            if (!m_reading)
                drop();
            m_cv.notify_all();
            return false;
        }
        while (count > 0) {
            if (m_chunks.empty() || m_chunks.back().fill + m_sample_bytes > m_chunks.back().capacity)
                add_chunk(count * m_sample_bytes);
            Chunk& tail = m_chunks.back();
            const std::size_t fit = std::min(count, (tail.capacity - tail.fill) / m_sample_bytes);
            std::uint8_t* out = tail.data.get() + tail.fill;
            if (m_whole) {
                std::memcpy(out, scans, fit * scan_bytes);
            } else {
                for (std::size_t k = 0; k < fit; ++k, out += m_sample_bytes, scans += scan_bytes)
                    for (const Run& r : m_runs)
                        std::memcpy(out + r.to, scans + r.from, r.bytes);
            }
            if (m_whole)
                scans += fit * scan_bytes;
            tail.fill += fit * m_sample_bytes;
            m_pending += fit * m_sample_bytes;
            count -= fit;
        }
        return true;
    }

    // Frees the read chunks beyond the few kept for reuse (the pump's, off the sending path).
    void trim_spares() {
        std::vector<Chunk> extra;
        {
            std::lock_guard<std::mutex> guard(m_m);
            while (m_spare_bytes > kSpareBytes && !m_spare.empty()) {
                m_spare_bytes -= m_spare.front().capacity;
                extra.push_back(std::move(m_spare.front()));
                m_spare.erase(m_spare.begin());
            }
        }
    }

    // Shows the client what the pump appended since the last publication, all at once.
    void publish() {
        std::lock_guard<std::mutex> guard(m_m);
        if (!m_pending)
            return;
        m_queued += m_pending;
        m_pending = 0;
        m_cv.notify_all();
    }

    // The stream ended under the client: what it has queued stays readable, then `error`.
    void end(int error) {
        std::lock_guard<std::mutex> guard(m_m);
        if (!m_error)
            m_error = error;
        m_cv.notify_all();
    }
    // A restart brought the stream back: a client the end had told nothing yet goes on.
    void resume() {
        std::lock_guard<std::mutex> guard(m_m);
        if (!m_cut)
            m_error = 0;
    }

private:
    struct Chunk {
        std::unique_ptr<std::uint8_t[]> data;
        std::size_t capacity = 0; // whole scans
        std::size_t fill = 0;
    };

    // A chunk for `wanted` more bytes, sized by the backlog it joins. Holds m_m.
    void add_chunk(std::size_t wanted) {
        std::size_t bytes = kMinChunkBytes;
        while (bytes < kMaxChunkBytes && bytes < m_queued + m_pending + wanted)
            bytes *= 2;
        bytes = std::max<std::size_t>(1, bytes / m_sample_bytes) * m_sample_bytes;
        if (!m_spare.empty() && m_spare.back().capacity >= bytes) {
            m_spare_bytes -= m_spare.back().capacity;
            m_chunks.push_back(std::move(m_spare.back()));
            m_spare.pop_back();
            m_chunks.back().fill = 0;
            return;
        }
        Chunk c;
        c.data.reset(new std::uint8_t[bytes]);
        c.capacity = bytes;
        m_chunks.push_back(std::move(c));
    }
    // Gives back the memory of a cut-off queue. Holds m_m.
    void drop() {
        m_chunks.clear();
        m_spare.clear();
        m_spare_bytes = 0;
        m_queued = 0;
        m_pending = 0;
        m_read = 0;
    }

    SharedStream& m_owner;
    const std::uint64_t m_mask;
    const std::size_t m_sample_bytes;
    const std::size_t m_bound; // bytes
    const std::string m_who;
    bool m_abandoned = false;

    // Guards the queue; the pump appends under it and the client's session peeks and consumes.
    std::mutex m_m;
    std::condition_variable m_cv;
    std::deque<Chunk> m_chunks;
    std::vector<Chunk> m_spare;
    std::size_t m_spare_bytes = 0;
    std::size_t m_read = 0;    // bytes of the front chunk read
    std::size_t m_queued = 0;  // unread bytes the client may see
    std::size_t m_pending = 0; // appended after them, not yet published
    int m_error = 0;           // told once the queue is read out (at once when cut off)
    bool m_cut = false;        // fell behind its bound
    bool m_reading = false;    // the session holds views into the chunks (between peek and consume)
    std::vector<Run> m_runs;   // set by the pump's owner under its lock
    bool m_whole = false;      // the client's scans are the running stream's
};

SharedStream::SharedStream(iio_dev* indio_dev, kernel::Kernel& unit, SharedStreamOptions options)
    : m_dev(indio_dev), m_unit(unit), m_options(std::move(options)) {}

SharedStream::~SharedStream() {
    // Every client has left (their sessions end before the served devices go).
    std::unique_lock<std::mutex> lock(m_m);
    m_stop = true;
    m_claim.cancel();
    m_pump_idle.notify_all();
    lock.unlock();
    if (m_pump.joinable())
        m_pump.join();
    m_claim.release();
}

bool SharedStream::all_gone() {
    std::lock_guard<std::mutex> guard(m_gone_m);
    for (auto& [client, gone] : m_gone)
        if (!gone || !gone())
            return false;
    return true;
}

int SharedStream::join(std::uint64_t scan_mask, unsigned samples, std::string who, std::function<bool()> gone,
                       std::unique_ptr<Stream>* out) {
    const std::size_t sample_bytes = iio::scan_bytes(m_dev, scan_mask);
    if (!scan_mask || !sample_bytes)
        return -EINVAL;
    auto client = std::unique_ptr<Client>(new Client(*this, scan_mask, sample_bytes, std::move(who)));
    std::lock_guard<std::mutex> life(m_life_m);
    {
        std::lock_guard<std::mutex> guard(m_gone_m);
        m_gone.emplace_back(client.get(), std::move(gone));
    }
    std::unique_lock<std::mutex> lock(m_m);
    int ret = 0;
    if (!m_claim.held()) {
        ret = iio::BufferClaim::start_stream(
            m_dev, scan_mask, samples, [this] { return all_gone(); }, &m_claim);
        if (ret == 0) {
            m_mask = scan_mask;
            m_length = samples;
            m_error = 0;
            m_split.clear();
            m_scan_bytes = m_claim.scan_bytes();
            m_stop = false;
            m_pump_parked = false;
            m_pump = std::thread([this] { pump(); });
        }
    } else if ((scan_mask & ~m_mask) || m_error) {
        ret = restart(lock, m_mask | scan_mask);
    }
    if (ret < 0) {
        lock.unlock();
        std::lock_guard<std::mutex> guard(m_gone_m);
        m_gone.erase(std::remove_if(m_gone.begin(), m_gone.end(),
                                    [&](const auto& g) { return g.first == client.get(); }),
                     m_gone.end());
        client->abandon();
        return ret;
    }
    m_clients.push_back(client.get());
    lay_out(*client);
    *out = std::move(client);
    return 0;
}

void SharedStream::leave(Client* client) {
    if (client->abandoned())
        return;
    std::lock_guard<std::mutex> life(m_life_m);
    {
        std::lock_guard<std::mutex> guard(m_gone_m);
        m_gone.erase(
            std::remove_if(m_gone.begin(), m_gone.end(), [&](const auto& g) { return g.first == client; }),
            m_gone.end());
    }
    std::unique_lock<std::mutex> lock(m_m);
    m_clients.erase(std::remove(m_clients.begin(), m_clients.end(), client), m_clients.end());
    if (!m_clients.empty())
        return;
    // The last client: the pump stops and the stream with it, so that the device is free at once.
    m_stop = true;
    m_claim.cancel();
    m_pump_idle.notify_all();
    lock.unlock();
    if (m_pump.joinable())
        m_pump.join();
    lock.lock();
    m_claim.release();
    m_mask = 0;
    m_scan_bytes = 0;
    m_split.clear();
    m_error = 0;
}

int SharedStream::restart(std::unique_lock<std::mutex>& lock, std::uint64_t mask) {
    // The pump lets go of the claim's blocks first: a restart hands them back to the hardware.
    m_restart_wanted = true;
    m_pump_idle.notify_all();
    m_pump_idle.wait(lock, [this] { return m_pump_parked; });
    int ret = m_claim.restart_stream(mask, m_length);
    if (ret < 0 && mask != m_mask)
        m_claim.restart_stream(m_mask, m_length); // the running clients go on with what they had
    const bool running = iio::buffer_state(m_dev).enabled;
    if (ret == 0)
        m_mask = mask;
    if (running) {
        m_scan_bytes = m_claim.scan_bytes();
        m_split.clear();
        m_error = 0;
        for (Client* c : m_clients) {
            c->resume();
            lay_out(*c);
        }
    } else {
        m_error = ret < 0 ? ret : -EBADF;
        for (Client* c : m_clients)
            c->end(m_error);
    }
    m_restart_wanted = false;
    m_pump_idle.notify_all();
    return ret;
}

void SharedStream::lay_out(Client& client) {
    const iio::DeviceView& view = *iio::device_view(m_dev);
    std::vector<Run> runs;
    const std::uint64_t mask = client.mask();
    for (int index = 0; index < 64; ++index) {
        if (!(mask >> index & 1))
            continue;
        const int from = iio::scan_offset(m_dev, m_mask, index);
        const int to = iio::scan_offset(m_dev, mask, index);
        const std::size_t bytes = element_bytes(view, index);
        if (from < 0 || to < 0 || bytes == 0)
            continue;
        if (!runs.empty() && runs.back().from + runs.back().bytes == static_cast<std::size_t>(from) &&
            runs.back().to + runs.back().bytes == static_cast<std::size_t>(to))
            runs.back().bytes += bytes;
        else
            runs.push_back({static_cast<std::size_t>(from), static_cast<std::size_t>(to), bytes});
    }
    client.lay_out(runs, mask == m_mask);
}

void SharedStream::deliver(const std::uint8_t* scans, std::size_t count) {
    for (Client* c : m_clients)
        if (!c->append(scans, count, m_scan_bytes)) {
            const std::string line = iio::device_view(m_dev)->name + ": " + c->who() + " fell more than " +
                                     std::to_string(m_options.queue_scans) +
                                     " scans behind its stream; its stream is closed";
            if (m_options.warn)
                m_options.warn(line);
            else
                std::fprintf(stderr, "%s\n", line.c_str());
        }
}

void SharedStream::pump() {
    kernel::Scope scope(m_unit);
    std::unique_lock<std::mutex> lock(m_m);
    iio::BlockView views[kPumpViews];
    while (!m_stop) {
        if (m_restart_wanted || m_error) {
            m_pump_parked = true;
            m_pump_idle.notify_all();
            m_pump_idle.wait(lock, [this] { return m_stop || (!m_restart_wanted && !m_error); });
            m_pump_parked = false;
            continue;
        }
        lock.unlock();
        const int n = m_claim.peek(views, kPumpViews, kPumpSliceNs);
        lock.lock();
        if (n == -EAGAIN) {
            for (Client* c : m_clients)
                c->trim_spares();
            continue;
        }
        if (n < 0) {
            // The buffer was taken down under the stream: every client is told once its queue
            // is read out.
            m_error = n;
            for (Client* c : m_clients)
                c->end(n);
            continue;
        }
        std::size_t taken = 0;
        for (int i = 0; i < n; ++i) {
            const std::uint8_t* data = views[i].data;
            std::size_t left = views[i].bytes;
            taken += left;
            if (!m_split.empty()) {
                const std::size_t fill = std::min(left, m_scan_bytes - m_split.size());
                m_split.insert(m_split.end(), data, data + fill);
                data += fill;
                left -= fill;
                if (m_split.size() < m_scan_bytes)
                    continue;
                deliver(m_split.data(), 1);
                m_split.clear();
            }
            const std::size_t whole = left / m_scan_bytes;
            if (whole)
                deliver(data, whole);
            m_split.assign(data + whole * m_scan_bytes, data + left);
        }
        for (Client* c : m_clients) {
            c->publish();
            c->trim_spares();
        }
        m_claim.consume(taken);
    }
    m_pump_parked = true;
    m_pump_idle.notify_all();
}

} // namespace server
