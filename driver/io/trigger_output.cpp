// Trigger output: the level setting and the pulse width of the trigger output line, both kept in
// the FPGA. The width is held in timebase ticks and shown in seconds with microsecond steps.
#include "driver/io/trigger_output.h"

#include "driver/core/adc_state.h"
#include "driver/core/regs.h"
#include "driver/io/io_attr.h"
#include "driver/util/double2i64.h"
#include "kernel/mutex.h"
#include "kernel/slab.h"
#include "kernel/string.h"

namespace {

constexpr unsigned kWidthDigits = 6; // microseconds
constexpr s64 kWidthMax = 1000000;   // 1 s
constexpr u64 kMicro = 1000000;

int trigger_output_level_get(struct iio_dev* indio_dev, const struct iio_chan_spec*) {
    u32 level;
    int ret = io_reg_read(indio_dev, regs::kFpgaTriggerOutputLevel, &level);
    if (ret < 0)
        return ret;
    return static_cast<int>(level & regs::kTriggerOutputLevelHigh);
}

int trigger_output_level_set(struct iio_dev* indio_dev, const struct iio_chan_spec*, unsigned int item) {
    return io_reg_write(indio_dev, regs::kFpgaTriggerOutputLevel, item & regs::kTriggerOutputLevelHigh);
}

} // namespace

const char* const trigger_output_level[2] = {"LowLevel", "HighLevel"};
const struct iio_enum trigger_output_level_enum = {trigger_output_level, 2, trigger_output_level_set,
                                                   trigger_output_level_get};

// W ticks at clk Hz in microseconds, rounded half up.
ssize_t trigger_output_width_read(struct iio_dev* indio_dev, uintptr_t, const struct iio_chan_spec*,
                                  char* buf) {
    const u32 reg_list[] = {regs::kFpgaTimebase, regs::kFpgaTriggerOutputWidth};
    u32 values[ARRAY_SIZE(reg_list)];
    int ret = io_regs_read(indio_dev, reg_list, values, ARRAY_SIZE(reg_list));
    if (ret < 0)
        return ret;
    const u32 clk = values[0];
    const u32 width = values[1];
    if (clk == 0)
        return -ERANGE;
    u64 us = (static_cast<u64>(width) * kMicro + clk / 2) / clk;
    return scnprintf(buf, PAGE_SIZE, "%llu.%06u\n", static_cast<unsigned long long>(us / kMicro),
                     static_cast<unsigned>(us % kMicro));
}

// Seconds clamped to 0..1, stored as ticks rounded half up; at most clk ticks, so 32 bits hold it.
ssize_t trigger_output_width_write(struct iio_dev* indio_dev, uintptr_t, const struct iio_chan_spec*,
                                   const char* buf, size_t len) {
    s64 us;
    int ret = double2i64(buf, &us, kWidthDigits);
    if (ret < 0)
        return ret;
    if (us < 0)
        us = 0;
    if (us > kWidthMax)
        us = kWidthMax;
    struct adc_state* st = adc_state_of(indio_dev);
    mutex_guard guard(st->lock);
    u32 clk;
    ret = axis_reg_read(st->axis_base, regs::kFpgaTimebase, &clk);
    if (ret < 0)
        return ret;
    s64 ticks = (static_cast<s64>(clk) * us + static_cast<s64>(kMicro / 2)) / static_cast<s64>(kMicro);
    ret = axis_reg_write(st->axis_base, regs::kFpgaTriggerOutputWidth, static_cast<u32>(ticks));
    if (ret < 0)
        return ret;
    return static_cast<ssize_t>(len);
}

ssize_t trigger_output_width_available_read(struct iio_dev*, uintptr_t, const struct iio_chan_spec*,
                                            char* buf) {
    return scnprintf(buf, PAGE_SIZE, "0.000000~1.000000\n");
}
