// IIO devices: allocation with a private area, registration that publishes the channels'
// attribute files, the per-unit registry, attribute dispatch by file name and debug register access.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <unordered_set>

#include "iio/attr.h"
#include "iio/core_internal.h"
#include "iio/iio.h"
#include "kernel/device.h"
#include "kernel/errno.h"
#include "kernel/kernel.h"
#include "kernel/log.h"

namespace {

// The private area starts on this boundary and its size is a multiple of it: a request for 100
// bytes allocates 128.
constexpr size_t kPrivAlign = 64;

// Indexed by the numeric value of iio_chan_type, so the order must follow the enum exactly.
const char* const kChanTypeNames[] = {
    "voltage",
    "current",
    "power",
    "accel",
    "anglvel",
    "magn",
    "illuminance",
    "intensity",
    "proximity",
    "temp",
    "incli",
    "rot",
    "angl",
    "timestamp",
    "capacitance",
    "altvoltage",
    "cct",
    "pressure",
    "humidityrelative",
    "activity",
    "steps",
    "energy",
    "distance",
    "velocity",
    "concentration",
    "resistance",
    "ph",
    "uvindex",
    "electricalconductivity",
    "count",
    "index",
};
// Catches a type added to the enum's end without a name here, or the reverse. It compares counts
// only, so two swapped names would still compile.
static_assert(ARRAY_SIZE(kChanTypeNames) == IIO_INDEX + 1);

const char* direction_word(const iio_chan_spec& chan) {
    return chan.output ? "out" : "in";
}

// File name of one descriptor of `chan`, following the kernel's sysfs naming: per channel
// "<prefix>_<name>"; shared by type "<dir>_<type>_<name>"; by direction "<dir>_<name>"; shared by
// all the bare name.
std::string attr_file_name(const iio_chan_spec& chan, const iio_chan_spec_ext_info& ext) {
    // For an indexed voltage input, channel 3, and a descriptor named "raw", the four cases give
    // in_voltage3_raw, in_voltage_raw, in_raw and raw.
    switch (ext.shared) {
    case IIO_SEPARATE:
        return iio::channel_prefix(chan) + "_" + ext.name;
    case IIO_SHARED_BY_TYPE:
        return std::string(direction_word(chan)) + "_" + iio_chan_type_name(chan.type) + "_" + ext.name;
    case IIO_SHARED_BY_DIR:
        return std::string(direction_word(chan)) + "_" + ext.name;
    case IIO_SHARED_BY_ALL:
        break;
    }
    return ext.name;
}

// Runs as the parent's devres action, set up by devm_iio_device_alloc. The order matters:
// resources tied to the device go while the private area and impl still exist, the buffer drops
// its link before the device's memory goes, and the number is given back before impl, which leads
// to the registry, is deleted.
void free_device(void* data) {
    auto* indio_dev = static_cast<iio_dev*>(data);
    // Anything a caller tied to the IIO device's own struct device goes first.
    devres_release_all(&indio_dev->dev);
    iio::buffer_forget_device(indio_dev);
    iio::DeviceImpl* impl = indio_dev->impl;
    if (impl->kernel) {
        iio::Registry& reg = iio::registry_of(*impl->kernel);
        std::lock_guard<std::mutex> guard(reg.m);
        if (indio_dev->id >= 0 && static_cast<size_t>(indio_dev->id) < reg.ids_in_use.size())
            reg.ids_in_use[indio_dev->id] = false;
    }
    std::free(impl->priv_block);
    delete impl;
    delete indio_dev;
}

// Undoes a registration. The device leaves the registry first, so registered_devices() stops
// listing it before its buffer is stopped. The registry lock is dropped before the disable, so the
// setup hooks do not run under it.
void unregister_device(void* data) {
    auto* indio_dev = static_cast<iio_dev*>(data);
    iio::DeviceImpl* impl = indio_dev->impl;
    {
        iio::Registry& reg = iio::registry_of(*impl->kernel);
        std::lock_guard<std::mutex> guard(reg.m);
        std::erase(reg.registered, indio_dev);
    }
    iio::buffer_disable_on_unregister(indio_dev);
    impl->registered = false;
}

// Gives published_attrs() something to return by reference for a device without an impl.
const std::vector<iio::PublishedAttr> kNoAttrs;

} // namespace

namespace iio {

Registry& registry_of(kernel::Kernel& k) {
    return k.extension<Registry>();
}

kernel::Kernel& device_kernel(const iio_dev* indio_dev) {
    if (indio_dev->impl && indio_dev->impl->kernel)
        return *indio_dev->impl->kernel;
    return kernel::current();
}

// An indexed differential voltage channel with channel 0 and channel2 1 gives "voltage0-voltage1";
// a temp channel that is not indexed gives plain "temp". The differential flag counts only on an
// indexed channel.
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

// Puts the direction before the id and extend_name, if set, after it: an indexed voltage output 2
// extended by "main" becomes "out_voltage2_main".
std::string channel_prefix(const iio_chan_spec& chan) {
    std::string prefix = direction_word(chan);
    prefix += '_';
    prefix += channel_id(chan);
    if (chan.extend_name) {
        prefix += '_';
        prefix += chan.extend_name;
    }
    return prefix;
}

const std::vector<PublishedAttr>& published_attrs(const iio_dev* indio_dev) {
    if (!indio_dev->impl)
        return kNoAttrs;
    return indio_dev->impl->attrs;
}

// The path look-up also knows files of other kinds; those give null here, just like an unknown
// name.
const PublishedAttr* find_attr(const iio_dev* indio_dev, std::string_view file_name) {
    const ViewFile* file = view_find_path(indio_dev, file_name);
    return file && file->kind == FileKind::Attr ? file->attr : nullptr;
}

ssize_t attr_read(iio_dev* indio_dev, const PublishedAttr& attr, char* page) {
    if (!attr.ext->read)
        return -EACCES;
    kernel::Scope scope(device_kernel(indio_dev));
    ssize_t ret = attr.ext->read(indio_dev, attr.ext->private_data, attr.chan, page);
    // The cast keeps the comparison signed. Compared as unsigned, a negative error code from the
    // handler would look like a huge length and be turned into -EOVERFLOW.
    if (ret > static_cast<ssize_t>(kPageSize)) {
        // The handler wrote past the page it was given; its text cannot be trusted.
        dev_err(&indio_dev->dev, "%.*s: read handler returned %zd bytes for a %zu-byte page\n",
                static_cast<int>(attr.file_name.size()), attr.file_name.data(), ret, kPageSize);
        return -EOVERFLOW;
    }
    return ret;
}

ssize_t attr_write(iio_dev* indio_dev, const PublishedAttr& attr, const char* buf, size_t len) {
    if (!attr.ext->write)
        return -EACCES;
    // Must come before the copy, since page has room for kPageSize bytes and the terminator. A
    // length of exactly kPageSize is accepted.
    if (len > kPageSize)
        return -EINVAL;
    // A sysfs store sees a private, NUL-terminated copy of what was written: up to a whole page,
    // with the terminator past it.
    char page[kPageSize + 1];
    // With nothing to write buf may be null, which memcpy does not allow even for zero bytes. The
    // handler then sees an empty string.
    if (len)
        std::memcpy(page, buf, len);
    page[len] = '\0';
    kernel::Scope scope(device_kernel(indio_dev));
    // The handler gets the caller's length, which does not count the added terminator.
    return attr.ext->write(indio_dev, attr.ext->private_data, attr.chan, page, len);
}

ssize_t attr_read(iio_dev* indio_dev, std::string_view file_name, char* page) {
    const PublishedAttr* attr = find_attr(indio_dev, file_name);
    if (!attr)
        return -ENOENT;
    return attr_read(indio_dev, *attr, page);
}

ssize_t attr_write(iio_dev* indio_dev, std::string_view file_name, const char* buf, size_t len) {
    const PublishedAttr* attr = find_attr(indio_dev, file_name);
    if (!attr)
        return -ENOENT;
    return attr_write(indio_dev, *attr, buf, len);
}

int debug_reg_read(iio_dev* indio_dev, unsigned reg, unsigned* value) {
    if (!indio_dev->info || !indio_dev->info->debugfs_reg_access)
        return -ENODEV;
    // One callback serves both directions and tells them apart by the pointer: non-null means
    // read, null means write. A null value passed on from here would therefore turn the read into
    // a write of 0.
    if (!value)
        return -EINVAL;
    kernel::Scope scope(device_kernel(indio_dev));
    return indio_dev->info->debugfs_reg_access(indio_dev, reg, 0, value);
}

int debug_reg_write(iio_dev* indio_dev, unsigned reg, unsigned value) {
    if (!indio_dev->info || !indio_dev->info->debugfs_reg_access)
        return -ENODEV;
    kernel::Scope scope(device_kernel(indio_dev));
    return indio_dev->info->debugfs_reg_access(indio_dev, reg, value, nullptr);
}

// Returns a copy made under the lock, so a caller can walk it while others register. The copy does
// not keep the devices in it registered.
std::vector<iio_dev*> registered_devices() {
    Registry& reg = registry_of(kernel::current());
    std::lock_guard<std::mutex> guard(reg.m);
    return reg.registered;
}

} // namespace iio

const char* iio_chan_type_name(enum iio_chan_type type) {
    auto index = static_cast<size_t>(type);
    // A negative type becomes a very large index through the cast, so this one check covers both
    // ends of the range.
    if (index >= ARRAY_SIZE(kChanTypeNames))
        return "unknown";
    return kChanTypeNames[index];
}

// The parent owns the result: free_device runs with the parent's devres, and callers never free
// the device themselves. Null is returned for a missing parent, a negative size, no unit to belong
// to, or failed memory.
struct iio_dev* devm_iio_device_alloc(struct device* parent, int sizeof_priv) {
    if (!parent || sizeof_priv < 0)
        return nullptr;
    kernel::Kernel* k = parent->kernel ? parent->kernel : kernel::current_or_null();
    if (!k)
        return nullptr;

    // The private area is rounded up to whole alignment units, as aligned_alloc wants.
    size_t priv_size = (static_cast<size_t>(sizeof_priv) + kPrivAlign - 1) / kPrivAlign * kPrivAlign;
    // A driver asking for no private area still gets one unit, so priv is never null and
    // aligned_alloc is not asked for zero bytes.
    if (priv_size == 0)
        priv_size = kPrivAlign;
    void* priv = std::aligned_alloc(kPrivAlign, priv_size);
    if (!priv)
        return nullptr;
    std::memset(priv, 0, priv_size);

    auto* impl = new (std::nothrow) iio::DeviceImpl;
    auto* indio_dev = new (std::nothrow) iio_dev;
    // Either allocation may have failed alone; deleting a null pointer does nothing, so one branch
    // cleans up after both.
    if (!impl || !indio_dev) {
        delete impl;
        delete indio_dev;
        std::free(priv);
        return nullptr;
    }
    impl->kernel = k;
    impl->priv_block = priv;
    indio_dev->impl = impl;
    indio_dev->priv = priv;

    {
        // The lowest free number of the unit, as the kernel's id allocator gives.
        iio::Registry& reg = iio::registry_of(*k);
        std::lock_guard<std::mutex> guard(reg.m);
        // With numbers 0 and 2 in use the search stops at 1. With 0 and 1 in use and no gap it
        // reaches the end, which gives 2, and the table grows by one. Search and marking share one
        // lock, so two allocations cannot take the same number.
        auto free_id = std::find(reg.ids_in_use.begin(), reg.ids_in_use.end(), false);
        indio_dev->id = static_cast<int>(free_id - reg.ids_in_use.begin());
        if (free_id == reg.ids_in_use.end())
            reg.ids_in_use.push_back(true);
        else
            *free_id = true;
    }
    indio_dev->dev.init_name = "iio:device" + std::to_string(indio_dev->id);
    // IIO devices sit on the "iio" bus, so their log lines read "iio iio:deviceN: ...".
    static struct bus_type iio_bus { "iio" };
    indio_dev->dev.bus = &iio_bus;
    indio_dev->dev.parent = parent;
    indio_dev->dev.kernel = k;
    indio_dev->dev.of_node = parent->of_node;
    mutex_init(&impl->mlock);

    // On failure the action has already run, so free_device has released everything and nothing
    // may be touched here.
    if (devm_add_action_or_reset(parent, free_device, indio_dev) < 0)
        return nullptr;
    return indio_dev;
}

// Checks the channel table, collects names and attributes in local vectors, and only then changes
// the device. A refusal on the way therefore leaves impl as it was, and registration can be tried
// again.
int __devm_iio_device_register(struct device* dev, struct iio_dev* indio_dev, struct module* /*this_mod*/) {
    if (!dev || !indio_dev || !indio_dev->impl)
        return -EINVAL;
    iio::DeviceImpl* impl = indio_dev->impl;
    if (impl->registered)
        return -EBUSY;
    if (indio_dev->num_channels < 0 || (indio_dev->num_channels > 0 && !indio_dev->channels))
        return -EINVAL;

    kernel::Scope scope(*impl->kernel);
    // The view's name index numbers channels in 13 bits.
    if (indio_dev->num_channels >= 1 << 13) {
        dev_err(&indio_dev->dev, "too many channels\n");
        return -E2BIG;
    }
    // An upper bound for the reserves below, as repeated shared attributes are counted here but
    // dropped later. A channel's list ends at the entry without a name.
    size_t descriptors = 0;
    for (int c = 0; c < indio_dev->num_channels; ++c)
        for (const iio_chan_spec_ext_info* ext = indio_dev->channels[c].ext_info; ext && ext->name; ++ext)
            ++descriptors;
    std::vector<iio::PublishedAttr> attrs;
    attrs.reserve(descriptors);
    // The file names, attrs[k]'s at k; reserved whole, so that the set's views of them stay valid.
    std::vector<std::string> file_names;
    file_names.reserve(descriptors);
    std::unordered_set<std::string_view> taken;
    for (int c = 0; c < indio_dev->num_channels; ++c) {
        const iio_chan_spec& chan = indio_dev->channels[c];
        for (const iio_chan_spec_ext_info* ext = chan.ext_info; ext && ext->name; ++ext) {
            std::string file_name = attr_file_name(chan, *ext);
            bool shared = ext->shared != IIO_SEPARATE;
            // If channels 0 and 1, both voltage inputs, list "scale" as shared by type, channel 0
            // publishes in_voltage_scale and channel 1's descriptor is skipped.
            if (taken.count(file_name)) {
                // A shared attribute is published once, by its first descriptor; two channels
                // producing the same per-channel file name is a fault of the channel table.
                if (shared)
                    continue;
                dev_err(&indio_dev->dev, "duplicate attribute file %s\n", file_name.c_str());
                return -EBUSY;
            }
            // The view's name index numbers a channel's attributes in 16 bits.
            if (attrs.size() + 1 >= UINT16_MAX) {
                dev_err(&indio_dev->dev, "too many attribute files\n");
                return -E2BIG;
            }
            file_names.push_back(std::move(file_name));
            // The set must view the stored string, not the local one, whose text was just moved
            // away.
            taken.insert(file_names.back());
            attrs.push_back(
                {{}, ext->name, shared ? iio::AttrScope::Device : iio::AttrScope::Channel, &chan, ext});
        }
    }
    // May move the elements to new memory, so it has to come before build_view, after which
    // pointers into attrs are held. Moving the vector into impl leaves the elements where they
    // are.
    attrs.shrink_to_fit();
    impl->attrs = std::move(attrs);
    iio::build_view(indio_dev, file_names);

    {
        iio::Registry& reg = iio::registry_of(*impl->kernel);
        std::lock_guard<std::mutex> guard(reg.m);
        // Done after the view is built, so whoever finds the device in the registry finds its
        // files too.
        reg.registered.push_back(indio_dev);
    }
    impl->registered = true;
    // If the action cannot be recorded, unregister_device runs at once and takes the device out of
    // the registry again. When dev is also the parent, devres releases in reverse order, so
    // unregistering comes before free_device.
    return devm_add_action_or_reset(dev, unregister_device, indio_dev);
}
