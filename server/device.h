// A device as the network clients see it: its description (channels in client order, attribute
// names per class, scan elements) and the operations behind it. The IIO devices of a unit implement
// it over the IIO core's view of each (server/iio_device.h).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/errno.h"
#include "server/protocol.h"

namespace server {

struct AttrDesc {
    std::string name;     // short name, used on the wire
    std::string filename; // the sysfs file it stands for (empty: none)
};

struct ChannelDesc {
    std::string id;   // "voltage0", "count8"
    std::string name; // "AIN1" (may be empty)
    bool output = false;
    int scan_index = -1;        // >= 0: a scan element with `format`
    std::string format;         // "le:S32/32>>0"
    unsigned storage_bytes = 0; // bytes of one scan element (storage size times repeat)
    std::vector<AttrDesc> attrs;
};

struct DeviceDesc {
    std::string id;   // "iio:device0"
    std::string name; // "tm2658_adc"
    std::string label;
    // Scan channels by ascending scan index, then the others: position = bit in stream masks.
    std::vector<ChannelDesc> channels;
    std::vector<std::string> attrs;
    std::vector<std::string> buffer_attrs;
    std::vector<std::string> debug_attrs;
};

// One attribute of a DeviceDesc: the class, the channel position for channel attributes, and the
// position in that class's list; or, once looked up by name, the file the device resolved it to.
struct AttrRef {
    AttrClass attr_class = AttrClass::Device;
    int channel = -1;
    int index = 0;
    int file = -1; // the device's own reference, when >= 0 (index is then not used)
};

// A running stream owned by one client. Destroying it stops the stream and frees the device for
// the next owner.
class Stream {
public:
    virtual ~Stream() = default;
    // Bytes of one sample of the enabled channels, as the client lays them out.
    virtual std::size_t sample_bytes() const = 0;
    // A run of unread sample bytes, in place in the stream's memory.
    struct Piece {
        const std::uint8_t* data = nullptr;
        std::size_t bytes = 0;
    };
    // Waits up to host_timeout_ns (0 = do not wait) for unread sample bytes, and gives up to
    // max_pieces pieces of them in stream order: the number of pieces (at least 1), -EAGAIN on
    // time-out, another -errno when the stream stopped. They stay valid until consumed.
    virtual int peek(Piece* pieces, std::size_t max_pieces, std::uint64_t host_timeout_ns) = 0;
    virtual void consume(std::size_t bytes) = 0;
};

class ServedDevice {
public:
    virtual ~ServedDevice() = default;
    virtual const DeviceDesc& desc() const = 0;
    // A channel of one direction by id, or by name: its position in desc().channels, or -ENXIO.
    virtual int find_channel(bool output, std::string_view channel) const = 0;
    // The attribute a client names (channel: a position from find_channel): 0, or -ENOENT.
    virtual int find_attr(AttrClass attr_class, int channel, std::string_view name, AttrRef* ref) const = 0;
    // Text of the attribute as its owner printed it, or -errno.
    virtual ssize_t read(const AttrRef& attr, std::string* text) = 0;
    // Bytes consumed, or -errno.
    virtual ssize_t write(const AttrRef& attr, std::string_view text) = 0;
    // Streams the channels selected by `channels` (indexed like desc().channels, only scan
    // elements) to one client, `client` naming it in log lines, beside every other client that
    // streams the device; `samples` is OPEN's sample count. -EBUSY while the device's buffer is
    // another view's. `client_gone` is asked from other threads until the stream is destroyed.
    virtual int open_stream(const std::vector<bool>& /*channels*/, unsigned /*samples*/,
                            std::string_view /*client*/, std::function<bool()> /*client_gone*/,
                            std::unique_ptr<Stream>* /*stream*/) {
        return -ENOSYS;
    }
};

} // namespace server
