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

class IioDevice final : public ServedDevice {
public:
    IioDevice(iio_dev* indio_dev, kernel::Kernel& unit, SharedStreamOptions stream)
        : m_dev(indio_dev), m_view(*iio::device_view(indio_dev)),
          m_stream(indio_dev, unit, std::move(stream)) {}

    const iio::DeviceView& view() const override { return m_view; }
    iio_dev* iio_device() const override { return m_dev; }

    int open_stream(const std::vector<bool>& channels, unsigned samples, std::string_view client,
                    std::function<bool()> client_gone, std::unique_ptr<Stream>* stream) override {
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
        if (!iio::buffer_state(m_dev).present)
            return -ENODEV;
        return m_stream.join(scan_mask, samples, std::string(client), std::move(client_gone), stream);
    }

private:
    iio_dev* m_dev;
    const iio::DeviceView& m_view;
    SharedStream m_stream; // every client's stream of the device
};

} // namespace

std::unique_ptr<ServedDevice> make_iio_device(iio_dev* indio_dev, kernel::Kernel& unit,
                                              SharedStreamOptions stream) {
    if (!iio::device_view(indio_dev))
        return nullptr;
    return std::make_unique<IioDevice>(indio_dev, unit, std::move(stream));
}

} // namespace server
