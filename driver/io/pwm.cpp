// PWM outputs. A generator is two FPGA registers, its period P and on-time D in timebase ticks;
// the carrier frequency (clk / P) and the duty cycle (D / P) are derived from them at every read.
// A carrier change keeps the duty cycle as a fraction: the whole change runs under the device's
// lock, so no other write of the generator falls between the read of the old duty and its
// re-application.
#include "driver/io/pwm.h"

#include "driver/core/adc_state.h"
#include "driver/core/regs.h"
#include "driver/io/io_attr.h"
#include "driver/util/double2i64.h"
#include "kernel/mutex.h"
#include "kernel/slab.h"
#include "kernel/string.h"

namespace {

constexpr unsigned kGenerators = 4;
constexpr unsigned kCarrierDigits = 3;  // millihertz
constexpr s64 kCarrierMin = 50;         // 0.050 Hz
constexpr s64 kCarrierMax = 1000000000; // 1000000.000 Hz
constexpr u64 kMilli = 1000;
constexpr unsigned kDutyDigits = 10; // written duty cycles: 10^-10
constexpr s64 kDutyOneWritten = 10000000000;
constexpr u64 kDutyOneRead = 1000000000000; // read duty cycles: 10^-12
constexpr u64 kDutyReadToWritten = kDutyOneRead / kDutyOneWritten;
constexpr const char* kDutyZero = "0.000000000000";
constexpr const char* kDutyOne = "1.000000000000";
constexpr u32 kPeriodMax = 0xFFFFFFFFu;

const char* const pwm_name_list[kGenerators] = {"Pwm1", "Pwm2", "Pwm3", "Pwm4"};

// The generator's duty cycle in 10^-12, rounded down. Caller holds the lock. -ERANGE for a period
// of 0.
int duty_fraction_locked(struct adc_state* st, unsigned n, u64* fraction) {
    u32 period;
    u32 duty;
    int ret = axis_reg_read(st->axis_base, regs::kFpgaPwmPeriod(n), &period);
    if (ret < 0)
        return ret;
    ret = axis_reg_read(st->axis_base, regs::kFpgaPwmDuty(n), &duty);
    if (ret < 0)
        return ret;
    if (period == 0)
        return -ERANGE;
    if (duty >= period) {
        *fraction = kDutyOneRead;
        return 0;
    }
    // floor(D x 10^12 / P) in two steps that stay within 64 bits.
    u64 scaled = static_cast<u64>(duty) * 1000000000;
    *fraction = scaled / period * 1000 + scaled % period * 1000 / period;
    return 0;
}

// Sets D from a duty cycle v in 10^-10, clamped to 0..1. Caller holds the lock. The product v x P
// reaches 2^65, so it is formed in 128 bits.
int duty_apply_locked(struct adc_state* st, unsigned n, s64 v) {
    u32 period;
    int ret = axis_reg_read(st->axis_base, regs::kFpgaPwmPeriod(n), &period);
    if (ret < 0)
        return ret;
    u32 duty = 0;
    if (v >= kDutyOneWritten)
        duty = period;
    else if (v > 0)
        duty = static_cast<u32>(static_cast<unsigned __int128>(v) * period / kDutyOneWritten);
    return axis_reg_write(st->axis_base, regs::kFpgaPwmDuty(n), duty);
}

ssize_t carrier_frequency_read(struct iio_dev* indio_dev, unsigned n, char* buf) {
    const u32 reg_list[] = {regs::kFpgaTimebase, regs::kFpgaPwmPeriod(n)};
    u32 values[ARRAY_SIZE(reg_list)];
    int ret = io_regs_read(indio_dev, reg_list, values, ARRAY_SIZE(reg_list));
    if (ret < 0)
        return ret;
    const u32 clk = values[0];
    const u32 period = values[1];
    if (period == 0)
        return -ERANGE;
    // Millihertz in full: a short period at a fast timebase exceeds 32 bits.
    u64 mhz = static_cast<u64>(clk) * kMilli / period;
    return scnprintf(buf, PAGE_SIZE, "%llu.%03u\n", static_cast<unsigned long long>(mhz / kMilli),
                     static_cast<unsigned>(mhz % kMilli));
}

ssize_t carrier_frequency_write(struct iio_dev* indio_dev, unsigned n, const char* buf, size_t len) {
    if (len == 0)
        return -EINVAL;
    s64 mhz;
    int ret = double2i64(buf, &mhz, kCarrierDigits);
    if (ret < 0)
        return ret;
    if (mhz < kCarrierMin || mhz > kCarrierMax)
        return -EINVAL;
    struct adc_state* st = adc_state_of(indio_dev);
    mutex_guard guard(st->lock);
    u64 fraction;
    ret = duty_fraction_locked(st, n, &fraction);
    if (ret < 0)
        return ret;
    u32 clk;
    ret = axis_reg_read(st->axis_base, regs::kFpgaTimebase, &clk);
    if (ret < 0)
        return ret;
    // A carrier whose period the register cannot hold at this timebase cannot be produced.
    u64 period = static_cast<u64>(clk) * kMilli / static_cast<u64>(mhz);
    if (period == 0 || period > kPeriodMax)
        return -EINVAL;
    ret = axis_reg_write(st->axis_base, regs::kFpgaPwmPeriod(n), static_cast<u32>(period));
    if (ret < 0)
        return ret;
    // The duty cycle as read, carried at the written precision.
    ret = duty_apply_locked(st, n, static_cast<s64>(fraction / kDutyReadToWritten));
    if (ret < 0)
        return ret;
    return static_cast<ssize_t>(len);
}

ssize_t duty_cycle_read(struct iio_dev* indio_dev, unsigned n, char* buf) {
    struct adc_state* st = adc_state_of(indio_dev);
    u64 fraction;
    {
        mutex_guard guard(st->lock);
        int ret = duty_fraction_locked(st, n, &fraction);
        if (ret < 0)
            return ret;
    }
    if (fraction == 0)
        return scnprintf(buf, PAGE_SIZE, "%s\n", kDutyZero);
    if (fraction >= kDutyOneRead)
        return scnprintf(buf, PAGE_SIZE, "%s\n", kDutyOne);
    return scnprintf(buf, PAGE_SIZE, "0.%012llu\n", static_cast<unsigned long long>(fraction));
}

ssize_t duty_cycle_write(struct iio_dev* indio_dev, unsigned n, const char* buf, size_t len) {
    if (len == 0)
        return -EINVAL;
    s64 v;
    int ret = double2i64(buf, &v, kDutyDigits);
    if (ret < 0)
        return ret;
    struct adc_state* st = adc_state_of(indio_dev);
    mutex_guard guard(st->lock);
    ret = duty_apply_locked(st, n, v);
    if (ret < 0)
        return ret;
    return static_cast<ssize_t>(len);
}

} // namespace

int pwm_init(struct iio_dev* indio_dev) {
    struct adc_state* st = adc_state_of(indio_dev);
    mutex_guard guard(st->lock);
    u32 clk;
    int ret = axis_reg_read(st->axis_base, regs::kFpgaTimebase, &clk);
    if (ret < 0)
        return ret;
    for (unsigned n = 1; n <= kGenerators; ++n) {
        ret = axis_reg_write(st->axis_base, regs::kFpgaPwmPeriod(n), clk);
        if (ret < 0)
            return ret;
    }
    for (unsigned n = 1; n <= kGenerators; ++n) {
        ret = axis_reg_write(st->axis_base, regs::kFpgaPwmDuty(n), 0);
        if (ret < 0)
            return ret;
    }
    return 0;
}

template <unsigned pwm>
ssize_t pwm_carrier_frequency_read(struct iio_dev* indio_dev, uintptr_t, const struct iio_chan_spec*,
                                   char* buf) {
    return carrier_frequency_read(indio_dev, pwm, buf);
}
template <unsigned pwm>
ssize_t pwm_carrier_frequency_write(struct iio_dev* indio_dev, uintptr_t, const struct iio_chan_spec*,
                                    const char* buf, size_t len) {
    return carrier_frequency_write(indio_dev, pwm, buf, len);
}
template <unsigned pwm>
ssize_t pwm_duty_cycle_read(struct iio_dev* indio_dev, uintptr_t, const struct iio_chan_spec*, char* buf) {
    return duty_cycle_read(indio_dev, pwm, buf);
}
template <unsigned pwm>
ssize_t pwm_duty_cycle_write(struct iio_dev* indio_dev, uintptr_t, const struct iio_chan_spec*,
                             const char* buf, size_t len) {
    return duty_cycle_write(indio_dev, pwm, buf, len);
}

template DECLARE_ATTR_READ(pwm_carrier_frequency_read<1>);
template DECLARE_ATTR_WRITE(pwm_carrier_frequency_write<1>);
template DECLARE_ATTR_READ(pwm_duty_cycle_read<1>);
template DECLARE_ATTR_WRITE(pwm_duty_cycle_write<1>);
template DECLARE_ATTR_READ(pwm_carrier_frequency_read<2>);
template DECLARE_ATTR_WRITE(pwm_carrier_frequency_write<2>);
template DECLARE_ATTR_READ(pwm_duty_cycle_read<2>);
template DECLARE_ATTR_WRITE(pwm_duty_cycle_write<2>);
template DECLARE_ATTR_READ(pwm_carrier_frequency_read<3>);
template DECLARE_ATTR_WRITE(pwm_carrier_frequency_write<3>);
template DECLARE_ATTR_READ(pwm_duty_cycle_read<3>);
template DECLARE_ATTR_WRITE(pwm_duty_cycle_write<3>);
template DECLARE_ATTR_READ(pwm_carrier_frequency_read<4>);
template DECLARE_ATTR_WRITE(pwm_carrier_frequency_write<4>);
template DECLARE_ATTR_READ(pwm_duty_cycle_read<4>);
template DECLARE_ATTR_WRITE(pwm_duty_cycle_write<4>);

ssize_t pwm_carrier_frequency_available_read(struct iio_dev*, uintptr_t, const struct iio_chan_spec*,
                                             char* buf) {
    return scnprintf(buf, PAGE_SIZE, "%u.%03u~%u.%03u\n", static_cast<unsigned>(kCarrierMin / kMilli),
                     static_cast<unsigned>(kCarrierMin % kMilli), static_cast<unsigned>(kCarrierMax / kMilli),
                     static_cast<unsigned>(kCarrierMax % kMilli));
}
ssize_t pwm_duty_cycle_available_read(struct iio_dev*, uintptr_t, const struct iio_chan_spec*, char* buf) {
    return scnprintf(buf, PAGE_SIZE, "%s~%s\n", kDutyZero, kDutyOne);
}

ssize_t pwm_list_read(struct iio_dev*, uintptr_t, const struct iio_chan_spec*, char* buf) {
    return io_name_list_read(buf, pwm_name_list, ARRAY_SIZE(pwm_name_list));
}
