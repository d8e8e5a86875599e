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

// Key prefixes of the name index: every name lives under the prefix of what it names.
constexpr char kPathKey = 'P';
constexpr char kInputChannelKey = 'I';
constexpr char kOutputChannelKey = 'O';
constexpr char kChannelAttrKey = 'C'; // then the channel's position in two bytes
char class_key(FileClass c) {
    switch (c) {
    case FileClass::Device:
        return 'D';
    case FileClass::Buffer:
        return 'B';
    case FileClass::Debug:
        return 'G';
    default:
        return 'X';
    }
}

// The head of a key: its prefix, then for a channel attribute the channel's position in two bytes.
size_t key_head(char* out, char prefix, int channel) {
    out[0] = prefix;
    if (channel < 0)
        return 1;
    out[1] = static_cast<char>(channel & 0xFF);
    out[2] = static_cast<char>(channel >> 8 & 0xFF);
    return 3;
}

// A key composed on the stack for a look-up; a name too long for it cannot be one of the device's.
class Key {
public:
    Key(char prefix, std::string_view name, int channel = -1) : m_len(key_head(m_buf, prefix, channel)) {
        if (name.size() > sizeof m_buf - m_len) {
            m_fits = false;
            return;
        }
        std::memcpy(m_buf + m_len, name.data(), name.size());
        m_len += name.size();
    }
    bool fits() const { return m_fits; }
    std::string_view view() const { return {m_buf, m_len}; }

private:
    char m_buf[512];
    size_t m_len;
    bool m_fits = true;
};

// The same key for the index, of any length.
std::string key_of(char prefix, std::string_view name, int channel = -1) {
    char head[3];
    std::string k(head, key_head(head, prefix, channel));
    k += name;
    return k;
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
int list_position(const iio_chan_spec& chan, const std::string& name) {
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

void build_view(iio_dev* indio_dev) {
    DeviceImpl& impl = *indio_dev->impl;
    DeviceView& view = impl.view;
    view = DeviceView{};
    view.id = dev_name(&indio_dev->dev);
    view.name = indio_dev->name ? indio_dev->name : "";
    const bool has_buffer = indio_dev->buffer != nullptr;

    // The published attributes first, in publication order, so that file k serves attrs[k].
    for (const PublishedAttr& a : impl.attrs) {
        ViewFile f;
        f.path = a.file_name;
        f.name = a.ext->shared == IIO_SHARED_BY_ALL ? a.file_name : a.name;
        f.file_class = a.ext->shared == IIO_SHARED_BY_ALL ? FileClass::Device : FileClass::Channel;
        f.mode = static_cast<umode_t>((a.readable() ? 0444 : 0) | (a.writable() ? 0200 : 0));
        f.attr = &a;
        view.files.push_back(std::move(f));
    }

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
        }
        std::vector<int> mine;
        for (size_t k = 0; k < impl.attrs.size(); ++k) {
            const PublishedAttr& a = impl.attrs[k];
            const bool belongs = a.ext->shared == IIO_SEPARATE        ? a.chan == chan
                                 : a.ext->shared == IIO_SHARED_BY_ALL ? false
                                                                      : shared_attr_applies(a, *chan);
            if (belongs)
                mine.push_back(static_cast<int>(k));
        }
        // In the order of the channel's own list; an attribute shared with an earlier channel
        // was published there, before this channel's own files.
        std::stable_sort(mine.begin(), mine.end(), [&](int x, int y) {
            return list_position(*chan, impl.attrs[x].name) < list_position(*chan, impl.attrs[y].name);
        });
        ch.attrs = std::move(mine);
        view.channels.push_back(std::move(ch));
    }

    if (has_buffer) {
        for (size_t c = 0; c < view.channels.size(); ++c) {
            const ViewChannel& ch = view.channels[c];
            if (ch.scan_index < 0)
                continue;
            const std::string prefix = channel_prefix(*ch.spec);
            const std::pair<const char*, FileKind> elements[] = {{"_en", FileKind::ScanEnable},
                                                                 {"_index", FileKind::ScanIndex},
                                                                 {"_type", FileKind::ScanType}};
            for (const auto& [suffix, kind] : elements) {
                ViewFile f;
                f.path = "scan_elements/" + prefix + suffix;
                f.name = f.path;
                f.file_class = FileClass::ScanElement;
                f.kind = kind;
                f.mode = kind == FileKind::ScanEnable ? 0644 : 0444;
                f.channel = static_cast<int>(c);
                view.files.push_back(std::move(f));
            }
        }
        const std::pair<const char*, FileKind> buffer_files[] = {
            {"length", FileKind::BufferLength},
            {"enable", FileKind::BufferEnable},
            {"watermark", FileKind::BufferWatermark},
            {"data_available", FileKind::BufferDataAvailable}};
        for (const auto& [name, kind] : buffer_files) {
            ViewFile f;
            f.path = std::string("buffer/") + name;
            f.name = name;
            f.file_class = FileClass::Buffer;
            f.kind = kind;
            f.mode = kind == FileKind::BufferDataAvailable ? 0444 : 0644;
            view.files.push_back(std::move(f));
        }
    }
    if (indio_dev->info && indio_dev->info->debugfs_reg_access) {
        ViewFile f;
        f.name = "direct_reg_access";
        f.file_class = FileClass::Debug;
        f.kind = FileKind::DebugRegister;
        f.mode = 0644;
        view.files.push_back(std::move(f));
    }
    {
        ViewFile f;
        f.path = "name";
        f.name = "name";
        f.file_class = FileClass::Name;
        f.kind = FileKind::Name;
        f.mode = 0444;
        view.files.push_back(std::move(f));
    }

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

    // The one name index: paths, then the names clients send.
    NameIndex& index = impl.index;
    index = NameIndex{};
    for (size_t k = 0; k < view.files.size(); ++k) {
        const ViewFile& f = view.files[k];
        if (!f.path.empty())
            index.add(key_of(kPathKey, f.path), static_cast<u32>(k));
        if (f.file_class == FileClass::Device || f.file_class == FileClass::Buffer ||
            f.file_class == FileClass::Debug)
            index.add(key_of(class_key(f.file_class), f.name), static_cast<u32>(k));
    }
    // Ids first, so that a channel named like another channel's id still finds the id.
    for (int pass = 0; pass < 2; ++pass)
        for (size_t c = 0; c < view.channels.size(); ++c) {
            const ViewChannel& ch = view.channels[c];
            const std::string& key = pass == 0 ? ch.id : ch.name;
            if (!key.empty())
                index.add(key_of(ch.output ? kOutputChannelKey : kInputChannelKey, key), static_cast<u32>(c));
        }
    for (size_t c = 0; c < view.channels.size(); ++c) {
        ViewChannel& ch = view.channels[c];
        for (size_t i = 0; i < ch.attrs.size(); ++i)
            index.add(key_of(kChannelAttrKey, view.files[ch.attrs[i]].name, static_cast<int>(c)),
                      static_cast<u32>(ch.attrs[i]));
    }
    index.build();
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
    Key key(output ? kOutputChannelKey : kInputChannelKey, id_or_name);
    long c = key.fits() ? indio_dev->impl->index.find(key.view()) : -1;
    return c < 0 ? -ENXIO : static_cast<int>(c);
}

const ViewFile* view_find(const iio_dev* indio_dev, FileClass file_class, int channel,
                          std::string_view name) {
    const DeviceView* view = device_view(indio_dev);
    if (!view)
        return nullptr;
    const bool in_channel = file_class == FileClass::Channel;
    if (in_channel && (channel < 0 || static_cast<size_t>(channel) >= view->channels.size()))
        return nullptr;
    Key key(in_channel ? kChannelAttrKey : class_key(file_class), name, in_channel ? channel : -1);
    long k = key.fits() ? indio_dev->impl->index.find(key.view()) : -1;
    return k < 0 ? nullptr : &view->files[static_cast<size_t>(k)];
}

const ViewFile* view_find_path(const iio_dev* indio_dev, std::string_view path) {
    const DeviceView* view = device_view(indio_dev);
    if (!view)
        return nullptr;
    Key key(kPathKey, path);
    long k = key.fits() ? indio_dev->impl->index.find(key.view()) : -1;
    return k < 0 ? nullptr : &view->files[static_cast<size_t>(k)];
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
u64 NameIndex::hash(std::string_view name) {
    constexpr u64 kMulA = 0x9e3779b97f4a7c15ull;
    constexpr u64 kMulB = 0xc2b2ae3d27d4eb4full;
    u64 a = name.size();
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
    return h ^ (h >> 31);
}

void NameIndex::add(std::string_view key, u32 value) {
    m_pending.emplace_back(std::string(key), value);
}

void NameIndex::build() {
    size_t capacity = 16;
    while (capacity < m_pending.size() * 2)
        capacity *= 2;
    m_slots.assign(capacity, Slot{});
    m_mask = capacity - 1;
    m_arena.clear();
    for (const auto& [key, value] : m_pending) {
        if (find(key) >= 0)
            continue; // the first under a name stays
        const u64 h = hash(key);
        size_t i = h & m_mask;
        while (m_slots[i].used)
            i = (i + 1) & m_mask;
        m_slots[i] = {h, static_cast<u32>(m_arena.size()), static_cast<u32>(key.size()), value, true};
        m_arena += key;
    }
    m_pending.clear();
    m_pending.shrink_to_fit();
}

long NameIndex::find(std::string_view key) const {
    if (m_slots.empty())
        return -1;
    const u64 h = hash(key);
    for (size_t i = h & m_mask;; i = (i + 1) & m_mask) {
        const Slot& slot = m_slots[i];
        if (!slot.used)
            return -1;
        if (slot.hash == h && slot.length == key.size() &&
            std::memcmp(m_arena.data() + slot.offset, key.data(), key.size()) == 0)
            return slot.value;
    }
}

} // namespace iio
