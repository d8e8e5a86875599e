// The published side of the IIO core: every attribute file of a registered device, found by file
// name in O(1), read and written through a 4096-byte page; and the registry of a unit's devices.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "iio/iio.h"

namespace iio {

inline constexpr size_t kPageSize = 4096;

enum class AttrScope { Device, Channel };

struct PublishedAttr {
    std::string_view file_name; // "SamplingFrequency", "in_voltage0_AIN1_FilterType" (the view's text)
    std::string_view name;      // the descriptor's name: "FilterType"
    AttrScope scope;
    const iio_chan_spec* chan; // the channel whose descriptor is called
    const iio_chan_spec_ext_info* ext;
    bool readable() const { return ext->read != nullptr; }
    bool writable() const { return ext->write != nullptr; }
};

// A channel's id as clients name it: "voltage0", "voltage4-voltage5" (type word, numbers).
std::string channel_id(const iio_chan_spec& chan);
// Channel part of a file name: "in_voltage0_AIN1" (direction, id, extend_name).
std::string channel_prefix(const iio_chan_spec& chan);

// Published attributes of a registered device in publication order: channels in order, each
// channel's list in order; device-wide names once (later duplicates skipped). File names:
// IIO_SEPARATE "<channel prefix>_<name>", IIO_SHARED_BY_TYPE "<in|out>_<type>_<name>",
// IIO_SHARED_BY_DIR "<in|out>_<name>", IIO_SHARED_BY_ALL "<name>"; a device-wide one is served by
// the channel that carried it first. Two per-channel descriptors making the same file name make
// registration fail with -EBUSY. The configuration lists (ext_info_new) and info->attrs publish
// nothing. Empty before registration; never changes afterwards (pointers stay valid).
const std::vector<PublishedAttr>& published_attrs(const iio_dev* indio_dev);
// O(1) look-up by file name; null when there is none.
const PublishedAttr* find_attr(const iio_dev* indio_dev, std::string_view file_name);

// Calls the handler with the device's kernel instance current. page must hold kPageSize bytes.
// read: bytes written, or -errno (-EACCES when the attribute has no read handler); a handler
// claiming more than kPageSize bytes is logged and gives -EOVERFLOW.
ssize_t attr_read(iio_dev* indio_dev, const PublishedAttr& attr, char* page);
// write: bytes consumed or -errno (-EACCES without a write handler). len at most kPageSize (-EINVAL
// past it); the handler sees the bytes NUL-terminated, as a sysfs store does.
ssize_t attr_write(iio_dev* indio_dev, const PublishedAttr& attr, const char* buf, size_t len);
// Same by file name; -ENOENT when no such file.
ssize_t attr_read(iio_dev* indio_dev, std::string_view file_name, char* page);
ssize_t attr_write(iio_dev* indio_dev, std::string_view file_name, const char* buf, size_t len);

// Debug register access through info->debugfs_reg_access (-ENODEV without one).
int debug_reg_read(iio_dev* indio_dev, unsigned reg, unsigned* value);
int debug_reg_write(iio_dev* indio_dev, unsigned reg, unsigned value);
// The register a read of the debug file gives until a write selects another (0 at first).
void debug_reg_select(iio_dev* indio_dev, unsigned reg);
// The debug file's text: "REG" or "REG VALUE", C integers (decimal, 0x hex, 0 octal, a sign),
// wrapping to 32 bits. Returns how many numbers it holds (1 or 2), or -EINVAL.
int parse_register_access(std::string_view text, u32* reg, u32* value);

// The registered IIO devices of the current unit, in registration order.
std::vector<iio_dev*> registered_devices();

} // namespace iio
