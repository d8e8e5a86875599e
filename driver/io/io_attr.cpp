// FPGA register access under the device's lock and the comma-joined name lists of the digital
// and auxiliary I/O attributes.
#include "driver/io/io_attr.h"

#include "driver/core/adc_state.h"
#include "driver/core/attr.h"
#include "driver/core/regs.h"
#include "kernel/mutex.h"
#include "kernel/slab.h"
#include "kernel/string.h"

// Takes the lock itself, so it must not be called with st->lock held.
int io_reg_read(struct iio_dev* indio_dev, u32 reg, u32* value) {
    struct adc_state* st = adc_state_of(indio_dev);
    mutex_guard guard(st->lock);
    return axis_reg_read(st->axis_base, reg, value);
}

// One hold for the whole list gives values that belong together, such as the timebase and a
// period. On an error the later entries of `values` are not filled.
int io_regs_read(struct iio_dev* indio_dev, const u32* regs, u32* values, size_t count) {
    struct adc_state* st = adc_state_of(indio_dev);
    mutex_guard guard(st->lock);
    for (size_t i = 0; i < count; ++i) {
        int ret = axis_reg_read(st->axis_base, regs[i], &values[i]);
        if (ret < 0)
            return ret;
    }
    return 0;
}

// Replaces the whole register; a change of single bits needs a read and write under one hold, as
// in dio_update.
int io_reg_write(struct iio_dev* indio_dev, u32 reg, u32 value) {
    struct adc_state* st = adc_state_of(indio_dev);
    mutex_guard guard(st->lock);
    return axis_reg_write(st->axis_base, reg, value);
}

ssize_t io_name_list_read(char* buf, const char* const* names, size_t count) {
    size_t len = 0;
    // scnprintf returns the characters actually stored, so `len` stays below PAGE_SIZE and the
    // remaining size cannot wrap around.
    for (size_t i = 0; i < count; ++i)
        len += scnprintf(buf + len, PAGE_SIZE - len, i == 0 ? "%s" : ",%s", names[i]);
    len += scnprintf(buf + len, PAGE_SIZE - len, "\n");
    return static_cast<ssize_t>(len);
}
