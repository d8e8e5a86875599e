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

iio::FileClass file_class(AttrClass c) {
    switch (c) {
    case AttrClass::Device:
        return iio::FileClass::Device;
    case AttrClass::Channel:
        return iio::FileClass::Channel;
    case AttrClass::Buffer:
        return iio::FileClass::Buffer;
    case AttrClass::Debug:
        break;
    }
    return iio::FileClass::Debug;
}

class IioDevice final : public ServedDevice {
public:
    IioDevice(iio_dev* indio_dev, kernel::Kernel& unit, SharedStreamOptions stream)
        : m_dev(indio_dev), m_view(*iio::device_view(indio_dev)),
          m_stream(indio_dev, unit, std::move(stream)) {
        describe();
    }

    const DeviceDesc& desc() const override { return m_desc; }

    int find_channel(bool output, std::string_view channel) const override {
        return iio::view_find_channel(m_dev, output, channel);
    }

    int find_attr(AttrClass attr_class, int channel, std::string_view name, AttrRef* ref) const override {
        const iio::ViewFile* f = iio::view_find(m_dev, file_class(attr_class), channel, name);
        if (!f)
            return -ENOENT;
        ref->attr_class = attr_class;
        ref->channel = channel;
        ref->file = static_cast<int>(f - m_view.files.data());
        return 0;
    }

    ssize_t read(const AttrRef& ref, std::string* text) override {
        const iio::ViewFile* f = file_of(ref);
        if (!f)
            return -ENOENT;
        char page[iio::kPageSize];
        ssize_t ret = iio::view_read(m_dev, *f, page);
        if (ret >= 0)
            text->assign(page, static_cast<std::size_t>(ret));
        return ret;
    }

    ssize_t write(const AttrRef& ref, std::string_view text) override {
        const iio::ViewFile* f = file_of(ref);
        if (!f)
            return -ENOENT;
        return iio::view_write(m_dev, *f, text.data(), text.size());
    }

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
    // The wire's description, copied from the core's view.
    void describe() {
        m_desc.id = m_view.id;
        m_desc.name = m_view.name;
        for (const iio::ViewChannel& c : m_view.channels) {
            ChannelDesc ch;
            ch.id = c.id;
            ch.name = c.name;
            ch.output = c.output;
            ch.scan_index = c.scan_index;
            ch.format = c.format;
            ch.storage_bytes = c.storage_bytes;
            for (int k : c.attrs)
                ch.attrs.push_back({m_view.files[k].name, m_view.files[k].path});
            m_desc.channels.push_back(std::move(ch));
        }
        for (int k : m_view.device_attrs)
            m_desc.attrs.push_back(m_view.files[k].name);
        for (int k : m_view.buffer_attrs)
            m_desc.buffer_attrs.push_back(m_view.files[k].name);
        for (int k : m_view.debug_attrs)
            m_desc.debug_attrs.push_back(m_view.files[k].name);
    }

    const iio::ViewFile* file_of(const AttrRef& ref) const {
        if (ref.file >= 0)
            return static_cast<std::size_t>(ref.file) < m_view.files.size()
                       ? &m_view.files[static_cast<std::size_t>(ref.file)]
                       : nullptr;
        const std::vector<int>* list = nullptr;
        switch (ref.attr_class) {
        case AttrClass::Device:
            list = &m_view.device_attrs;
            break;
        case AttrClass::Channel:
            if (ref.channel < 0 || static_cast<std::size_t>(ref.channel) >= m_view.channels.size())
                return nullptr;
            list = &m_view.channels[static_cast<std::size_t>(ref.channel)].attrs;
            break;
        case AttrClass::Buffer:
            list = &m_view.buffer_attrs;
            break;
        case AttrClass::Debug:
            list = &m_view.debug_attrs;
            break;
        }
        if (ref.index < 0 || static_cast<std::size_t>(ref.index) >= list->size())
            return nullptr;
        return &m_view.files[static_cast<std::size_t>((*list)[static_cast<std::size_t>(ref.index)])];
    }

    iio_dev* m_dev;
    const iio::DeviceView& m_view;
    DeviceDesc m_desc;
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
