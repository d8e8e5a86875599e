// A registered IIO device served to network clients: its published attribute files, its buffer
// (length, enable, watermark, data_available, and streaming) and its debug register access.
#pragma once

#include <memory>

#include "server/device.h"
#include "server/shared_stream.h"

struct iio_dev;
namespace kernel {
class Kernel;
}

namespace server {

// `unit` is the kernel instance the device lives in; `stream` sets how its stream is shared.
std::unique_ptr<ServedDevice> make_iio_device(iio_dev* indio_dev, kernel::Kernel& unit,
                                              SharedStreamOptions stream = {});

} // namespace server
