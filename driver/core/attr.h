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

// A handler's claim that acquisition is idle, held from its check to the end of its action: a
// stream opened meanwhile waits for the handler, as the kernel's claim-direct mode makes it wait,
// so that no setting a running stream forbids can change under it.
class idle_claim {
public:
    explicit idle_claim(struct iio_dev* indio_dev);
    ~idle_claim();
    idle_claim(const idle_claim&) = delete;
    idle_claim& operator=(const idle_claim&) = delete;
    // Acquisition was idle at the claim and cannot start before it ends.
    bool idle() const { return m_idle; }

private:
    struct iio_dev* m_dev;
    bool m_held = false;
    bool m_idle = false;
};
