// A registered IIO device served to network clients. The description follows the sysfs view a
// unit's own iiod would build: per-channel files under their channel (short name, file name),
// device-wide files as device attributes, the buffer directory's files as buffer attributes and
// the debug register file.
#include "server/iio_device.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>

#include "iio/attr.h"
#include "iio/buffer.h"
#include "iio/iio.h"
#include "kernel/errno.h"
#include "kernel/kernel.h"
#include "kernel/mutex.h"
#include "kernel/string.h"
#include "server/context.h"

namespace server {

namespace {

constexpr const char* kRegAccessAttr = "direct_reg_access";

enum BufferAttr { kLength, kEnable, kWatermark, kDataAvailable };
constexpr const char* kBufferAttrNames[] = {"length", "enable", "watermark", "data_available"};

std::string channel_id(const iio_chan_spec& chan) {
    std::string id = iio_chan_type_name(chan.type);
    if (chan.indexed) {
        id += std::to_string(chan.channel);
        if (chan.differential) {
            id += '-';
            id += iio_chan_type_name(chan.type);
            id += std::to_string(chan.channel2);
        }
    }
    return id;
}

// Does a descriptor shared by type or direction (published once, on its first channel) belong
// to `chan` too?
bool shared_attr_applies(const iio::PublishedAttr& attr, const iio_chan_spec& chan) {
    if (attr.chan->output != chan.output)
        return false;
    if (attr.ext->shared == IIO_SHARED_BY_TYPE)
        return attr.chan->type == chan.type;
    return attr.ext->shared == IIO_SHARED_BY_DIR;
}

// Position of the descriptor named `name` in the channel's published list.
int list_position(const iio_chan_spec& chan, const std::string& name) {
    int i = 0;
    for (const iio_chan_spec_ext_info* ext = chan.ext_info; ext && ext->name; ++ext, ++i)
        if (name == ext->name)
            return i;
    return i;
}

// How long a client waits at most for an owner on its way out (a connection notices that its
// client has gone at its next receive, send or wait for samples).
constexpr auto kOwnerLeaving = std::chrono::seconds(2);

std::string text_of(unsigned long long value) {
    return std::to_string(value) + "\n";
}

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
    IioDevice(iio_dev* indio_dev, kernel::Kernel& unit) : m_dev(indio_dev), m_unit(unit) { describe(); }

    const DeviceDesc& desc() const override { return m_desc; }

    ssize_t read(const AttrRef& ref, std::string* text) override {
        switch (ref.attr_class) {
        case AttrClass::Device:
            return read_published(*m_device_attrs[ref.index], text);
        case AttrClass::Channel:
            return read_published(*m_channel_attrs[ref.channel][ref.index], text);
        case AttrClass::Buffer:
            return read_buffer_attr(static_cast<BufferAttr>(ref.index), text);
        case AttrClass::Debug:
            return read_register(text);
        }
        return -EINVAL;
    }

    ssize_t write(const AttrRef& ref, std::string_view text) override {
        switch (ref.attr_class) {
        case AttrClass::Device:
            return iio::attr_write(m_dev, *m_device_attrs[ref.index], text.data(), text.size());
        case AttrClass::Channel:
            return iio::attr_write(m_dev, *m_channel_attrs[ref.channel][ref.index], text.data(), text.size());
        case AttrClass::Buffer:
            return write_buffer_attr(static_cast<BufferAttr>(ref.index), text);
        case AttrClass::Debug:
            return write_register(text);
        }
        return -EINVAL;
    }

    int open_stream(const std::vector<bool>& channels, unsigned samples, std::function<bool()> client_gone,
                    std::unique_ptr<Stream>* stream) override {
        u64 scan_mask = 0;
        std::size_t client_bytes = 0;
        for (std::size_t i = 0; i < channels.size() && i < m_desc.channels.size(); ++i) {
            if (!channels[i])
                continue;
            const ChannelDesc& ch = m_desc.channels[i];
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
        int ret = take_ownership(std::move(client_gone));
        if (ret < 0)
            return ret;
        ret = iio::buffer_set_scan_mask(m_dev, scan_mask);
        if (ret == 0)
            ret = iio::buffer_set_length(m_dev, samples);
        if (ret == 0)
            ret = iio::buffer_enable(m_dev);
        if (ret < 0) {
            set_owner(Owner::None);
            return ret;
        }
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
    void stream_close() {
        set_owner(Owner::Releasing);
        iio::buffer_disable(m_dev);
        set_owner(Owner::None);
    }

private:
    enum class Owner { None, Client, Releasing };

    // The buffer becomes the new client's. An owner on its way out (its stream being released,
    // or its client gone before its connection noticed) is waited for: a client that has closed
    // or left is never what refuses the next one.
    int take_ownership(std::function<bool()> client_gone) {
        std::unique_lock<std::mutex> lock(m_owner_m);
        const auto deadline = std::chrono::steady_clock::now() + kOwnerLeaving;
        while (m_owner != Owner::None) {
            const bool leaving = m_owner == Owner::Releasing || (m_client_gone && m_client_gone());
            if (!leaving || std::chrono::steady_clock::now() >= deadline)
                return -EBUSY;
            m_owner_cv.wait_until(lock, deadline);
        }
        m_owner = Owner::Client;
        m_client_gone = std::move(client_gone);
        return 0;
    }
    void set_owner(Owner owner) {
        {
            std::lock_guard<std::mutex> guard(m_owner_m);
            m_owner = owner;
            m_client_gone = nullptr;
        }
        m_owner_cv.notify_all();
    }
    bool owned() {
        std::lock_guard<std::mutex> guard(m_owner_m);
        return m_owner != Owner::None;
    }

    void describe() {
        m_desc.id = dev_name(&m_dev->dev);
        m_desc.name = m_dev->name ? m_dev->name : "";
        const auto& published = iio::published_attrs(m_dev);
        const bool has_buffer = m_dev->buffer != nullptr;

        // Client order: scan elements by ascending index, then the rest in table order.
        std::vector<const iio_chan_spec*> order;
        for (int i = 0; i < m_dev->num_channels; ++i)
            order.push_back(&m_dev->channels[i]);
        auto is_scan = [&](const iio_chan_spec* c) { return has_buffer && c->scan_index >= 0; };
        std::stable_sort(order.begin(), order.end(), [&](const iio_chan_spec* a, const iio_chan_spec* b) {
            if (is_scan(a) != is_scan(b))
                return is_scan(a);
            return is_scan(a) && a->scan_index < b->scan_index;
        });

        for (const iio_chan_spec* chan : order) {
            ChannelDesc ch;
            ch.id = channel_id(*chan);
            ch.name = chan->extend_name ? chan->extend_name : "";
            ch.output = chan->output;
            if (is_scan(chan)) {
                const iio_scan_type& st = chan->scan_type;
                unsigned repeat = st.repeat > 1 ? st.repeat : 1;
                ch.scan_index = chan->scan_index;
                ch.format = scan_format(st.endianness == IIO_BE, st.sign == 's' || st.sign == 'S',
                                        st.realbits, st.storagebits, st.shift, repeat);
                ch.storage_bytes = st.storagebits / 8 * repeat;
            }
            std::vector<const iio::PublishedAttr*> refs;
            for (const iio::PublishedAttr& a : published) {
                bool mine = a.ext->shared == IIO_SEPARATE        ? a.chan == chan
                            : a.ext->shared == IIO_SHARED_BY_ALL ? false
                                                                 : shared_attr_applies(a, *chan);
                if (mine)
                    refs.push_back(&a);
            }
            // In the order of the channel's own list; an attribute shared with an earlier channel
            // was published there, before this channel's own files.
            std::stable_sort(refs.begin(), refs.end(),
                             [chan](const iio::PublishedAttr* x, const iio::PublishedAttr* y) {
                                 return list_position(*chan, x->name) < list_position(*chan, y->name);
                             });
            for (const iio::PublishedAttr* a : refs)
                ch.attrs.push_back({a->name, a->file_name});
            m_desc.channels.push_back(std::move(ch));
            m_channel_attrs.push_back(std::move(refs));
        }
        for (const iio::PublishedAttr& a : published) {
            if (a.ext->shared != IIO_SHARED_BY_ALL)
                continue;
            m_desc.attrs.push_back(a.file_name);
            m_device_attrs.push_back(&a);
        }
        if (has_buffer)
            m_desc.buffer_attrs.assign(std::begin(kBufferAttrNames), std::end(kBufferAttrNames));
        if (m_dev->info && m_dev->info->debugfs_reg_access)
            m_desc.debug_attrs.push_back(kRegAccessAttr);
    }

    ssize_t read_published(const iio::PublishedAttr& attr, std::string* text) {
        char page[iio::kPageSize];
        ssize_t ret = iio::attr_read(m_dev, attr, page);
        if (ret < 0)
            return ret;
        text->assign(page, static_cast<std::size_t>(ret));
        return ret;
    }

    ssize_t read_buffer_attr(BufferAttr which, std::string* text) {
        iio_buffer* buffer = m_dev->buffer;
        if (!buffer)
            return -ENODEV;
        switch (which) {
        case kLength:
            *text = text_of(buffer->length);
            break;
        case kEnable:
            *text = text_of(buffer->enabled ? 1 : 0);
            break;
        case kWatermark:
            *text = text_of(buffer->watermark);
            break;
        case kDataAvailable:
            *text = text_of(iio::buffer_data_available(m_dev));
            break;
        }
        return static_cast<ssize_t>(text->size());
    }

    ssize_t write_buffer_attr(BufferAttr which, std::string_view text) {
        iio_buffer* buffer = m_dev->buffer;
        if (!buffer)
            return -ENODEV;
        const std::string s(text);
        int ret = 0;
        switch (which) {
        case kLength:
        case kWatermark: {
            unsigned value = 0;
            ret = kstrtouint(s.c_str(), 10, &value);
            if (ret < 0)
                return ret;
            if (which == kLength) {
                ret = iio::buffer_set_length(m_dev, value);
                break;
            }
            mutex_guard guard(m_dev->mlock);
            if (buffer->enabled)
                return -EBUSY;
            if (value == 0 || value > buffer->length)
                return -EINVAL;
            buffer->watermark = value;
            break;
        }
        case kEnable: {
            bool on = false;
            ret = kstrtobool(s.c_str(), &on);
            if (ret < 0)
                return ret;
            // The buffer of a client's stream is that client's to stop.
            if (owned())
                return -EBUSY;
            if (on != buffer->enabled)
                ret = on ? iio::buffer_enable(m_dev) : iio::buffer_disable(m_dev);
            break;
        }
        case kDataAvailable:
            return -EACCES;
        }
        return ret < 0 ? ret : static_cast<ssize_t>(text.size());
    }

    // A read gives the selected register, as the debug file of a device does.
    ssize_t read_register(std::string* text) {
        unsigned value = 0;
        int ret = iio::debug_reg_read(m_dev, m_selected_reg, &value);
        if (ret < 0)
            return ret;
        *text = register_text(value);
        return static_cast<ssize_t>(text->size());
    }

    // "REG" selects the register for later reads; "REG VALUE" selects and writes it.
    ssize_t write_register(std::string_view text) {
        std::uint32_t reg = 0;
        std::uint32_t value = 0;
        int numbers = parse_register_access(text, &reg, &value);
        if (numbers < 0)
            return numbers;
        m_selected_reg = reg;
        if (numbers == 2) {
            int ret = iio::debug_reg_write(m_dev, reg, value);
            if (ret < 0)
                return ret;
        }
        return static_cast<ssize_t>(text.size());
    }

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
    DeviceDesc m_desc;
    std::vector<const iio::PublishedAttr*> m_device_attrs;
    std::vector<std::vector<const iio::PublishedAttr*>> m_channel_attrs;
    // The register the debug file reads: per device, not per client, as in the kernel.
    std::atomic<unsigned> m_selected_reg{0};
    // Who owns the buffer; the cv tells waiting clients of its release.
    std::mutex m_owner_m;
    std::condition_variable m_owner_cv;
    Owner m_owner = Owner::None;
    std::function<bool()> m_client_gone; // the owning client's, while it owns the buffer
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
    return std::make_unique<IioDevice>(indio_dev, unit);
}

} // namespace server
