// A device as the network clients see it: the IIO core's view of it (channels in client order,
// files by class, scan elements), read and written through the core, and the stream behind it.
// The IIO devices of a unit implement it (server/iio_device.h).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "iio/view.h"
#include "kernel/errno.h"

namespace server {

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
    // What the core publishes of the device: never changes while the device is served.
    virtual const iio::DeviceView& view() const = 0;
    // The device the view's files are read and written through.
    virtual iio_dev* iio_device() const = 0;
    // Streams the channels selected by `channels` (indexed like view().channels, only scan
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
