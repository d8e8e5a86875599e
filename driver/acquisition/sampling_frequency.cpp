// Sampling frequency. The ADC's output rate is 24 MHz divided by a 24.32 fixed-point ratio in its
// registers 0x16..0x1C; the FPGA paces samples with its divider 0x1058 (timebase ticks / 32). The
// ADC is never run below 10 Hz: slower rates come from the FPGA divider alone.
#include "driver/acquisition/sampling_frequency.h"

#include "driver/analog/filter.h"
#include "driver/core/adc_state.h"
#include "driver/core/regs.h"
#include "driver/util/double2i64.h"
#include "kernel/clock.h"
#include "kernel/log.h"
#include "kernel/slab.h"
#include "kernel/string.h"

u64 sampling::ratio_from_rate(u32 mhz) {
    // 24000000000 * 2^32 does not fit in 64 bits; an eighth of it does.
    const u64 q = kRatioNumerator8th / mhz;
    const u64 r = kRatioNumerator8th % mhz;
    return 8 * q + (8 * r) / mhz;
}

u32 sampling::rate_from_ratio(u64 ratio) {
    u64 n = kRatioNumerator8th;
    u64 d = ratio;
    while (d > 0xFFFFFFFFull) {
        n >>= 1;
        d >>= 1;
    }
    if (d == 0)
        return 0;
    return static_cast<u32>(8 * (n / d) + (8 * (n % d)) / d);
}

void swap_func_uint32_t(void* a, void* b, int) {
    u32* x = static_cast<u32*>(a);
    u32* y = static_cast<u32*>(b);
    u32 t = *x;
    *x = *y;
    *y = t;
}

// The sign of the difference, taken without the wrap of a 32-bit subtraction, so that readings
// more than 2^31 apart still sort in order.
int cmp_func_uint32_t(const void* a, const void* b) {
    u32 x = *static_cast<const u32*>(a);
    u32 y = *static_cast<const u32*>(b);
    return (x > y) - (x < y);
}

namespace {

// One reading of the first ADC's rate into *mhz (0 for a ratio of 0): 0, or the error of the
// register read that failed (the reading is then 0).
int read_rate_once(struct adc_state* st, u32* mhz) {
    *mhz = 0;
    u64 ratio = 0;
    for (unsigned i = 0; i < regs::kAdcRatioBytes; ++i) {
        u32 byte;
        int ret = adc_reg_read_with_crc(st->spi, regs::kAdcRatioInt0 + i, &byte);
        if (ret < 0)
            return ret;
        ratio |= static_cast<u64>(byte & 0xFF) << regs::ratio_byte_shift(i);
    }
    if (ratio == 0) {
        printk(KERN_ERR "tmp32=%u\n", 0u);
        return 0;
    }
    *mhz = sampling::rate_from_ratio(ratio);
    return 0;
}

} // namespace

int adc_odrval_read(struct adc_state* st, u32* mhz) {
    u32 readings[sampling::kRateReadings];
    int error = 0;
    unsigned failed = 0;
    for (u32& reading : readings) {
        int ret = read_rate_once(st, &reading);
        if (ret < 0) {
            error = ret;
            ++failed;
        }
    }
    sort(readings, sampling::kRateReadings, sizeof(u32), cmp_func_uint32_t, swap_func_uint32_t);
    *mhz = readings[sampling::kRateReadingIndex];
    // Failed readings (0) sort first: the one taken is a failed one when more than its index failed.
    return failed > sampling::kRateReadingIndex ? error : 0;
}

int spi_odrval_write(struct spi_device* spi, u32 mhz) {
    const u64 ratio = sampling::ratio_from_rate(mhz);
    for (unsigned i = 0; i < regs::kAdcRatioBytes; ++i) {
        const u32 byte = static_cast<u32>(ratio >> regs::ratio_byte_shift(i)) & 0xFF;
        int ret = adc_reg_write_with_crc(spi, regs::kAdcRatioInt0 + i, byte);
        if (ret < 0)
            return ret;
    }
    return adc_reg_write_with_crc(spi, regs::kAdcRateUpdate, 1);
}

namespace {

// Programs the first ADC's ratio and keeps track of what the chip has taken. A failed frame may
// come after some ratio bytes were written: the registers then hold a ratio the chip does not run.
int program_adc_rate(struct adc_state* st, u32 mhz) {
    int ret = spi_odrval_write(st->spi, mhz);
    st->adc_ratio_pending = ret < 0;
    if (ret == 0)
        st->adc_rate = mhz;
    return ret;
}

// Reads the rate back: 0 when it is `mhz`, else the two are logged and -EIO.
int verify_adc_rate(struct adc_state* st, u32 mhz) {
    u32 readval = 0;
    adc_odrval_read(st, &readval);
    if (readval != mhz) {
        printk(KERN_ERR "readval=%u,millihertz=%u\n", readval, mhz);
        return -EIO;
    }
    return 0;
}

u32 adc_rate_for(u32 mhz) {
    return mhz > sampling::kMinAdcRate ? mhz : sampling::kMinAdcRate;
}

// The rate the stream runs at, from what the driver knows without asking the chip: the slower of
// the rate the first ADC took last and the FPGA divider's tick. Under `lock`.
u32 running_rate(struct adc_state* st) {
    u32 clk;
    u32 divider;
    axis_reg_read(st->axis_base, regs::kFpgaTimebase, &clk);
    axis_reg_read(st->axis_base, regs::kFpgaSampleDivider, &divider);
    u64 tick = regs::divider_rate_mhz(clk, divider);
    if (st->adc_rate != 0 && (tick == 0 || st->adc_rate < tick))
        tick = st->adc_rate;
    return tick > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<u32>(tick);
}

} // namespace

int adc_odrval_write(struct adc_state* st, u32 mhz) {
    int ret = program_adc_rate(st, mhz);
    if (ret < 0)
        return ret;
    return verify_adc_rate(st, mhz);
}

namespace {

// Moves every Wideband channel to its sinc filter: the Wideband filter does not run above 374 kHz.
// The four channels of a chip share register 0x1E, so each read-modify-write of it, with the check
// of the channel's filter type, runs inside one lock section: a filter change of another channel
// cannot fall between the read and the write and be lost.
int switch_wideband_to_sinc(struct adc_state* st) {
    for (int c = 0; c < st->channels_count; ++c) {
        mutex_guard guard(st->lock);
        if (st->channel_filter_type[c].load(std::memory_order_relaxed) != regs::kFilterWideband)
            continue;
        struct spi_device* spi = adc_channel_spi(st, c);
        u32 reg;
        int ret = adc_reg_read_with_crc(spi, regs::kAdcFilter, &reg);
        // Writing back a register that was not read would change the other channels' filters.
        if (ret < 0)
            return ret;
        reg = regs::filter_field_set(reg, adc_channel_in_chip(c), sinc_filter_code(st, c));
        ret = adc_reg_write_with_crc(spi, regs::kAdcFilter, reg);
        if (ret < 0)
            return ret;
        st->channel_filter_type[c].store(1u, std::memory_order_relaxed);
    }
    return 0;
}

// Waits, without the lock, until both chips report ready for a rate change, a status read fails,
// or the polls run out.
void wait_for_rate_ready(struct adc_state* st) {
    for (unsigned poll = 0; poll < sampling::kReadyPolls; ++poll) {
        u32 first, second;
        if (adc_reg_read_with_crc(st->spi, regs::kAdcStatus, &first) < 0)
            return;
        if (adc_reg_read_with_crc(st->slave_spi, regs::kAdcStatus, &second) < 0)
            return;
        msleep(sampling::kReadyPollMs);
        if (first == regs::kAdcStatusReady && second == regs::kAdcStatusReady)
            return;
    }
}

} // namespace

int adc_rate_apply(struct adc_state* st, u32 mhz, bool* refused) {
    u32 clk;
    u32 divider;
    axis_reg_read(st->axis_base, regs::kFpgaTimebase, &clk);
    axis_reg_read(st->axis_base, regs::kFpgaSampleDivider, &divider);
    axis_reg_write(st->axis_base, regs::kFpgaSampleDivider, regs::sample_divider(clk, mhz));
    int ret = program_adc_rate(st, adc_rate_for(mhz));
    if (ret < 0) {
        // The chip runs at the rate it took last: the divider and the ratio registers go back to
        // it, so that the hardware agrees with itself again.
        axis_reg_write(st->axis_base, regs::kFpgaSampleDivider, divider);
        const u32 taken = st->adc_rate;
        if (taken != 0)
            program_adc_rate(st, taken);
        if (refused)
            *refused = true;
        return ret;
    }
    // A read-back that differs fails, but the chip has taken the new ratio.
    return verify_adc_rate(st, adc_rate_for(mhz));
}

ssize_t sampling_frequency_write(struct iio_dev* indio_dev, uintptr_t, const struct iio_chan_spec*,
                                 const char* buf, size_t len) {
    struct adc_state* st = adc_state_of(indio_dev);
    // Held through the ready wait, which sleeps without `lock`: a stream opened meanwhile starts
    // once the new rate is in place.
    idle_claim idle(indio_dev);
    if (!idle.idle())
        return -EBUSY;
    if (len == 0)
        return -EINVAL;

    s64 f;
    int ret = double2i64(buf, &f, 3);
    if (ret < 0)
        return ret;
    if (static_cast<u64>(f) - 1 > static_cast<u64>(sampling::kMaxRate) - 1)
        return -EINVAL;
    if (f > st->max_sampling_frequency)
        f = st->max_sampling_frequency;
    const u32 mhz = static_cast<u32>(f);
    // Stored now, the request is what a read shows for rates the ADC does not run at. A write that
    // fails before the hardware took the rate puts the earlier one back, unless another writer has
    // stored a rate since.
    const u32 previous = st->sampling_frequency.exchange(mhz, std::memory_order_relaxed);
    auto put_back = [&] {
        u32 expected = mhz;
        st->sampling_frequency.compare_exchange_strong(expected, previous, std::memory_order_relaxed);
    };

    if (mhz > sampling::kSincOnlyAbove) {
        ret = switch_wideband_to_sinc(st);
        if (ret < 0) {
            put_back();
            return ret;
        }
    }

    wait_for_rate_ready(st);

    mutex_guard guard(st->lock);
    bool refused = false;
    ret = adc_rate_apply(st, mhz, &refused);
    if (refused)
        put_back();
    if (ret < 0)
        return ret;
    return static_cast<ssize_t>(len);
}

ssize_t sampling_frequency_read(struct iio_dev* indio_dev, uintptr_t, const struct iio_chan_spec*,
                                char* buf) {
    struct adc_state* st = adc_state_of(indio_dev);
    u32 mhz = 0;
    bool pending;
    {
        // Ratio registers that the chip has not taken say nothing of its rate: it runs at the rate
        // it took last, paced by the divider, which is what is shown then.
        mutex_guard guard(st->lock);
        pending = st->adc_ratio_pending;
        if (!pending)
            adc_odrval_read(st, &mhz);
        else
            mhz = running_rate(st);
    }
    // The ADC is held at 10 Hz for slower requests, so below that the request itself is shown.
    if (!pending && mhz <= sampling::kMinAdcRate)
        mhz = st->sampling_frequency.load(std::memory_order_relaxed);
    return scnprintf(buf, PAGE_SIZE, "%u.%03u\n", mhz / 1000, mhz % 1000);
}

ssize_t sampling_frequency_available_read(struct iio_dev* indio_dev, uintptr_t, const struct iio_chan_spec*,
                                          char* buf) {
    struct adc_state* st = adc_state_of(indio_dev);
    return scnprintf(buf, PAGE_SIZE, "%llu.%03llu~%u.%03u\n", 0ull, 1ull, st->max_sampling_frequency / 1000,
                     st->max_sampling_frequency % 1000);
}
