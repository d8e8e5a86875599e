// A registered IIO device served to network clients: a thin view over the device's view in the
// IIO core. The description, the names clients send and every read and write go through the core;
// the server adds only what the protocol has of its own (the client's sample layout, waits in host
// time).
#include "server/iio_device.h"

#include <algorithm>
#include <functional>

#include "iio/buffer.h"
#include "iio/iio.h"
#include "iio/view.h"
#include "kernel/errno.h"
#include "kernel/kernel.h"

namespace server {

namespace {

class IioDevice;

class IioStream final : public Stream {
public:
    IioStream(IioDevice& owner, std::size_t sample_bytes) : m_owner(owner), m_sample_bytes(sample_bytes) {}
    ~IioStream() override;
    std::size_t sample_bytes() const override { return m_sample_bytes; }
    int peek(Piece* pieces, std::size_t max_pieces, std::uint64_t host_timeout_ns) override;
    void consume(std::size_t bytes) override;

private:
    IioDevice& m_owner;
    std::size_t m_sample_bytes;
};

class IioDevice final : public ServedDevice {
public:
    IioDevice(iio_dev* indio_dev, kernel::Kernel& unit)
        : m_dev(indio_dev), m_unit(unit), m_view(*iio::device_view(indio_dev)) {}

    const iio::DeviceView& view() const override { return m_view; }
    iio_dev* iio_device() const override { return m_dev; }

    int open_stream(const std::vector<bool>& channels, unsigned samples, std::function<bool()> client_gone,
                    std::unique_ptr<Stream>* stream) override {
        u64 scan_mask = 0;
        std::size_t client_bytes = 0;
        for (std::size_t i = 0; i < channels.size() && i < m_view.channels.size(); ++i) {
            if (!channels[i])
                continue;
            const iio::ViewChannel& ch = m_view.channels[i];
            if (ch.scan_index < 0 || ch.scan_index >= 64)
                return -EINVAL;
            scan_mask |= 1ull << ch.scan_index;
            // The client's layout: each element aligned to its own size, no trailing padding.
            client_bytes = (client_bytes + ch.storage_bytes - 1) / ch.storage_bytes * ch.storage_bytes;
            client_bytes += ch.storage_bytes;
        }
        if (!scan_mask)
            return -EINVAL;
        // Both sides agree on the layout for scans of equal-sized elements, the only kind
        // streamed here; anything else would be demultiplexed wrongly by the client.
        if (client_bytes != iio::scan_bytes(m_dev, scan_mask))
            return -EOPNOTSUPP;
        int ret = iio::buffer_start_stream(m_dev, scan_mask, samples, std::move(client_gone));
        if (ret < 0)
            return ret;
        *stream = std::make_unique<IioStream>(*this, client_bytes);
        return 0;
    }

    int stream_peek(Stream::Piece* pieces, std::size_t max_pieces, std::uint64_t host_timeout_ns) {
        constexpr std::size_t kMaxViews = 32;
        iio::BlockView views[kMaxViews];
        int n =
            iio::buffer_peek_blocks(m_dev, views, std::min(max_pieces, kMaxViews), unit_ns(host_timeout_ns));
        for (int i = 0; i < n; ++i)
            pieces[i] = {views[i].data, views[i].bytes};
        return n;
    }
    void stream_consume(std::size_t bytes) { iio::buffer_consume(m_dev, bytes); }
    void stream_close() { iio::buffer_release(m_dev); }

private:
    // A wait of host time in the unit's time, which runs faster under a fast clock.
    std::uint64_t unit_ns(std::uint64_t host_ns) const {
        if (host_ns == 0)
            return 0;
        constexpr std::uint64_t kSecond = 1'000'000'000ull;
        std::uint64_t host_per_second = m_unit.clock().host_ns(kSecond);
        if (host_per_second == 0)
            return host_ns;
        long double unit = static_cast<long double>(host_ns) * kSecond / host_per_second;
        return unit > 1e18L ? 1'000'000'000'000'000'000ull : static_cast<std::uint64_t>(unit) + 1;
    }

    iio_dev* m_dev;
    kernel::Kernel& m_unit;
    const iio::DeviceView& m_view;
};

IioStream::~IioStream() {
    m_owner.stream_close();
}

int IioStream::peek(Piece* pieces, std::size_t max_pieces, std::uint64_t host_timeout_ns) {
    return m_owner.stream_peek(pieces, max_pieces, host_timeout_ns);
}

void IioStream::consume(std::size_t bytes) {
    m_owner.stream_consume(bytes);
}

} // namespace

std::unique_ptr<ServedDevice> make_iio_device(iio_dev* indio_dev, kernel::Kernel& unit) {
    if (!iio::device_view(indio_dev))
        return nullptr;
    return std::make_unique<IioDevice>(indio_dev, unit);
}

} // namespace server
