// Attribute access by name: the configuration lists walked for an entry of the given name and
// scope, its handler invoked with the text; and whole configurations applied from and captured
// into INI dictionaries through those handlers.
#include "driver/config/attr_by_name.h"

#include <fcntl.h>

#include <cstring>
#include <string_view>

#include "driver/config/ini.h"
#include "driver/config/profiles.h"
#include "driver/core/adc_state.h"
#include "kernel/fs.h"
#include "kernel/log.h"
#include "kernel/slab.h"
#include "kernel/string.h"

namespace {

// Picks both which list entries match and what the key starts with: "Device" or the channel's
// extend_name.
enum class scope { device, channel };

// An entry whose shared value is neither of these two belongs to no scope, so it is never read,
// written or persisted here.
bool in_scope(const struct iio_chan_spec_ext_info* e, scope s) {
    return s == scope::device ? e->shared == IIO_SHARED_BY_ALL : e->shared == IIO_SEPARATE;
}

// Persisted: names not ending in "Available"; per channel, InputTypeAvailable as well.
bool persisted(const char* name, scope s) {
    const std::string_view n(name);
    if (!n.ends_with("Available"))
        return true;
    // Only names ending in "Available" get this far, so the substring test keeps the channel's
    // InputTypeAvailable and drops every other such list.
    return s == scope::channel && n.find("InputTypeAvailable") != std::string_view::npos;
}

// Exact, case-sensitive match on extend_name; channels without one are passed over, and the first
// match wins.
const struct iio_chan_spec* find_channel(struct iio_dev* indio_dev, const char* name) {
    for (int i = 0; i < indio_dev->num_channels; ++i) {
        const struct iio_chan_spec* chan = &indio_dev->channels[i];
        if (chan->extend_name && std::strcmp(chan->extend_name, name) == 0)
            return chan;
    }
    return nullptr;
}

// key must have room for kIniKeyMax + 1 bytes. A longer result is cut to 255 characters, the same
// bound the dictionary helpers put on a key.
void compose_key(char* key, const struct iio_chan_spec* chan, scope s, const char* name) {
    scnprintf(key, kIniKeyMax + 1, "%s:%s", s == scope::device ? "Device" : chan->extend_name, name);
}

// Reads every matching entry of chan's configuration list into buf; the last result.
ssize_t read_by_name(struct iio_dev* indio_dev, const struct iio_chan_spec* chan, scope s, const char* name,
                     char* buf) {
    // Stays at this value only if no entry is invoked. It is negative, so callers testing for ret
    // < 0 treat a missing attribute like a failed read.
    ssize_t ret = kAttrNotFound;
    for (const struct iio_chan_spec_ext_info* e = chan->ext_info_new; e && e->name; ++e) {
        if (!in_scope(e, s) || std::strcmp(e->name, name) != 0 || !e->read)
            continue;
        // An enumerated entry reads through iio_enum_read with its descriptor; the others'
        // private word is 0.
        ret = e->read(indio_dev, e->private_data, chan, buf);
        // If a handler leaves "10.000\n" and returns 7, len goes from 7 to 6 and buf becomes
        // "10.000", while ret stays 7. An error gives len 0 and so an empty text.
        size_t len = ret > 0 ? static_cast<size_t>(ret) : 0;
        // Keeps the terminator inside the page even when a handler reports a full page or more.
        if (len >= PAGE_SIZE)
            len = PAGE_SIZE - 1;
        if (len > 0 && buf[len - 1] == '\n')
            --len;
        buf[len] = '\0';
        char key[kIniKeyMax + 1];
        compose_key(key, chan, s, name);
        if (s == scope::device)
            printk(KERN_INFO "read %s=%s,ret=%d\n", key, buf, static_cast<int>(ret));
        else
            printk(KERN_INFO "%s=%s,ret=%d\n", key, buf, static_cast<int>(ret));
    }
    // No handler ran, so nothing has terminated buf yet.
    if (ret == kAttrNotFound)
        buf[0] = '\0';
    return ret;
}

// Entries without a writer are passed over, so writing a read-only attribute gives kAttrNotFound.
// Handlers get the text as passed, with a length that excludes the NUL.
ssize_t write_by_name(struct iio_dev* indio_dev, const struct iio_chan_spec* chan, scope s, const char* name,
                      const char* value) {
    ssize_t ret = kAttrNotFound;
    const size_t len = std::strlen(value);
    for (const struct iio_chan_spec_ext_info* e = chan->ext_info_new; e && e->name; ++e) {
        if (!in_scope(e, s) || std::strcmp(e->name, name) != 0 || !e->write)
            continue;
        ret = e->write(indio_dev, e->private_data, chan, value, len);
        char key[kIniKeyMax + 1];
        compose_key(key, chan, s, name);
        printk(KERN_INFO "%s=%s,ret=%d\n", key, value, static_cast<int>(ret));
    }
    return ret;
}

// Device-wide attributes are looked up in this channel's list alone; a device without channels
// therefore has none.
const struct iio_chan_spec* first_channel(struct iio_dev* indio_dev) {
    return indio_dev->num_channels > 0 ? &indio_dev->channels[0] : nullptr;
}

// The transfer mode follows the offline marker file, whatever the dictionary says.
const char* transfer_mode_from_marker(struct iio_dev* indio_dev) {
    struct adc_state* st = adc_state_of(indio_dev);
    struct file* f = filp_open(kOfflineIniPath, O_RDONLY, 0);
    // Only whether the file opens matters, not its contents; any open error counts as Online, not
    // just a missing file.
    if (IS_ERR(f)) {
        st->transfer_mode = 0;
        return "Online";
    }
    filp_close(f, nullptr);
    st->transfer_mode = 1;
    return "Offline";
}

} // namespace

ssize_t iio_device_attr_read(struct iio_dev* indio_dev, const char* name, char* buf) {
    // load_ini calls the device writer while already holding this guard, which works because the
    // lock is recursive.
    ini_guard guard;
    const struct iio_chan_spec* chan = first_channel(indio_dev);
    if (!chan) {
        buf[0] = '\0';
        return kAttrNotFound;
    }
    return read_by_name(indio_dev, chan, scope::device, name, buf);
}

ssize_t iio_device_attr_write(struct iio_dev* indio_dev, const char* name, const char* value) {
    ini_guard guard;
    const struct iio_chan_spec* chan = first_channel(indio_dev);
    return chan ? write_by_name(indio_dev, chan, scope::device, name, value) : kAttrNotFound;
}

ssize_t iio_channel_attr_read(struct iio_dev* indio_dev, const char* channel, const char* name, char* buf) {
    ini_guard guard;
    const struct iio_chan_spec* chan = find_channel(indio_dev, channel);
    // An unknown channel gives -EINVAL, while a known channel lacking the attribute gives
    // kAttrNotFound, so callers can tell the two apart.
    if (!chan)
        return -EINVAL;
    return read_by_name(indio_dev, chan, scope::channel, name, buf);
}

ssize_t iio_channel_attr_write(struct iio_dev* indio_dev, const char* channel, const char* name,
                               const char* value) {
    ini_guard guard;
    const struct iio_chan_spec* chan = find_channel(indio_dev, channel);
    if (!chan)
        return -EINVAL;
    return write_by_name(indio_dev, chan, scope::channel, name, value);
}

int load_ini(struct iio_dev* indio_dev, dictionary* dict) {
    // Held for the whole pass, so no other by-name access to the unit falls between two settings
    // of one configuration.
    ini_guard guard;
    const struct iio_chan_spec* first = first_channel(indio_dev);
    if (!first || !dict)
        return 0;
    char key[kIniKeyMax + 1];
    // The attribute list drives the pass, not the dictionary: keys that match no entry are simply
    // never looked up.
    for (const struct iio_chan_spec_ext_info* e = first->ext_info_new; e && e->name; ++e) {
        if (!in_scope(e, scope::device) || !persisted(e->name, scope::device))
            continue;
        const char* value;
        // Handled before the lookup, so TransferMode is written on every load, even when the
        // dictionary has no such key.
        if (std::strcmp(e->name, "TransferMode") == 0) {
            value = transfer_mode_from_marker(indio_dev);
        } else {
            compose_key(key, first, scope::device, e->name);
            // The null default separates a missing key, which is skipped, from an empty value,
            // which is still written.
            value = iniparser_getstring(dict, key, nullptr);
            if (!value)
                continue;
        }
        // An entry without a writer returns kAttrNotFound, so a read-only attribute present in the
        // dictionary is also logged as failed.
        const ssize_t ret = iio_device_attr_write(indio_dev, e->name, value);
        if (ret < 0)
            printk(KERN_ERR "Failed to write attribute %s: %d\n", e->name, static_cast<int>(ret));
    }
    // Starts again at the first channel, this time for its own per-channel entries.
    for (int c = 0; c < indio_dev->num_channels; ++c) {
        const struct iio_chan_spec* chan = &indio_dev->channels[c];
        for (const struct iio_chan_spec_ext_info* e = chan->ext_info_new; e && e->name; ++e) {
            if (!in_scope(e, scope::channel) || !persisted(e->name, scope::channel))
                continue;
            compose_key(key, chan, scope::channel, e->name);
            const char* value = iniparser_getstring(dict, key, nullptr);
            // The result is not checked: a failed channel write shows only in the line
            // write_by_name logs, and the load goes on.
            if (value)
                write_by_name(indio_dev, chan, scope::channel, e->name, value);
        }
    }
    return 0;
}

int store_ini(struct iio_dev* indio_dev, dictionary* dict) {
    ini_guard guard;
    const struct iio_chan_spec* first = first_channel(indio_dev);
    if (!first || !dict)
        return 0;
    char key[kIniKeyMax + 1];
    // One page, the size readers may fill, reused for every attribute. It is allocated before the
    // dictionary is touched, so -ENOMEM leaves that unchanged.
    char* value = static_cast<char*>(kmalloc(PAGE_SIZE, GFP_KERNEL));
    if (!value)
        return -ENOMEM;
    for (const struct iio_chan_spec_ext_info* e = first->ext_info_new; e && e->name; ++e) {
        if (!in_scope(e, scope::device) || !persisted(e->name, scope::device))
            continue;
        // Covers both a failing reader and an entry that has none; a read returning 0 is stored as
        // an empty value.
        if (read_by_name(indio_dev, first, scope::device, e->name, value) < 0)
            continue;
        compose_key(key, first, scope::device, e->name);
        iniparser_set(dict, key, value);
    }
    // Going channel by channel keeps each section's keys together, so a dictionary that started
    // empty is written with a single "[AIN1]" line.
    for (int c = 0; c < indio_dev->num_channels; ++c) {
        const struct iio_chan_spec* chan = &indio_dev->channels[c];
        for (const struct iio_chan_spec_ext_info* e = chan->ext_info_new; e && e->name; ++e) {
            if (!in_scope(e, scope::channel) || !persisted(e->name, scope::channel))
                continue;
            if (read_by_name(indio_dev, chan, scope::channel, e->name, value) < 0)
                continue;
            compose_key(key, chan, scope::channel, e->name);
            iniparser_set(dict, key, value);
        }
    }
    // The loops skip entries but never return early, so the buffer is released on every path after
    // its allocation.
    kfree(value);
    return 0;
}
