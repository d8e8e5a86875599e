// The device's view: built once at registration from the published attributes, the channels and
// the buffer; files read and written through it; the buffer's one user at a time.
#include "iio/view.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "iio/buffer.h"
#include "iio/core_internal.h"
#include "kernel/errno.h"
#include "kernel/kernel.h"
#include "kernel/string.h"

namespace iio {

namespace {

// What an entry of the name index refers to, in its top three bits; the rest is the file's or
// the channel's position, or for a channel attribute the channel's position (13 bits) and the
// attribute's position in that channel's list (16 bits).
enum RefKind : u32 {
    kPathRef = 0u << 29,        // a file by its path
    kClassNameRef = 1u << 29,   // a device, buffer or debug file by the name clients send
    kChannelIdRef = 2u << 29,   // a channel by its id
    kChannelNameRef = 3u << 29, // a channel by its name
    kChannelAttrRef = 4u << 29, // a channel's attribute by the name clients send
};
constexpr u32 kRefKindMask = 7u << 29;
constexpr u32 kRefValueMask = ~kRefKindMask;

u32 channel_attr_ref(size_t channel, size_t position) {
    return kChannelAttrRef | static_cast<u32>(channel) << 16 | static_cast<u32>(position);
}

// Seeds of the keys' hashes, so that one text naming different things lands in different slots:
// what the key names, and the channel or the class it belongs to.
constexpr u32 kPathSeed = 1;
u32 class_seed(FileClass c) {
    return 2 + static_cast<u32>(c);
}
u32 channel_seed(bool output) {
    return output ? 16 : 17;
}
u32 channel_attr_seed(size_t channel) {
    return 32 + static_cast<u32>(channel);
}

// Look-ups in the device's index, each comparing the key with the text the view holds: the
// file's (or the channel's) position, or kNone.
constexpr u32 kNone = NameIndex::kNone;
u32 position_of(u32 ref) {
    return ref == kNone ? kNone : ref & kRefValueMask;
}
u32 find_path(const DeviceImpl& impl, std::string_view key) {
    const DeviceView& view = impl.view;
    return impl.index.find(NameIndex::hash(key, kPathSeed), [&](u32 ref) {
        return (ref & kRefKindMask) == kPathRef && view.files[ref].path == key;
    });
}
u32 find_class_name(const DeviceImpl& impl, FileClass file_class, std::string_view key) {
    const DeviceView& view = impl.view;
    return position_of(impl.index.find(NameIndex::hash(key, class_seed(file_class)), [&](u32 ref) {
        if ((ref & kRefKindMask) != kClassNameRef)
            return false;
        const ViewFile& f = view.files[ref & kRefValueMask];
        return f.file_class == file_class && f.name == key;
    }));
}
u32 find_channel(const DeviceImpl& impl, bool output, std::string_view key) {
    const DeviceView& view = impl.view;
    return position_of(impl.index.find(NameIndex::hash(key, channel_seed(output)), [&](u32 ref) {
        const u32 kind = ref & kRefKindMask;
        if (kind != kChannelIdRef && kind != kChannelNameRef)
            return false;
        const ViewChannel& ch = view.channels[ref & kRefValueMask];
        return ch.output == output && (kind == kChannelIdRef ? ch.id : ch.name) == key;
    }));
}
u32 find_channel_attr(const DeviceImpl& impl, size_t channel, std::string_view key) {
    const DeviceView& view = impl.view;
    const std::vector<int>& attrs = view.channels[channel].attrs;
    u32 found = kNone;
    impl.index.find(NameIndex::hash(key, channel_attr_seed(channel)), [&](u32 ref) {
        if ((ref & kRefKindMask) != kChannelAttrRef || (ref >> 16 & 0x1FFF) != channel)
            return false;
        const u32 file = static_cast<u32>(attrs[ref & 0xFFFF]);
        if (view.files[file].name != key)
            return false;
        found = file;
        return true;
    });
    return found;
}

// Does a descriptor shared by type or direction (published once, on its first channel) belong
// to `chan` too?
bool shared_attr_applies(const PublishedAttr& attr, const iio_chan_spec& chan) {
    if (attr.chan->output != chan.output)
        return false;
    if (attr.ext->shared == IIO_SHARED_BY_TYPE)
        return attr.chan->type == chan.type;
    return attr.ext->shared == IIO_SHARED_BY_DIR;
}

// Position of the descriptor named `name` in the channel's published list.
int list_position(const iio_chan_spec& chan, std::string_view name) {
    int i = 0;
    for (const iio_chan_spec_ext_info* ext = chan.ext_info; ext && ext->name; ++ext, ++i)
        if (name == ext->name)
            return i;
    return i;
}

ssize_t put_text(char* page, const char* text) {
    const size_t n = std::min(std::strlen(text), kPageSize);
    std::memcpy(page, text, n);
    return static_cast<ssize_t>(n);
}

ssize_t put_number(char* page, unsigned long long value) {
    char text[32];
    std::snprintf(text, sizeof text, "%llu\n", value);
    return put_text(page, text);
}

// A C integer (decimal, 0x hex, leading 0 octal, optional sign) at the start of text after
// blanks: the bytes used, 0 when there is none. Values wrap to 32 bits, as the kernel's parse of
// the debug file does.
size_t scan_c_integer(std::string_view text, u32* value) {
    size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i])))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) {
        negative = text[i] == '-';
        ++i;
    }
    unsigned base = 10;
    if (i < text.size() && text[i] == '0') {
        base = 8;
        if (i + 2 < text.size() && (text[i + 1] == 'x' || text[i + 1] == 'X') &&
            std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
            base = 16;
            i += 2;
        }
    }
    u64 acc = 0;
    size_t digits = 0;
    for (; i < text.size(); ++i, ++digits) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        unsigned d;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (base == 16 && std::isxdigit(c))
            d = static_cast<unsigned>(std::tolower(c) - 'a' + 10);
        else
            break;
        if (d >= base)
            break;
        acc = (acc * base + d) & 0xFFFFFFFFull;
    }
    if (digits == 0)
        return 0;
    u32 v = static_cast<u32>(acc);
    *value = negative ? static_cast<u32>(0u - v) : v;
    return i;
}

ssize_t read_register(iio_dev* indio_dev, char* page) {
    unsigned value = 0;
    int ret = debug_reg_read(indio_dev, indio_dev->impl->selected_reg, &value);
    if (ret < 0)
        return ret;
    char text[16];
    std::snprintf(text, sizeof text, "0x%X\n", value);
    return put_text(page, text);
}

// "REG" selects the register for later reads; "REG VALUE" selects and writes it.
ssize_t write_register(iio_dev* indio_dev, std::string_view text) {
    u32 reg = 0;
    u32 value = 0;
    int numbers = parse_register_access(text, &reg, &value);
    if (numbers < 0)
        return numbers;
    indio_dev->impl->selected_reg = reg;
    if (numbers == 2) {
        int ret = debug_reg_write(indio_dev, reg, value);
        if (ret < 0)
            return ret;
    }
    return static_cast<ssize_t>(text.size());
}

bool held_by_stream(iio_dev* indio_dev) {
    ClaimRecord& c = indio_dev->impl->claim;
    std::lock_guard<std::mutex> guard(c.m);
    return c.state != ClaimRecord::State::Free && c.user == BufferUser::Stream;
}

ssize_t write_buffer_file(iio_dev* indio_dev, FileKind kind, const char* text, size_t len) {
    if (!buffer_state(indio_dev).present)
        return -ENODEV;
    int ret = 0;
    switch (kind) {
    case FileKind::BufferLength:
    case FileKind::BufferWatermark: {
        unsigned value = 0;
        ret = kstrtouint(text, 10, &value);
        if (ret < 0)
            return ret;
        ret = kind == FileKind::BufferLength ? buffer_set_length(indio_dev, value)
                                             : buffer_set_watermark(indio_dev, value);
        break;
    }
    case FileKind::BufferEnable: {
        bool on = false;
        ret = kstrtobool(text, &on);
        if (ret < 0)
            return ret;
        // The buffer of a client's stream is that client's to stop.
        if (held_by_stream(indio_dev))
            return -EBUSY;
        if (on != buffer_state(indio_dev).enabled)
            ret = on ? buffer_enable(indio_dev) : buffer_disable(indio_dev);
        break;
    }
    default:
        return -EACCES;
    }
    return ret < 0 ? ret : static_cast<ssize_t>(len);
}

} // namespace

int parse_register_access(std::string_view text, u32* reg, u32* value) {
    size_t used = scan_c_integer(text, reg);
    if (used == 0)
        return -EINVAL;
    return scan_c_integer(text.substr(used), value) ? 2 : 1;
}

void debug_reg_select(iio_dev* indio_dev, unsigned reg) {
    if (indio_dev->impl)
        indio_dev->impl->selected_reg = reg;
}

std::string scan_format(const iio_scan_type& st) {
    std::string f = st.endianness == IIO_BE ? "be:" : "le:";
    const bool full = st.realbits == st.storagebits;
    const bool is_signed = st.sign == 's' || st.sign == 'S';
    f += is_signed ? (full ? 'S' : 's') : (full ? 'U' : 'u');
    f += std::to_string(st.realbits);
    f += '/';
    f += std::to_string(st.storagebits);
    if (st.repeat > 1) {
        f += 'X';
        f += std::to_string(st.repeat);
    }
    f += ">>";
    f += std::to_string(st.shift);
    return f;
}

std::string scan_type_text(const iio_scan_type& st) {
    char text[64];
    const char* endian = st.endianness == IIO_BE ? "be" : "le";
    if (st.repeat > 1)
        std::snprintf(text, sizeof text, "%s:%c%u/%uX%u>>%u\n", endian, st.sign, st.realbits, st.storagebits,
                      st.repeat, st.shift);
    else
        std::snprintf(text, sizeof text, "%s:%c%u/%u>>%u\n", endian, st.sign, st.realbits, st.storagebits,
                      st.shift);
    return text;
}

void build_view(iio_dev* indio_dev, const std::vector<std::string>& file_names) {
    DeviceImpl& impl = *indio_dev->impl;
    DeviceView& view = impl.view;
    view = DeviceView{};
    view.id = dev_name(&indio_dev->dev);
    view.name = indio_dev->name ? indio_dev->name : "";
    const bool has_buffer = indio_dev->buffer != nullptr;

    // Client order: scan elements by ascending index, then the rest in table order.
    std::vector<const iio_chan_spec*> order;
    for (int i = 0; i < indio_dev->num_channels; ++i)
        order.push_back(&indio_dev->channels[i]);
    auto is_scan = [&](const iio_chan_spec* c) { return has_buffer && c->scan_index >= 0; };
    std::stable_sort(order.begin(), order.end(), [&](const iio_chan_spec* a, const iio_chan_spec* b) {
        if (is_scan(a) != is_scan(b))
            return is_scan(a);
        return is_scan(a) && a->scan_index < b->scan_index;
    });

    // The published attributes will be the first files, file k serving attrs[k].
    size_t scan_channels = 0;
    view.channels.reserve(order.size());
    for (const iio_chan_spec* chan : order) {
        ViewChannel ch;
        ch.id = channel_id(*chan);
        ch.name = chan->extend_name ? chan->extend_name : "";
        ch.output = chan->output;
        ch.spec = chan;
        if (is_scan(chan)) {
            const iio_scan_type& st = chan->scan_type;
            ch.scan_index = chan->scan_index;
            ch.format = scan_format(st);
            ch.storage_bytes = st.storagebits / 8 * (st.repeat > 1 ? st.repeat : 1);
            ++scan_channels;
        }
        for (size_t k = 0; k < impl.attrs.size(); ++k) {
            const PublishedAttr& a = impl.attrs[k];
            const bool belongs = a.ext->shared == IIO_SEPARATE        ? a.chan == chan
                                 : a.ext->shared == IIO_SHARED_BY_ALL ? false
                                                                      : shared_attr_applies(a, *chan);
            if (belongs)
                ch.attrs.push_back(static_cast<int>(k));
        }
        // In the order of the channel's own list; an attribute shared with an earlier channel
        // was published there, before this channel's own files.
        std::stable_sort(ch.attrs.begin(), ch.attrs.end(), [&](int x, int y) {
            return list_position(*chan, impl.attrs[x].name) < list_position(*chan, impl.attrs[y].name);
        });
        ch.attrs.shrink_to_fit();
        view.channels.push_back(std::move(ch));
    }

    // Every path goes into one text; the files view it once it is whole. A file's client name is
    // the end of its path (name_length bytes of it), or a text of its own where it has no path.
    struct Span {
        size_t at, length, name_length;
    };
    std::string text;
    std::vector<Span> spans;
    const size_t file_count = impl.attrs.size() + (has_buffer ? 3 * scan_channels + 4 : 0) + 2;
    spans.reserve(file_count);
    view.files.reserve(file_count);
    auto add_file = [&](const ViewFile& f, std::string_view path, size_t name_length) {
        spans.push_back({text.size(), path.size(), name_length});
        text += path;
        view.files.push_back(f);
    };

    for (size_t k = 0; k < impl.attrs.size(); ++k) {
        const PublishedAttr& a = impl.attrs[k];
        const bool device_wide = a.ext->shared == IIO_SHARED_BY_ALL;
        ViewFile f;
        f.file_class = device_wide ? FileClass::Device : FileClass::Channel;
        f.mode = static_cast<umode_t>((a.readable() ? 0444 : 0) | (a.writable() ? 0200 : 0));
        f.attr = &a;
        // A channel attribute's file name ends in the descriptor's name.
        add_file(f, file_names[k], device_wide ? file_names[k].size() : a.name.size());
    }
    if (has_buffer) {
        for (size_t c = 0; c < view.channels.size(); ++c) {
            const ViewChannel& ch = view.channels[c];
            if (ch.scan_index < 0)
                continue;
            const std::string prefix = "scan_elements/" + channel_prefix(*ch.spec);
            const std::pair<const char*, FileKind> elements[] = {{"_en", FileKind::ScanEnable},
                                                                 {"_index", FileKind::ScanIndex},
                                                                 {"_type", FileKind::ScanType}};
            for (const auto& [suffix, kind] : elements) {
                ViewFile f;
                f.file_class = FileClass::ScanElement;
                f.kind = kind;
                f.mode = kind == FileKind::ScanEnable ? 0644 : 0444;
                f.channel = static_cast<int>(c);
                const std::string path = prefix + suffix;
                add_file(f, path, path.size());
            }
        }
        const std::pair<std::string_view, FileKind> buffer_files[] = {
            {"length", FileKind::BufferLength},
            {"enable", FileKind::BufferEnable},
            {"watermark", FileKind::BufferWatermark},
            {"data_available", FileKind::BufferDataAvailable}};
        for (const auto& [name, kind] : buffer_files) {
            ViewFile f;
            f.file_class = FileClass::Buffer;
            f.kind = kind;
            f.mode = kind == FileKind::BufferDataAvailable ? 0444 : 0644;
            add_file(f, "buffer/" + std::string(name), name.size());
        }
    }
    if (indio_dev->info && indio_dev->info->debugfs_reg_access) {
        ViewFile f;
        f.name = "direct_reg_access";
        f.file_class = FileClass::Debug;
        f.kind = FileKind::DebugRegister;
        f.mode = 0644;
        add_file(f, {}, 0);
    }
    {
        ViewFile f;
        f.file_class = FileClass::Name;
        f.kind = FileKind::Name;
        f.mode = 0444;
        add_file(f, "name", 4);
    }

    view.text = std::make_unique<char[]>(std::max<size_t>(text.size(), 1));
    std::memcpy(view.text.get(), text.data(), text.size());
    for (size_t k = 0; k < view.files.size(); ++k) {
        ViewFile& f = view.files[k];
        const Span& span = spans[k];
        if (span.length == 0)
            continue; // no path: its name is its own
        f.path = std::string_view(view.text.get() + span.at, span.length);
        f.name = f.path.substr(span.length - span.name_length);
    }
    for (size_t k = 0; k < impl.attrs.size(); ++k)
        impl.attrs[k].file_name = view.files[k].path;

    // Class lists and positions.
    for (size_t k = 0; k < view.files.size(); ++k) {
        ViewFile& f = view.files[k];
        std::vector<int>* list = f.file_class == FileClass::Device   ? &view.device_attrs
                                 : f.file_class == FileClass::Buffer ? &view.buffer_attrs
                                 : f.file_class == FileClass::Debug  ? &view.debug_attrs
                                                                     : nullptr;
        if (list) {
            f.position = static_cast<int>(list->size());
            list->push_back(static_cast<int>(k));
        }
    }
    view.device_attrs.shrink_to_fit();

    // The one name index: paths, the names clients send, the channels' ids and names; the first
    // entry under a key stays.
    size_t keys = 0;
    for (const ViewFile& f : view.files)
        keys += (f.path.empty() ? 0 : 1) +
                (f.file_class <= FileClass::Debug && f.file_class != FileClass::Channel);
    for (const ViewChannel& ch : view.channels)
        keys += 1 + (ch.name.empty() ? 0 : 1) + ch.attrs.size();
    NameIndex& index = impl.index;
    index.reset(keys);
    for (size_t k = 0; k < view.files.size(); ++k) {
        const ViewFile& f = view.files[k];
        if (!f.path.empty() && find_path(impl, f.path) == kNone)
            index.add(NameIndex::hash(f.path, kPathSeed), kPathRef | static_cast<u32>(k));
        const bool client_named = f.file_class == FileClass::Device || f.file_class == FileClass::Buffer ||
                                  f.file_class == FileClass::Debug;
        if (client_named && find_class_name(impl, f.file_class, f.name) == kNone)
            index.add(NameIndex::hash(f.name, class_seed(f.file_class)), kClassNameRef | static_cast<u32>(k));
    }
    // Ids first, so that a channel named like another channel's id still finds the id.
    for (const u32 kind : {kChannelIdRef, kChannelNameRef})
        for (size_t c = 0; c < view.channels.size(); ++c) {
            const ViewChannel& ch = view.channels[c];
            const std::string& key = kind == kChannelIdRef ? ch.id : ch.name;
            if (!key.empty() && find_channel(impl, ch.output, key) == kNone)
                index.add(NameIndex::hash(key, channel_seed(ch.output)), kind | static_cast<u32>(c));
        }
    for (size_t c = 0; c < view.channels.size(); ++c) {
        const ViewChannel& ch = view.channels[c];
        for (size_t i = 0; i < ch.attrs.size(); ++i) {
            const std::string_view name = view.files[static_cast<size_t>(ch.attrs[i])].name;
            if (find_channel_attr(impl, c, name) == kNone)
                index.add(NameIndex::hash(name, channel_attr_seed(c)), channel_attr_ref(c, i));
        }
    }
}

const DeviceView* device_view(const iio_dev* indio_dev) {
    // Built at registration, before anyone could look, and never changed afterwards.
    if (!indio_dev || !indio_dev->impl || indio_dev->impl->view.id.empty())
        return nullptr;
    return &indio_dev->impl->view;
}

int view_find_channel(const iio_dev* indio_dev, bool output, std::string_view id_or_name) {
    if (!device_view(indio_dev))
        return -ENODEV;
    const u32 c = find_channel(*indio_dev->impl, output, id_or_name);
    return c == kNone ? -ENXIO : static_cast<int>(c);
}

const ViewFile* view_find(const iio_dev* indio_dev, FileClass file_class, int channel,
                          std::string_view name) {
    const DeviceView* view = device_view(indio_dev);
    if (!view)
        return nullptr;
    u32 k;
    if (file_class == FileClass::Channel) {
        if (channel < 0 || static_cast<size_t>(channel) >= view->channels.size())
            return nullptr;
        k = find_channel_attr(*indio_dev->impl, static_cast<size_t>(channel), name);
    } else {
        k = find_class_name(*indio_dev->impl, file_class, name);
    }
    return k == kNone ? nullptr : &view->files[k];
}

const ViewFile* view_find_path(const iio_dev* indio_dev, std::string_view path) {
    const DeviceView* view = device_view(indio_dev);
    if (!view)
        return nullptr;
    const u32 k = find_path(*indio_dev->impl, path);
    return k == kNone ? nullptr : &view->files[k];
}

ssize_t view_read(iio_dev* indio_dev, const ViewFile& file, char* page) {
    if (!(file.mode & 0444))
        return -EACCES;
    kernel::Scope scope(device_kernel(indio_dev));
    switch (file.kind) {
    case FileKind::Attr:
        return attr_read(indio_dev, *file.attr, page);
    case FileKind::Name:
        return put_text(page, (indio_dev->impl->view.name + "\n").c_str());
    case FileKind::DebugRegister:
        return read_register(indio_dev, page);
    case FileKind::BufferDataAvailable: {
        // Whole scans waiting: what a read of the device node can take at once.
        const BufferState st = buffer_state(indio_dev);
        if (!st.present)
            return -ENODEV;
        return put_number(page, buffer_data_available(indio_dev) / std::max(1u, st.bytes_per_datum));
    }
    case FileKind::ScanIndex:
    case FileKind::ScanType:
    case FileKind::ScanEnable: {
        const ViewChannel& ch = indio_dev->impl->view.channels[static_cast<size_t>(file.channel)];
        if (file.kind == FileKind::ScanIndex)
            return put_number(page, static_cast<unsigned long long>(ch.scan_index));
        if (file.kind == FileKind::ScanType)
            return put_text(page, scan_type_text(ch.spec->scan_type).c_str());
        return put_text(page, (buffer_state(indio_dev).scan_mask >> ch.scan_index & 1) ? "1\n" : "0\n");
    }
    case FileKind::BufferLength:
    case FileKind::BufferEnable:
    case FileKind::BufferWatermark: {
        const BufferState st = buffer_state(indio_dev);
        if (!st.present)
            return -ENODEV;
        return put_number(page, file.kind == FileKind::BufferLength   ? st.length
                                : file.kind == FileKind::BufferEnable ? (st.enabled ? 1u : 0u)
                                                                      : st.watermark);
    }
    }
    return -EINVAL;
}

ssize_t view_write(iio_dev* indio_dev, const ViewFile& file, const char* buf, size_t len) {
    if (!(file.mode & 0222))
        return -EACCES;
    if (file.kind == FileKind::Attr)
        return attr_write(indio_dev, *file.attr, buf, len);
    if (len > kPageSize)
        return -EINVAL;
    // As a sysfs store: a private, NUL-terminated copy.
    char text[kPageSize + 1];
    if (len)
        std::memcpy(text, buf, len);
    text[len] = '\0';
    kernel::Scope scope(device_kernel(indio_dev));
    switch (file.kind) {
    case FileKind::DebugRegister:
        return write_register(indio_dev, std::string_view(text, len));
    case FileKind::ScanEnable: {
        bool on = false;
        int ret = kstrtobool(text, &on);
        if (ret < 0)
            return ret;
        const ViewChannel& ch = indio_dev->impl->view.channels[static_cast<size_t>(file.channel)];
        ret = buffer_set_scan_element(indio_dev, ch.scan_index, on);
        return ret < 0 ? ret : static_cast<ssize_t>(len);
    }
    default:
        return write_buffer_file(indio_dev, file.kind, text, len);
    }
}

// Eight bytes at a time in two independent multiply chains, mixed at the end: names are 5 to 60
// bytes long, and the look-up is on every attribute access of every client.
u32 NameIndex::hash(std::string_view name, u32 seed) {
    constexpr u64 kMulA = 0x9e3779b97f4a7c15ull;
    constexpr u64 kMulB = 0xc2b2ae3d27d4eb4full;
    u64 a = name.size() ^ static_cast<u64>(seed) << 32;
    u64 b = ~a;
    const char* p = name.data();
    size_t left = name.size();
    for (; left >= 16; left -= 16, p += 16) {
        u64 wa, wb;
        std::memcpy(&wa, p, 8);
        std::memcpy(&wb, p + 8, 8);
        a = (a ^ wa) * kMulA;
        b = (b ^ wb) * kMulB;
    }
    if (left >= 8) {
        u64 w;
        std::memcpy(&w, p, 8);
        a = (a ^ w) * kMulA;
        p += 8;
        left -= 8;
    }
    if (left) {
        // The tail: the last eight bytes of the name (overlapping what went before), or the
        // bytes one by one for a name shorter than a word.
        u64 w = 0;
        if (name.size() >= 8)
            std::memcpy(&w, name.data() + name.size() - 8, 8);
        else
            for (size_t k = 0; k < left; ++k)
                w |= static_cast<u64>(static_cast<unsigned char>(p[k])) << (8 * k);
        b = (b ^ w) * kMulB;
    }
    // Multiplication only carries upwards; folding the high halves down lets every byte reach
    // the low bits that pick the slot.
    u64 h = (a ^ (b >> 32) ^ (b << 32)) * kMulA;
    h ^= h >> 31;
    return static_cast<u32>(h ^ (h >> 32));
}

void NameIndex::reset(size_t keys) {
    // At most three quarters full, and never without an empty slot to end a probe.
    size_t capacity = 16;
    while (capacity * 3 < keys * 4 + 4)
        capacity *= 2;
    m_slots.assign(capacity, Slot{});
    m_mask = capacity - 1;
    m_free = keys;
}

void NameIndex::add(u32 hash, u32 ref) {
    if (m_free == 0 || ref == kNone)
        return;
    size_t i = hash & m_mask;
    while (m_slots[i].ref != kNone)
        i = (i + 1) & m_mask;
    m_slots[i] = {hash, ref};
    --m_free;
}

} // namespace iio
