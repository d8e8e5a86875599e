// Digital filter of the analog channels. Each chip's register 0x1E holds a two-bit filter field per
// channel (wideband, sinc order 6, sinc order 3, sinc order 3 with 50/60 Hz rejection) and 0x1F one
// wideband bandwidth bit per channel. The sinc choices are remembered per channel while it runs
// the wideband filter, so that a later switch to sinc (by FilterType or a fast sampling rate)
// brings them back. The four channels of a chip share both registers: every read-modify-write of
// them runs inside one `lock` section.
#include "driver/analog/filter.h"

#include "driver/acquisition/sampling_frequency.h"
#include "driver/core/adc_state.h"
#include "driver/core/regs.h"
#include "kernel/errno.h"
#include "kernel/mutex.h"
#include "kernel/slab.h"
#include "kernel/string.h"

namespace {

// Items of the enumerations.
enum : unsigned { kItemWideband = 0, kItemSinc = 1 };
enum : unsigned { kItemOrder3 = 0, kItemOrder6 = 1 };
enum : unsigned { kItemDisable = 0, kItemEnable = 1 };

// Bits of 0x1F that carry a channel's bandwidth; the rest is written as 0.
inline constexpr u32 kBandwidthBits = 0x0F;
inline constexpr u32 kRegisterMask = 0xFF;

// Bandwidth over the output data rate in 10^-5, by (filter field x 2 + bandwidth bit).
constexpr u64 kBandwidthFactor[8] = {43300, 10825, 18610, 18610, 26170, 26170, 26170, 26170};
inline constexpr u64 kFactorUnit = 100000;

struct spi_device* chip_of(struct adc_state* st, const struct iio_chan_spec* chan) {
    return adc_channel_spi(st, static_cast<unsigned>(chan->channel));
}
unsigned in_chip(const struct iio_chan_spec* chan) {
    return adc_channel_in_chip(static_cast<unsigned>(chan->channel));
}

bool sinc3_field(u32 field) {
    return field == regs::kFilterSinc3 || field == regs::kFilterSinc3Rejection;
}

int filter_type_set(struct iio_dev* indio_dev, const struct iio_chan_spec* chan, unsigned int item) {
    struct adc_state* st = adc_state_of(indio_dev);
    idle_claim idle(indio_dev);
    if (!idle.idle())
        return -EBUSY;
    const int c = chan->channel;
    mutex_guard guard(st->lock);
    u32 reg;
    int ret = adc_reg_read_with_crc(chip_of(st, chan), regs::kAdcFilter, &reg);
    if (ret < 0)
        return ret;
    u32 field;
    if (item == kItemWideband) {
        if (st->sampling_frequency.load(std::memory_order_relaxed) > sampling::kSincOnlyAbove)
            return -EINVAL;
        st->channel_filter_type[c].store(kItemWideband, std::memory_order_relaxed);
        field = regs::kFilterWideband;
    } else {
        st->channel_filter_type[c].store(kItemSinc, std::memory_order_relaxed);
        field = sinc_filter_code(st, static_cast<unsigned>(c));
    }
    return adc_reg_write_with_crc(chip_of(st, chan), regs::kAdcFilter,
                                  regs::filter_field_set(reg, in_chip(chan), field) & kRegisterMask);
}

int filter_type_get(struct iio_dev* indio_dev, const struct iio_chan_spec* chan) {
    struct adc_state* st = adc_state_of(indio_dev);
    mutex_guard guard(st->lock);
    u32 reg;
    int ret = adc_reg_read_with_crc(chip_of(st, chan), regs::kAdcFilter, &reg);
    if (ret < 0)
        return ret;
    return regs::filter_field_get(reg, in_chip(chan)) != regs::kFilterWideband ? kItemSinc : kItemWideband;
}

// The new field of a channel's running sinc filter for a change of one sinc choice, or the
// wideband field when that change leaves the running filter alone.
using sinc_change_fn = u32 (*)(const struct adc_state* st, int channel, u32 field, unsigned item);

u32 order_change(const struct adc_state* st, int channel, u32 field, unsigned item) {
    if (field == regs::kFilterWideband)
        return regs::kFilterWideband;
    if (item == kItemOrder6)
        return regs::kFilterSinc6;
    return st->sinc3_rejection[channel].load(std::memory_order_relaxed) == kItemEnable
               ? regs::kFilterSinc3Rejection
               : regs::kFilterSinc3;
}

u32 rejection_change(const struct adc_state*, int, u32 field, unsigned item) {
    if (!sinc3_field(field))
        return regs::kFilterWideband;
    return item == kItemEnable ? regs::kFilterSinc3Rejection : regs::kFilterSinc3;
}

// Applies a sinc choice to the running filter where it takes part, then remembers it; a failed
// register access leaves the remembered choice as it was.
int sinc_choice_set(struct iio_dev* indio_dev, const struct iio_chan_spec* chan, unsigned item,
                    sinc_change_fn change, std::atomic<u32>* remembered) {
    struct adc_state* st = adc_state_of(indio_dev);
    idle_claim idle(indio_dev);
    if (!idle.idle())
        return -EBUSY;
    {
        mutex_guard guard(st->lock);
        u32 reg;
        int ret = adc_reg_read_with_crc(chip_of(st, chan), regs::kAdcFilter, &reg);
        if (ret < 0)
            return ret;
        const u32 field = change(st, chan->channel, regs::filter_field_get(reg, in_chip(chan)), item);
        if (field != regs::kFilterWideband) {
            ret = adc_reg_write_with_crc(chip_of(st, chan), regs::kAdcFilter,
                                         regs::filter_field_set(reg, in_chip(chan), field) & kRegisterMask);
            if (ret < 0)
                return ret;
        }
    }
    remembered->store(item, std::memory_order_relaxed);
    return 0;
}

// Reads the channel's filter field; the running filter refreshes the remembered choice where it
// shows one (`learned` gives it, or -1 when the field tells nothing), which is then reported.
using sinc_learn_fn = int (*)(u32 field);

int order_learned(u32 field) {
    if (field == regs::kFilterSinc6)
        return kItemOrder6;
    return sinc3_field(field) ? static_cast<int>(kItemOrder3) : -1;
}

int rejection_learned(u32 field) {
    if (field == regs::kFilterSinc3)
        return kItemDisable;
    return field == regs::kFilterSinc3Rejection ? static_cast<int>(kItemEnable) : -1;
}

int sinc_choice_get(struct adc_state* st, const struct iio_chan_spec* chan, sinc_learn_fn learn,
                    std::atomic<u32>* remembered) {
    u32 reg;
    int ret;
    {
        mutex_guard guard(st->lock);
        ret = adc_reg_read_with_crc(chip_of(st, chan), regs::kAdcFilter, &reg);
    }
    if (ret < 0)
        return ret;
    const int learned = learn(regs::filter_field_get(reg, in_chip(chan)));
    if (learned >= 0)
        remembered->store(static_cast<u32>(learned), std::memory_order_relaxed);
    return static_cast<int>(remembered->load(std::memory_order_relaxed));
}

int sinc_filter_order_set(struct iio_dev* indio_dev, const struct iio_chan_spec* chan, unsigned int item) {
    struct adc_state* st = adc_state_of(indio_dev);
    return sinc_choice_set(indio_dev, chan, item, order_change, &st->sinc_filter_order[chan->channel]);
}

int sinc_filter_order_get(struct iio_dev* indio_dev, const struct iio_chan_spec* chan) {
    struct adc_state* st = adc_state_of(indio_dev);
    return sinc_choice_get(st, chan, order_learned, &st->sinc_filter_order[chan->channel]);
}

int sinc3_rejection_set(struct iio_dev* indio_dev, const struct iio_chan_spec* chan, unsigned int item) {
    struct adc_state* st = adc_state_of(indio_dev);
    return sinc_choice_set(indio_dev, chan, item, rejection_change, &st->sinc3_rejection[chan->channel]);
}

int sinc3_rejection_get(struct iio_dev* indio_dev, const struct iio_chan_spec* chan) {
    struct adc_state* st = adc_state_of(indio_dev);
    return sinc_choice_get(st, chan, rejection_learned, &st->sinc3_rejection[chan->channel]);
}

// The bit is written whatever filter the channel runs.
int wideband_bandwidth_set(struct iio_dev* indio_dev, const struct iio_chan_spec* chan, unsigned int item) {
    struct adc_state* st = adc_state_of(indio_dev);
    idle_claim idle(indio_dev);
    if (!idle.idle())
        return -EBUSY;
    const unsigned k = in_chip(chan);
    mutex_guard guard(st->lock);
    u32 reg;
    int ret = adc_reg_read_with_crc(chip_of(st, chan), regs::kAdcBandwidth, &reg);
    if (ret < 0)
        return ret;
    reg = (reg & ~(1u << k) & kBandwidthBits) | ((item & 1u) << k);
    return adc_reg_write_with_crc(chip_of(st, chan), regs::kAdcBandwidth, reg);
}

int wideband_bandwidth_get(struct iio_dev* indio_dev, const struct iio_chan_spec* chan) {
    struct adc_state* st = adc_state_of(indio_dev);
    mutex_guard guard(st->lock);
    u32 reg;
    int ret = adc_reg_read_with_crc(chip_of(st, chan), regs::kAdcBandwidth, &reg);
    if (ret < 0)
        return ret;
    return static_cast<int>((reg >> in_chip(chan)) & 1u);
}

} // namespace

const char* const filter_type[2] = {"Wideband", "Sinc"};
const struct iio_enum filter_type_enum = {filter_type, 2, filter_type_set, filter_type_get};
const char* const sinc_filter_order[2] = {"3", "6"};
const struct iio_enum sinc_filter_order_enum = {sinc_filter_order, 2, sinc_filter_order_set,
                                                sinc_filter_order_get};
const char* const sinc3_filter_with_50hz_60hz_rejection[2] = {"Disable", "Enable"};
const struct iio_enum sinc3_filter_with_50hz_60hz_rejection_enum = {sinc3_filter_with_50hz_60hz_rejection, 2,
                                                                    sinc3_rejection_set, sinc3_rejection_get};
const char* const wideband_filter_bandwidth[2] = {"0.433", "0.10825"};
const struct iio_enum wideband_filter_bandwidth_enum = {wideband_filter_bandwidth, 2, wideband_bandwidth_set,
                                                        wideband_bandwidth_get};

u32 sinc_filter_code(const struct adc_state* st, unsigned channel) {
    if (st->sinc_filter_order[channel].load(std::memory_order_relaxed) == kItemOrder6)
        return regs::kFilterSinc6;
    if (st->sinc3_rejection[channel].load(std::memory_order_relaxed))
        return regs::kFilterSinc3Rejection;
    return regs::kFilterSinc3;
}

ssize_t sinc3_bandwidth_scale_read(struct iio_dev*, uintptr_t, const struct iio_chan_spec*, char* buf) {
    return scnprintf(buf, PAGE_SIZE, "%s\n", "0.2617");
}

ssize_t sinc6_bandwidth_scale_read(struct iio_dev*, uintptr_t, const struct iio_chan_spec*, char* buf) {
    return scnprintf(buf, PAGE_SIZE, "%s\n", "0.1861");
}

ssize_t bandwidth_read(struct iio_dev* indio_dev, uintptr_t, const struct iio_chan_spec* chan, char* buf) {
    struct adc_state* st = adc_state_of(indio_dev);
    u32 rate = 0;
    u32 filter = 0;
    u32 bandwidth = 0;
    int ret;
    {
        mutex_guard guard(st->lock);
        ret = adc_odrval_read(st, &rate);
        int filter_ret = adc_reg_read_with_crc(chip_of(st, chan), regs::kAdcFilter, &filter);
        int bandwidth_ret = adc_reg_read_with_crc(chip_of(st, chan), regs::kAdcBandwidth, &bandwidth);
        if (ret == 0)
            ret = filter_ret < 0 ? filter_ret : bandwidth_ret;
    }
    if (ret < 0)
        return ret;
    const unsigned k = in_chip(chan);
    const unsigned index = regs::filter_field_get(filter, k) * 2 + ((bandwidth >> k) & 1u);
    // At most 4294967295 mHz x 43300 / 10^5, so the rounded result fits in 32 bits.
    const u32 mhz =
        static_cast<u32>((static_cast<u64>(rate) * kBandwidthFactor[index] + kFactorUnit / 2) / kFactorUnit);
    return scnprintf(buf, PAGE_SIZE, "%u.%03u\n", mhz / 1000, mhz % 1000);
}
