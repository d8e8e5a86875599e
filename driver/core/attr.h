// Attribute handler signatures shared by every subsystem, and the way from a device to its state.
#pragma once

#include "iio/iio.h"
#include "kernel/errno.h"
#include "kernel/types.h"

// Declarations of attribute handlers; definitions spell the signature out and leave the parameters
// they do not use unnamed.
#define DECLARE_ATTR_READ(fn)                                                                                \
    ssize_t fn(struct iio_dev* indio_dev, uintptr_t priv, const struct iio_chan_spec* chan, char* buf)
#define DECLARE_ATTR_WRITE(fn)                                                                               \
    ssize_t fn(struct iio_dev* indio_dev, uintptr_t priv, const struct iio_chan_spec* chan, const char* buf, \
               size_t len)
#define DECLARE_ATTR_RW(prefix)                                                                              \
    DECLARE_ATTR_READ(prefix##_read);                                                                        \
    DECLARE_ATTR_WRITE(prefix##_write)

// The state record of an IIO device.
struct adc_state;
inline struct adc_state* adc_state_of(struct iio_dev* indio_dev) {
    return static_cast<struct adc_state*>(iio_priv(indio_dev));
}
