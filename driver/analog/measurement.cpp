// Measured values and sensor parameters: the latest-value registers of every channel, the voltage
// of an analog channel, and the per-channel sensor and offline parameters user space converts
// samples with. The parameters are single words read and written without `lock`; the impedance
// slots are replaced and read under it.
#include "driver/analog/measurement.h"

#include <cstring>

#include "driver/analog/front_end.h"
#include "driver/core/adc_state.h"
#include "driver/core/regs.h"
#include "driver/util/comma_list.h"
#include "driver/util/double2i64.h"
#include "kernel/errno.h"
#include "kernel/log.h"
#include "kernel/mutex.h"
#include "kernel/slab.h"
#include "kernel/string.h"

namespace {

inline constexpr u32 kDinLevelMask = 0xF;
inline constexpr u64 kVoltUnit = 100000000;       // 10^-8 V
inline constexpr u64 kScaleToVoltUnit = 10000000; // 10^-15 V per 10^-8 V
inline constexpr s64 kMillionths = 1000000;
inline constexpr size_t kImpedanceTrimBuffer = 256;

// The parameter arrays serve the analog channels only.
int analog_channel(const struct iio_chan_spec* chan) {
    return chan->channel >= 0 && chan->channel < ADC_MAX_ANALOG_CHANNELS ? chan->channel : -EINVAL;
}

// Parameters in millionths: a sensor sensitivity or an offline scale is above zero and printed
// unsigned; an offline limit may have any sign and prints its quotient signed.
enum class Sign { Positive, Any };

ssize_t print_millionths(char* buf, s64 value, Sign sign) {
    if (sign == Sign::Positive) {
        u64 v = static_cast<u64>(value);
        return scnprintf(buf, PAGE_SIZE, "%llu.%06llu\n", static_cast<unsigned long long>(v / kMillionths),
                         static_cast<unsigned long long>(v % kMillionths));
    }
    s64 quotient = value / kMillionths;
    s64 rem = value % kMillionths;
    unsigned fraction = static_cast<unsigned>(rem < 0 ? -rem : rem);
    // A value between -1 and 0 has a zero quotient, so its sign is printed on its own.
    if (value < 0 && quotient == 0)
        return scnprintf(buf, PAGE_SIZE, "-0.%06u\n", fraction);
    return scnprintf(buf, PAGE_SIZE, "%lld.%06u\n", static_cast<long long>(quotient), fraction);
}

ssize_t parameter_read(const struct iio_chan_spec* chan, const std::atomic<s64>* values, Sign sign,
                       char* buf) {
    int channel = analog_channel(chan);
    if (channel < 0)
        return channel;
    return print_millionths(buf, values[channel].load(std::memory_order_relaxed), sign);
}

// Refused while streaming; parsed with six decimals.
ssize_t parameter_write(struct iio_dev* indio_dev, const struct iio_chan_spec* chan, std::atomic<s64>* values,
                        Sign sign, const char* buf, size_t len) {
    int channel = analog_channel(chan);
    if (channel < 0)
        return channel;
    idle_claim idle(indio_dev);
    if (!idle.idle())
        return -EBUSY;
    s64 value;
    int ret = double2i64(buf, &value, 6);
    if (ret < 0)
        return ret;
    if (sign == Sign::Positive && value < 1)
        return -EINVAL;
    values[channel].store(value, std::memory_order_relaxed);
    return static_cast<ssize_t>(len);
}

} // namespace

ssize_t ain_raw_read(struct iio_dev* indio_dev, uintptr_t, const struct iio_chan_spec* chan, char* buf) {
    struct adc_state* st = adc_state_of(indio_dev);
    u32 raw = 0;
    axis_reg_read(st->axis_base, static_cast<u32>(chan->address), &raw);
    return scnprintf(buf, PAGE_SIZE, "%d\n", static_cast<s32>(raw));
}

ssize_t min_raw_read(struct iio_dev* indio_dev, uintptr_t, const struct iio_chan_spec* chan, char* buf) {
    struct adc_state* st = adc_state_of(indio_dev);
    u32 raw = 0;
    axis_reg_read(st->axis_base, static_cast<u32>(chan->address), &raw);
    return scnprintf(buf, PAGE_SIZE, "%u\n", raw);
}

ssize_t din_raw_read(struct iio_dev* indio_dev, uintptr_t, const struct iio_chan_spec* chan, char* buf) {
    struct adc_state* st = adc_state_of(indio_dev);
    u32 raw = 0;
    axis_reg_read(st->axis_base, static_cast<u32>(chan->address), &raw);
    return scnprintf(buf, PAGE_SIZE, "%u\n", raw & kDinLevelMask);
}

ssize_t voltage_read(struct iio_dev* indio_dev, uintptr_t, const struct iio_chan_spec* chan, char* buf) {
    struct adc_state* st = adc_state_of(indio_dev);
    int type = read_channel_type(st, chan->channel);
    if (type < 0)
        return type;
    // A current input's samples are not volts at the terminals.
    if (static_cast<u32>(type) == front_end::kTypeCurrent)
        return -EPERM;

    u32 scale = 0;
    u32 raw = 0;
    int ret;
    int read_ret;
    {
        mutex_guard guard(st->lock);
        ret = get_channel_gain_scale_range(st, chan->channel, nullptr, &scale, nullptr);
        read_ret = axis_reg_read(st->axis_base, static_cast<u32>(chan->address), &raw);
    }
    if (ret < 0)
        return ret;
    if (read_ret < 0)
        return read_ret;

    // The magnitude is taken in 64 bits, so the most negative count has one too; the product of
    // a 32-bit count and a 32-bit scale fits in 64 bits, and so does the rounded quotient.
    const s64 counts = static_cast<s32>(raw);
    const u64 magnitude = static_cast<u64>(counts < 0 ? -counts : counts);
    const u64 value = (magnitude * scale + kScaleToVoltUnit / 2) / kScaleToVoltUnit;
    return scnprintf(buf, PAGE_SIZE, "%s%llu.%08llu\n", counts < 0 ? "-" : "",
                     static_cast<unsigned long long>(value / kVoltUnit),
                     static_cast<unsigned long long>(value % kVoltUnit));
}

ssize_t rsense_read(struct iio_dev* indio_dev, uintptr_t, const struct iio_chan_spec* chan, char* buf) {
    struct adc_state* st = adc_state_of(indio_dev);
    int channel = analog_channel(chan);
    if (channel < 0)
        return channel;
    return scnprintf(buf, PAGE_SIZE, "%u\n", st->rsense[channel].load(std::memory_order_relaxed));
}

ssize_t rsense_write(struct iio_dev* indio_dev, uintptr_t, const struct iio_chan_spec* chan, const char* buf,
                     size_t len) {
    struct adc_state* st = adc_state_of(indio_dev);
    int channel = analog_channel(chan);
    if (channel < 0)
        return channel;
    // The sense resistor is a property of the unit: only the start-up configuration sets it.
    if (!st->init_in_progress)
        return static_cast<ssize_t>(len);
    idle_claim idle(indio_dev);
    if (!idle.idle())
        return -EBUSY;
    unsigned int ohms;
    int ret = kstrtouint(buf, 10, &ohms);
    if (ret < 0)
        return ret;
    if (ohms == 0)
        return -EINVAL;
    st->rsense[channel].store(ohms, std::memory_order_relaxed);
    return static_cast<ssize_t>(len);
}

ssize_t accel_sensitivity_read(struct iio_dev* indio_dev, uintptr_t, const struct iio_chan_spec* chan,
                               char* buf) {
    return parameter_read(chan, adc_state_of(indio_dev)->accel_sensitivity, Sign::Positive, buf);
}

ssize_t accel_sensitivity_write(struct iio_dev* indio_dev, uintptr_t, const struct iio_chan_spec* chan,
                                const char* buf, size_t len) {
    struct adc_state* st = adc_state_of(indio_dev);
    return parameter_write(indio_dev, chan, st->accel_sensitivity, Sign::Positive, buf, len);
}

ssize_t offline_scale_read(struct iio_dev* indio_dev, uintptr_t, const struct iio_chan_spec* chan,
                           char* buf) {
    return parameter_read(chan, adc_state_of(indio_dev)->offline_scale, Sign::Positive, buf);
}

ssize_t offline_scale_write(struct iio_dev* indio_dev, uintptr_t, const struct iio_chan_spec* chan,
                            const char* buf, size_t len) {
    struct adc_state* st = adc_state_of(indio_dev);
    return parameter_write(indio_dev, chan, st->offline_scale, Sign::Positive, buf, len);
}

ssize_t offline_max_read(struct iio_dev* indio_dev, uintptr_t, const struct iio_chan_spec* chan, char* buf) {
    return parameter_read(chan, adc_state_of(indio_dev)->offline_max, Sign::Any, buf);
}

ssize_t offline_max_write(struct iio_dev* indio_dev, uintptr_t, const struct iio_chan_spec* chan,
                          const char* buf, size_t len) {
    struct adc_state* st = adc_state_of(indio_dev);
    return parameter_write(indio_dev, chan, st->offline_max, Sign::Any, buf, len);
}

ssize_t offline_min_read(struct iio_dev* indio_dev, uintptr_t, const struct iio_chan_spec* chan, char* buf) {
    return parameter_read(chan, adc_state_of(indio_dev)->offline_min, Sign::Any, buf);
}

ssize_t offline_min_write(struct iio_dev* indio_dev, uintptr_t, const struct iio_chan_spec* chan,
                          const char* buf, size_t len) {
    struct adc_state* st = adc_state_of(indio_dev);
    return parameter_write(indio_dev, chan, st->offline_min, Sign::Any, buf, len);
}

ssize_t impedance_read(struct iio_dev* indio_dev, uintptr_t, const struct iio_chan_spec* chan, char* buf) {
    struct adc_state* st = adc_state_of(indio_dev);
    mutex_guard guard(st->lock);
    return scnprintf(buf, PAGE_SIZE, "%s\n", st->impedance[chan->channel]);
}

ssize_t impedance_write(struct iio_dev* indio_dev, uintptr_t, const struct iio_chan_spec* chan,
                        const char* buf, size_t len) {
    struct adc_state* st = adc_state_of(indio_dev);
    char text[kImpedanceTrimBuffer];
    trim_string(buf, text, sizeof(text));
    if (!is_string_in_list(st->impedance_available, text)) {
        printk(KERN_ERR "AIN%d Impedance write fail   %s   %s ", chan->channel + 1, st->impedance_available,
               text);
        return -EINVAL;
    }
    mutex_guard guard(st->lock);
    strlcpy(st->impedance[chan->channel], text, sizeof(st->impedance[chan->channel]));
    return static_cast<ssize_t>(len);
}

ssize_t impedance_available_read(struct iio_dev* indio_dev, uintptr_t, const struct iio_chan_spec*,
                                 char* buf) {
    struct adc_state* st = adc_state_of(indio_dev);
    return scnprintf(buf, PAGE_SIZE, "%s\n", st->impedance_available);
}

// One list for the whole device, whichever channel's file is written; it changes only while the
// start-up configuration is applied, before any other handler runs.
ssize_t impedance_available_write(struct iio_dev* indio_dev, uintptr_t, const struct iio_chan_spec*,
                                  const char* buf, size_t len) {
    struct adc_state* st = adc_state_of(indio_dev);
    if (!st->init_in_progress)
        return static_cast<ssize_t>(len);
    if (len > sizeof(st->impedance_available) - 1)
        return -EINVAL;
    memset(st->impedance_available, 0, sizeof(st->impedance_available));
    memcpy(st->impedance_available, buf, len);
    return static_cast<ssize_t>(len);
}

namespace {

// The current-input settings are fixed on this unit: reads give their one text, writes change
// nothing.
ssize_t fixed_text(char* buf, const char* text) {
    return scnprintf(buf, PAGE_SIZE, "%s", text);
}
constexpr char kCurrentMax[] = "20mA \n";
constexpr char kCurrentMode[] = "Disable \n";

} // namespace

ssize_t current_max_read(struct iio_dev*, uintptr_t, const struct iio_chan_spec*, char* buf) {
    return fixed_text(buf, kCurrentMax);
}
ssize_t current_max_write(struct iio_dev*, uintptr_t, const struct iio_chan_spec*, const char*, size_t len) {
    return static_cast<ssize_t>(len);
}
ssize_t current_max_available_read(struct iio_dev*, uintptr_t, const struct iio_chan_spec*, char* buf) {
    return fixed_text(buf, kCurrentMax);
}
ssize_t current_max_available_write(struct iio_dev*, uintptr_t, const struct iio_chan_spec*, const char*,
                                    size_t len) {
    return static_cast<ssize_t>(len);
}
ssize_t current_mode_read(struct iio_dev*, uintptr_t, const struct iio_chan_spec*, char* buf) {
    return fixed_text(buf, kCurrentMode);
}
ssize_t current_mode_write(struct iio_dev*, uintptr_t, const struct iio_chan_spec*, const char*, size_t len) {
    return static_cast<ssize_t>(len);
}
