// IIO core: devices with a private area, channel specifications with two attribute lists,
// enumerated attributes, the information block and buffer setup hooks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "kernel/device.h"
#include "kernel/mutex.h"
#include "kernel/types.h"

struct iio_dev;
struct iio_chan_spec;
struct iio_buffer;

namespace iio {
struct DeviceImpl;
}

enum iio_chan_type {
    IIO_VOLTAGE = 0,
    IIO_CURRENT,
    IIO_POWER,
    IIO_ACCEL,
    IIO_ANGL_VEL,
    IIO_MAGN,
    IIO_LIGHT,
    IIO_INTENSITY,
    IIO_PROXIMITY,
    IIO_TEMP,
    IIO_INCLI,
    IIO_ROT,
    IIO_ANGL,
    IIO_TIMESTAMP,
    IIO_CAPACITANCE,
    IIO_ALTVOLTAGE,
    IIO_CCT,
    IIO_PRESSURE,
    IIO_HUMIDITYRELATIVE,
    IIO_ACTIVITY,
    IIO_STEPS,
    IIO_ENERGY,
    IIO_DISTANCE,
    IIO_VELOCITY,
    IIO_CONCENTRATION,
    IIO_RESISTANCE,
    IIO_PH,
    IIO_UVINDEX,
    IIO_ELECTRICALCONDUCTIVITY,
    IIO_COUNT,
    IIO_INDEX,
};

// The sysfs type word of a channel type ("voltage", "count", ...).
const char* iio_chan_type_name(enum iio_chan_type type);

enum iio_shared_by {
    IIO_SEPARATE,
    IIO_SHARED_BY_TYPE,
    IIO_SHARED_BY_DIR,
    IIO_SHARED_BY_ALL,
};

enum iio_endian { IIO_CPU, IIO_BE, IIO_LE };

// One attribute descriptor of a channel's list. read returns bytes written into the 4096-byte page
// or -errno; write returns bytes consumed or -errno. A list ends with an entry whose name is null.
struct iio_chan_spec_ext_info {
    const char* name;
    enum iio_shared_by shared;
    ssize_t (*read)(struct iio_dev*, uintptr_t private_data, const struct iio_chan_spec*, char* buf);
    ssize_t (*write)(struct iio_dev*, uintptr_t private_data, const struct iio_chan_spec*, const char* buf,
                     size_t len);
    uintptr_t private_data;
};

struct iio_scan_type {
    char sign; // 's' or 'u'
    u8 realbits;
    u8 storagebits;
    u8 shift;
    u8 repeat;
    enum iio_endian endianness;
};

struct iio_chan_spec {
    enum iio_chan_type type;
    int channel;
    int channel2;
    unsigned long address;
    int scan_index;
    struct iio_scan_type scan_type;
    long info_mask_separate;
    long info_mask_shared_by_type;
    long info_mask_shared_by_all;
    const struct iio_chan_spec_ext_info* ext_info;     // published list: the IIO core makes files of it
    const struct iio_chan_spec_ext_info* ext_info_new; // configuration list: the driver's by-name access
    const char* extend_name;
    const char* datasheet_name;
    unsigned modified : 1;
    unsigned indexed : 1;
    unsigned output : 1;
    unsigned differential : 1;
};

// Enumerated attributes: items in order; set receives the item index (may be null), get returns it.
struct iio_enum {
    const char* const* items;
    unsigned int num_items;
    int (*set)(struct iio_dev*, const struct iio_chan_spec*, unsigned int);
    int (*get)(struct iio_dev*, const struct iio_chan_spec*);
};

// get, negative passed on, index >= num_items -EINVAL, else the item and "\n".
ssize_t iio_enum_read(struct iio_dev* indio_dev, uintptr_t priv, const struct iio_chan_spec* chan, char* buf);
// No set: -EINVAL. The text less one trailing "\n" must equal an item (first empty item ends the
// search); no match -EINVAL; set's non-zero result is returned; else len.
ssize_t iio_enum_write(struct iio_dev* indio_dev, uintptr_t priv, const struct iio_chan_spec* chan,
                       const char* buf, size_t len);
// The kernel's own list form: items separated by blanks, then "\n" (null and empty items
// skipped; no items, no text), bounded by the page.
ssize_t iio_enum_available_read(struct iio_dev* indio_dev, uintptr_t priv, const struct iio_chan_spec* chan,
                                char* buf);

#define IIO_ENUM(_name, _shared, _e)                                                                         \
    {                                                                                                        \
        .name = (_name), .shared = (_shared), .read = iio_enum_read, .write = iio_enum_write,                \
        .private_data = (uintptr_t)(_e)                                                                      \
    }

struct attribute {
    const char* name;
    umode_t mode;
};
struct attribute_group {
    const char* name;
    struct attribute** attrs; // null-terminated
};

struct iio_info {
    const struct attribute_group* attrs;
    int (*read_raw)(struct iio_dev*, const struct iio_chan_spec*, int* val, int* val2, long mask);
    int (*write_raw)(struct iio_dev*, const struct iio_chan_spec*, int val, int val2, long mask);
    int (*debugfs_reg_access)(struct iio_dev*, unsigned reg, unsigned writeval, unsigned* readval);
};

struct iio_buffer_setup_ops {
    int (*preenable)(struct iio_dev*);
    int (*postenable)(struct iio_dev*);
    int (*predisable)(struct iio_dev*);
    int (*postdisable)(struct iio_dev*);
};

#define INDIO_DIRECT_MODE 0x01
#define INDIO_BUFFER_TRIGGERED 0x02
#define INDIO_BUFFER_SOFTWARE 0x04
#define INDIO_BUFFER_HARDWARE 0x08

struct iio_dev {
    struct device dev; // "iio:deviceN", parent = the device given at allocation
    int id = 0;
    int modes = 0;
    const char* name = nullptr;
    const struct iio_chan_spec* channels = nullptr;
    int num_channels = 0;
    const struct iio_info* info = nullptr;
    const struct iio_buffer_setup_ops* setup_ops = nullptr;
    struct iio_buffer* buffer = nullptr;
    void* priv = nullptr;            // the driver's private area, zero-filled
    iio::DeviceImpl* impl = nullptr; // core bookkeeping (published attributes, registration)
};

inline void* iio_priv(const struct iio_dev* indio_dev) {
    return indio_dev->priv;
}

// Allocates the device with a zero-filled, 64-byte aligned private area of sizeof_priv bytes;
// freed at detach of `parent`. Named "iio:deviceN", N the lowest number free in the parent's unit.
// Null on failure.
struct iio_dev* devm_iio_device_alloc(struct device* parent, int sizeof_priv);
// Publishes the attribute files (channels' published lists) and makes the device visible to
// clients of the current unit. Unregistered at detach of `dev`, which also disables a running
// buffer through the setup hooks. 0 or -errno (-EBUSY: registered already, or a duplicate file).
int __devm_iio_device_register(struct device* dev, struct iio_dev* indio_dev, struct module* this_mod);
#define devm_iio_device_register(dev, indio_dev) __devm_iio_device_register((dev), (indio_dev), THIS_MODULE)
// -EINVAL for no buffer, -EBUSY when the device has another one.
int iio_device_attach_buffer(struct iio_dev* indio_dev, struct iio_buffer* buffer);

namespace iio {
// Holds off the start of the device's stream (an enable of its buffer) while a handler checks
// that acquisition is idle and acts on it, as the kernel's claim-direct mode does: a start waits
// for every hold to end, and a hold asked for while a start is under way fails with -EBUSY
// (acquisition is about to run), unless the thread holds one already (a handler that calls
// another). Holds may be taken by many threads at once. 0 or -EBUSY; -ENODEV before registration.
int hold_buffer_start(struct iio_dev* indio_dev);
void release_buffer_start(struct iio_dev* indio_dev);
} // namespace iio
