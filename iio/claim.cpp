// The claim on a device's buffer, the one door to its stream, and the holds that keep a stream
// from starting under a handler's check of idle acquisition.
#include "iio/claim.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "iio/buffer.h"
#include "iio/core_internal.h"
#include "iio/view.h"
#include "kernel/errno.h"
#include "kernel/kernel.h"

namespace iio {

namespace {

// How long a claimant waits at most for a holder whose client has gone but who has not noticed
// yet (a connection notices at its next receive, send or wait for samples). A holder already
// releasing is waited for to the end: its release is under way and always completes.
constexpr auto kHolderLeaving = std::chrono::seconds(2);

int take(iio_dev* indio_dev, BufferUser user, std::function<bool()> gone) {
    if (!indio_dev || !indio_dev->impl || !buffer_state(indio_dev).present)
        return -ENODEV;
    ClaimRecord& c = indio_dev->impl->claim;
    std::unique_lock<std::mutex> lock(c.m);
    const auto deadline = std::chrono::steady_clock::now() + kHolderLeaving;
    while (c.state != ClaimRecord::State::Free) {
        if (c.state == ClaimRecord::State::Releasing) {
            c.released.wait(lock);
            continue;
        }
        if (!(c.gone && c.gone()) || std::chrono::steady_clock::now() >= deadline)
            return -EBUSY;
        c.released.wait_until(lock, deadline);
    }
    c.state = ClaimRecord::State::Held;
    c.user = user;
    c.gone = std::move(gone);
    c.cancelled = false;
    return 0;
}

// What ending a claim does to a stream the holder started.
enum class StreamAtEnd { Stop, Leave };

void end(iio_dev* indio_dev, StreamAtEnd at_end) {
    ClaimRecord& c = indio_dev->impl->claim;
    bool disable;
    {
        std::lock_guard<std::mutex> guard(c.m);
        if (c.state != ClaimRecord::State::Held)
            return;
        disable = at_end == StreamAtEnd::Stop && c.user == BufferUser::Stream;
        c.state = ClaimRecord::State::Releasing;
        c.gone = nullptr;
    }
    if (disable)
        buffer_disable(indio_dev);
    {
        std::lock_guard<std::mutex> guard(c.m);
        c.state = ClaimRecord::State::Free;
    }
    c.released.notify_all();
}

int configure_and_enable(iio_dev* indio_dev, u64 scan_mask, unsigned length) {
    int ret = buffer_set_scan_mask(indio_dev, scan_mask);
    if (ret == 0)
        ret = buffer_set_length(indio_dev, length);
    if (ret == 0)
        ret = buffer_enable(indio_dev);
    return ret;
}

} // namespace

BufferClaim::BufferClaim(BufferClaim&& other) noexcept : m_dev(other.m_dev) {
    other.m_dev = nullptr;
}

BufferClaim& BufferClaim::operator=(BufferClaim&& other) noexcept {
    if (this != &other) {
        release();
        m_dev = other.m_dev;
        other.m_dev = nullptr;
    }
    return *this;
}

int BufferClaim::claim_reader(iio_dev* indio_dev, std::function<bool()> gone, BufferClaim* out) {
    int ret = take(indio_dev, BufferUser::Reader, std::move(gone));
    if (ret < 0)
        return ret;
    *out = BufferClaim();
    out->m_dev = indio_dev;
    return 0;
}

int BufferClaim::start_stream(iio_dev* indio_dev, u64 scan_mask, unsigned length, std::function<bool()> gone,
                              BufferClaim* out) {
    int ret = take(indio_dev, BufferUser::Stream, std::move(gone));
    if (ret < 0)
        return ret;
    ret = configure_and_enable(indio_dev, scan_mask, length);
    if (ret < 0) {
        end(indio_dev, StreamAtEnd::Leave); // a failed enable undid itself; one by others stays
        return ret;
    }
    *out = BufferClaim();
    out->m_dev = indio_dev;
    return 0;
}

void BufferClaim::release() {
    if (!m_dev)
        return;
    iio_dev* dev = m_dev;
    m_dev = nullptr;
    end(dev, StreamAtEnd::Stop);
}

int BufferClaim::restart_stream(u64 scan_mask, unsigned length) {
    if (!m_dev || m_dev->impl->claim.user != BufferUser::Stream)
        return -EBADF;
    buffer_disable(m_dev);
    return configure_and_enable(m_dev, scan_mask, length);
}

int BufferClaim::peek(BlockView* views, size_t max_views, u64 host_timeout_ns) {
    if (!m_dev)
        return -EBADF;
    return buffer_peek_blocks(m_dev, views, max_views, host_timeout_ns, &m_dev->impl->claim.cancelled);
}

void BufferClaim::consume(size_t bytes) {
    if (m_dev)
        buffer_consume(m_dev, bytes);
}

ssize_t BufferClaim::read(char* out, size_t size, u64 host_timeout_ns) {
    if (!m_dev)
        return -EBADF;
    kernel::Scope scope(device_kernel(m_dev));
    size_t got = 0;
    size_t datum = 0; // the scan size cannot change while the buffer runs: read once
    while (got < size) {
        BlockView view;
        int ret =
            buffer_peek_blocks(m_dev, &view, 1, got ? 0 : host_timeout_ns, &m_dev->impl->claim.cancelled);
        if (ret < 0) {
            if (got)
                break;
            return ret;
        }
        if (!datum)
            datum = std::max(1u, buffer_state(m_dev).bytes_per_datum);
        const size_t n = std::min(size - got, view.bytes) / datum * datum;
        if (n == 0)
            return got ? static_cast<ssize_t>(got) : -EINVAL; // not even one scan fits
        std::memcpy(out + got, view.data, n);
        buffer_consume(m_dev, n);
        got += n;
    }
    return static_cast<ssize_t>(got);
}

void BufferClaim::cancel() {
    if (!m_dev)
        return;
    m_dev->impl->claim.cancelled = true;
    buffer_wake_readers(m_dev);
}

u64 BufferClaim::scan_mask() const {
    return m_dev ? buffer_state(m_dev).scan_mask : 0;
}

unsigned BufferClaim::scan_bytes() const {
    return m_dev ? buffer_state(m_dev).bytes_per_datum : 0;
}

void start_begin(iio_dev* indio_dev) {
    StartHolds& h = indio_dev->impl->holds;
    std::unique_lock<std::mutex> lock(h.m);
    ++h.starting;
    // A thread that holds a start off itself does not wait for its own hold.
    const std::thread::id me = std::this_thread::get_id();
    h.changed.wait(lock, [&h, me] {
        return h.holders.empty() || (h.holders.size() == 1 && h.holders.front().first == me);
    });
}

void start_done(iio_dev* indio_dev) {
    StartHolds& h = indio_dev->impl->holds;
    {
        std::lock_guard<std::mutex> guard(h.m);
        --h.starting;
    }
    h.changed.notify_all();
}

int hold_buffer_start(iio_dev* indio_dev) {
    if (!indio_dev || !indio_dev->impl)
        return -ENODEV;
    StartHolds& h = indio_dev->impl->holds;
    const std::thread::id me = std::this_thread::get_id();
    std::lock_guard<std::mutex> guard(h.m);
    for (auto& [id, depth] : h.holders)
        if (id == me) {
            ++depth;
            return 0;
        }
    if (h.starting)
        return -EBUSY;
    h.holders.emplace_back(me, 1);
    return 0;
}

void release_buffer_start(iio_dev* indio_dev) {
    if (!indio_dev || !indio_dev->impl)
        return;
    StartHolds& h = indio_dev->impl->holds;
    const std::thread::id me = std::this_thread::get_id();
    {
        std::lock_guard<std::mutex> guard(h.m);
        auto it =
            std::find_if(h.holders.begin(), h.holders.end(), [me](const auto& e) { return e.first == me; });
        if (it == h.holders.end() || --it->second > 0)
            return;
        h.holders.erase(it);
    }
    h.changed.notify_all();
}

} // namespace iio
