// Attribute handler signatures shared by every subsystem, and the handler bodies of attributes
// whose behaviour a subsystem does not provide yet.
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

// Handlers of an attribute that this build publishes but whose behaviour is not part of it yet:
// they refuse with -EOPNOTSUPP so that nothing pretends to work.
#define UNSUPPORTED_ATTR_READ(fn)                                                                            \
    ssize_t fn(struct iio_dev*, uintptr_t, const struct iio_chan_spec*, char*) {                             \
        return -EOPNOTSUPP;                                                                                  \
    }
#define UNSUPPORTED_ATTR_WRITE(fn)                                                                           \
    ssize_t fn(struct iio_dev*, uintptr_t, const struct iio_chan_spec*, const char*, size_t) {               \
        return -EOPNOTSUPP;                                                                                  \
    }
#define UNSUPPORTED_ATTR_RW(prefix)                                                                          \
    UNSUPPORTED_ATTR_READ(prefix##_read)                                                                     \
    UNSUPPORTED_ATTR_WRITE(prefix##_write)
// The get / set pair of an enumeration whose behaviour is not part of this build yet.
#define UNSUPPORTED_ENUM_GET(fn)                                                                             \
    int fn(struct iio_dev*, const struct iio_chan_spec*) {                                                   \
        return -EOPNOTSUPP;                                                                                  \
    }
#define UNSUPPORTED_ENUM_SET(fn)                                                                             \
    int fn(struct iio_dev*, const struct iio_chan_spec*, unsigned int) {                                     \
        return -EOPNOTSUPP;                                                                                  \
    }

// The state record of an IIO device.
struct adc_state;
inline struct adc_state* adc_state_of(struct iio_dev* indio_dev) {
    return static_cast<struct adc_state*>(iio_priv(indio_dev));
}
