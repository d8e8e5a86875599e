// One device's stream shared by its network clients: the union of their channels, a pump that
// hands every filled block out, and a queue per client.
#include "server/shared_stream.h"

#include <sys/mman.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <new>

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
// A client's queue grows by blocks of whole scans, from about 16 KiB for a client that keeps up to
// 1 MiB for one with a long backlog (fewer, larger pieces to send); the running stream's own
// scans, which every client of the whole union shares, go in blocks of 256 KiB.
constexpr std::size_t kMinBlockBytes = 16 * 1024;
constexpr std::size_t kMaxBlockBytes = 1024 * 1024;
constexpr std::size_t kUnionBlockBytes = 256 * 1024;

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

// Memory of whole scans, mapped for itself so that it goes back to the system when freed. Shared
// by the queues that hold a part of it; the pump writes past what it has published while sessions
// read what was published.
struct SharedStream::Block {
    explicit Block(std::size_t bytes) : capacity(bytes) {
        void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED)
            throw std::bad_alloc();
        data = static_cast<std::uint8_t*>(p);
    }
    ~Block() { ::munmap(data, capacity); }
    Block(const Block&) = delete;
    Block& operator=(const Block&) = delete;
    std::uint8_t* data = nullptr;
    const std::size_t capacity;
    std::size_t fill = 0; // the pump's
};

// Blocks read out wait here for reuse while the stream runs, up to a few MiB; beyond that, and
// once the stream has stopped, their memory goes back to the system. Reuse spares the page faults
// of fresh memory, which would cost more than the copy; a stopped stream keeps nothing, so that
// streams of every size coming and going do not leave a device holding blocks of each.
struct SharedStream::BlockPool {
    static constexpr std::size_t kKeptBytes = 8 * 1024 * 1024;
    std::mutex m;
    std::vector<Block*> kept;
    std::size_t kept_bytes = 0;
    bool keeping = false;

    ~BlockPool() { keep(false); }
    void keep(bool on) {
        std::vector<Block*> gone;
        {
            std::lock_guard<std::mutex> guard(m);
            keeping = on;
            if (!on) {
                gone.swap(kept);
                kept_bytes = 0;
            }
        }
        for (Block* b : gone)
            delete b;
    }
    Block* take(std::size_t capacity) {
        {
            std::lock_guard<std::mutex> guard(m);
            for (auto it = kept.begin(); it != kept.end(); ++it)
                if ((*it)->capacity == capacity) {
                    Block* b = *it;
                    kept.erase(it);
                    kept_bytes -= capacity;
                    b->fill = 0;
                    return b;
                }
        }
        return new Block(capacity);
    }
    void give_back(Block* b) {
        {
            std::lock_guard<std::mutex> guard(m);
            if (keeping && kept_bytes + b->capacity <= kKeptBytes) {
                kept.push_back(b);
                kept_bytes += b->capacity;
                return;
            }
        }
        delete b;
    }
};

std::shared_ptr<SharedStream::Block> SharedStream::new_block(std::size_t capacity) {
    std::shared_ptr<BlockPool> pool = m_pool;
    return std::shared_ptr<Block>(pool->take(capacity), [pool](Block* b) { pool->give_back(b); });
}

// Whole scans the pump appends to a block and hands to the clients that take them.
struct SharedStream::Segment {
    std::shared_ptr<Block> block;
    std::size_t begin = 0;
    std::size_t end = 0;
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
        int n = 0;
        for (std::size_t k = 0; k < m_published && static_cast<std::size_t>(n) < max_pieces; ++k) {
            const Segment& seg = m_segments[k];
            const std::size_t from = seg.begin + (k == 0 ? m_read : 0);
            if (seg.end > from)
                pieces[n++] = {seg.block->data + from, seg.end - from};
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
        while (m_published > 0) {
            Segment& front = m_segments.front();
            const std::size_t take = std::min(bytes, front.end - front.begin - m_read);
            m_read += take;
            bytes -= take;
            if (m_read < front.end - front.begin)
                break;
            // Freed by the pump, off the sending path.
            m_read_out.push_back(std::move(front.block));
            m_segments.pop_front();
            --m_published;
            m_read = 0;
        }
    }

    // Where this client's channels lie in scans of the running stream; `whole`: its scans are
    // the running stream's, taken from the blocks the pump shares. Holds the owner's lock.
    void lay_out(const std::vector<Run>& runs, bool whole) {
        std::lock_guard<std::mutex> guard(m_m);
        m_runs = runs;
        m_whole = whole;
    }
    bool whole() const { return m_whole; }

    // Falls behind its bound with `bytes` more: its stream is cut off. Holds m_m.
    bool over_bound(std::size_t bytes) {
        if (m_queued + m_pending + bytes <= m_bound)
            return false;
        m_error = -EPIPE;
        m_cut = true;
        if (!m_reading)
            drop();
        m_cv.notify_all();
        return true;
    }

    // Takes a segment of a block the pump shares. False when it is cut off by it.
    bool take(const std::shared_ptr<Block>& block, std::size_t begin, std::size_t end) {
        std::lock_guard<std::mutex> guard(m_m);
        if (m_error)
            return true;
        if (over_bound(end - begin))
            return false;
        if (m_segments.size() > m_published && m_segments.back().block == block &&
            m_segments.back().end == begin)
            m_segments.back().end = end;
        else
            m_segments.push_back({block, begin, end});
        m_pending += end - begin;
        return true;
    }

    // Appends `count` scans of the running stream (scan_bytes each), this client's channels out
    // of each, to blocks of its own. False when it is cut off by them.
    bool append(const std::uint8_t* scans, std::size_t count, std::size_t scan_bytes) {
        std::lock_guard<std::mutex> guard(m_m);
        if (m_error)
            return true;
        if (over_bound(count * m_sample_bytes))
            return false;
        while (count > 0) {
            if (!m_own || m_own->fill + m_sample_bytes > m_own->capacity)
                m_own = new_block(count * m_sample_bytes);
            Block& b = *m_own;
            const std::size_t fit = std::min(count, (b.capacity - b.fill) / m_sample_bytes);
            std::uint8_t* out = b.data + b.fill;
            for (std::size_t k = 0; k < fit; ++k, out += m_sample_bytes, scans += scan_bytes)
                for (const Run& r : m_runs)
                    std::memcpy(out + r.to, scans + r.from, r.bytes);
            const std::size_t begin = b.fill;
            b.fill += fit * m_sample_bytes;
            if (m_segments.size() > m_published && m_segments.back().block == m_own &&
                m_segments.back().end == begin)
                m_segments.back().end = b.fill;
            else
                m_segments.push_back({m_own, begin, b.fill});
            m_pending += fit * m_sample_bytes;
            count -= fit;
        }
        return true;
    }

    // Shows the client what the pump handed it since the last publication, all at once.
    void publish() {
        std::lock_guard<std::mutex> guard(m_m);
        if (!m_pending)
            return;
        m_queued += m_pending;
        m_pending = 0;
        m_published = m_segments.size();
        m_cv.notify_all();
    }

    // Lets go of the blocks read out (the pump's, off the sending path).
    void free_read_out() {
        std::vector<std::shared_ptr<Block>> gone;
        std::lock_guard<std::mutex> guard(m_m);
        gone.swap(m_read_out);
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
    // A block for `wanted` more bytes, sized by the backlog it joins. Holds m_m.
    std::shared_ptr<Block> new_block(std::size_t wanted) {
        std::size_t bytes = kMinBlockBytes;
        while (bytes < kMaxBlockBytes && bytes < m_queued + m_pending + wanted)
            bytes *= 2;
        return m_owner.new_block(std::max<std::size_t>(1, bytes / m_sample_bytes) * m_sample_bytes);
    }
    // Gives back the memory of a cut-off queue. Holds m_m.
    void drop() {
        m_segments.clear();
        m_own.reset();
        m_queued = 0;
        m_pending = 0;
        m_published = 0;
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
    std::deque<Segment> m_segments; // the first m_published are the client's to read
    std::size_t m_published = 0;
    std::size_t m_read = 0;       // bytes of the front segment read
    std::size_t m_queued = 0;     // unread bytes the client may see
    std::size_t m_pending = 0;    // handed to it after them, not yet published
    std::shared_ptr<Block> m_own; // the block its own scans go to
    std::vector<std::shared_ptr<Block>> m_read_out;
    int m_error = 0;         // told once the queue is read out (at once when cut off)
    bool m_cut = false;      // fell behind its bound
    bool m_reading = false;  // the session holds views into the blocks (between peek and consume)
    std::vector<Run> m_runs; // set under the owner's lock
    bool m_whole = false;    // the client's scans are the running stream's
};

SharedStream::SharedStream(iio_dev* indio_dev, kernel::Kernel& unit, SharedStreamOptions options)
    : m_dev(indio_dev), m_unit(unit), m_options(std::move(options)), m_pool(std::make_shared<BlockPool>()) {}

SharedStream::~SharedStream() {
    // Every client has left (their sessions end before the served devices go).
    std::unique_lock<std::mutex> lock(m_m);
    stop_pump(lock);
    m_claim.release();
}

void SharedStream::stop_pump(std::unique_lock<std::mutex>& lock) {
    m_stop = true;
    m_claim.cancel();
    m_pump_idle.notify_all();
    lock.unlock();
    if (m_pump.joinable())
        m_pump.join();
    lock.lock();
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
            m_pool->keep(true);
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
    stop_pump(lock);
    m_claim.release();
    m_mask = 0;
    m_scan_bytes = 0;
    m_split.clear();
    m_union.reset();
    m_error = 0;
    m_pool->keep(false);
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
        m_union.reset(); // its scans are the old layout's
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
    std::vector<Client*> cut;
    bool any_whole = false;
    for (Client* c : m_clients) {
        if (c->whole())
            any_whole = true;
        else if (!c->append(scans, count, m_scan_bytes))
            cut.push_back(c);
    }
    // The running stream's own scans are copied once, into blocks every client of the whole
    // union shares.
    while (any_whole && count > 0) {
        if (!m_union || m_union->fill + m_scan_bytes > m_union->capacity)
            m_union = new_block(std::max<std::size_t>(1, kUnionBlockBytes / m_scan_bytes) * m_scan_bytes);
        const std::size_t fit = std::min(count, (m_union->capacity - m_union->fill) / m_scan_bytes);
        const std::size_t begin = m_union->fill;
        std::memcpy(m_union->data + begin, scans, fit * m_scan_bytes);
        m_union->fill += fit * m_scan_bytes;
        for (Client* c : m_clients)
            if (c->whole() && !c->take(m_union, begin, m_union->fill))
                cut.push_back(c);
        scans += fit * m_scan_bytes;
        count -= fit;
    }
    for (Client* c : cut) {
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
                c->free_read_out();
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
            c->free_read_out();
        }
        m_claim.consume(taken);
    }
    m_pump_parked = true;
    m_pump_idle.notify_all();
}

} // namespace server
