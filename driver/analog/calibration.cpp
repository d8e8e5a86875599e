// Gain and offset calibration of the analog channels. Each channel's chip holds a 24-bit gain word
// (signed 20-bit G, factor 1 + G / 2^20) and a 24-bit offset word (signed 23-bit O, two counts per
// unit, the negated offset), each in three registers, low byte first; the chips are the only copy.
#include "driver/analog/calibration.h"

#include "driver/analog/front_end.h"
#include "driver/core/adc_state.h"
#include "driver/core/regs.h"
#include "driver/util/double2i64.h"
#include "kernel/errno.h"
#include "kernel/mutex.h"
#include "kernel/slab.h"
#include "kernel/string.h"

namespace {

inline constexpr unsigned kFractionDigits = 15;
inline constexpr s64 kUnity = 1000000000000000;    // a factor of 1 in 10^-15
inline constexpr u64 kGainStep = 953674316;        // 2^-20 in 10^-15, cut
inline constexpr u64 kGainHalfStep = 476837158;    // half of it, for rounding half up
inline constexpr s64 kGainFieldMax = 524288;       // 2^19, accepted and stored as 2^19 - 1
inline constexpr u32 kGainEnable = 0x10;           // bit 20 of the word, in the high register
inline constexpr u32 kOffsetEnable = 0x80;         // bit 23 of the word, in the high register
inline constexpr u32 kOffsetHighMask = 0x7F;       // word bits 16-22
inline constexpr s64 kReadUnit = 1000000000;       // the factor read back in 10^-9
inline constexpr u64 kVoltUnit = 100000000;        // 10^-8 V
inline constexpr u64 kFemtoPerVoltUnit = 10000000; // 10^-15 V per 10^-8 V
inline constexpr u32 kAvailableVolts = 1000000000; // the offered offset span, 10 V in 10^-8 V

constexpr s32 sign_extend(u32 word, unsigned bits) {
    const u32 sign = 1u << (bits - 1);
    return static_cast<s32>(((word & ((1u << bits) - 1)) ^ sign) - sign);
}

// The three registers of a word at `first` (low, middle, high) are read or written inside one
// `lock` section, so that no other access of the chip comes between them. Every register is
// attempted; the first error, in register order, is the result.
template <typename Access> int each_register(Access access) {
    int ret = 0;
    for (unsigned i = 0; i < 3; ++i) {
        int r = access(i);
        if (ret == 0 && r < 0)
            ret = r;
    }
    return ret;
}

int read_word(struct adc_state* st, int channel, u8 first, u32* word) {
    struct spi_device* spi = adc_channel_spi(st, static_cast<unsigned>(channel));
    u32 bytes[3] = {};
    int ret = each_register([&](unsigned i) { return adc_reg_read_with_crc(spi, first + i, &bytes[i]); });
    *word = (bytes[0] & 0xFF) | ((bytes[1] & 0xFF) << 8) | ((bytes[2] & 0xFF) << 16);
    return ret;
}

int write_word(struct adc_state* st, int channel, u8 first, const u32 (&bytes)[3]) {
    struct spi_device* spi = adc_channel_spi(st, static_cast<unsigned>(channel));
    return each_register([&](unsigned i) { return adc_reg_write_with_crc(spi, first + i, bytes[i]); });
}

u8 gain_register(int channel) {
    return regs::kAdcGainCal(adc_channel_in_chip(static_cast<unsigned>(channel)));
}
u8 offset_register(int channel) {
    return regs::kAdcOffsetCal(adc_channel_in_chip(static_cast<unsigned>(channel)));
}

// |a - b| of two signed 64-bit values, exact: the difference of any two fits in 64 unsigned bits.
u64 distance(s64 a, s64 b) {
    return a >= b ? static_cast<u64>(a) - static_cast<u64>(b) : static_cast<u64>(b) - static_cast<u64>(a);
}

int parse_calibration(const char* buf, size_t len, s64* value) {
    if (len == 0)
        return -EINVAL;
    return double2i64(buf, value, kFractionDigits);
}

} // namespace

ssize_t gain_calibration_write(struct iio_dev* indio_dev, uintptr_t, const struct iio_chan_spec* chan,
                               const char* buf, size_t len) {
    struct adc_state* st = adc_state_of(indio_dev);
    // Refused while streaming, before the text is looked at.
    idle_claim idle(indio_dev);
    if (!idle.idle())
        return -EBUSY;
    s64 factor;
    int ret = parse_calibration(buf, len, &factor);
    if (ret < 0)
        return ret;

    // The deviation from 1 in steps of 2^-20, rounded half up in magnitude. It is taken as a
    // distance, since factor - 1 does not fit in 64 bits for the most negative factors.
    const u64 steps = (distance(factor, kUnity) + kGainHalfStep) / kGainStep;
    if (steps > static_cast<u64>(kGainFieldMax))
        return -EINVAL;
    s64 g = factor >= kUnity ? static_cast<s64>(steps) : -static_cast<s64>(steps);
    if (g == kGainFieldMax)
        g = kGainFieldMax - 1;

    const u32 word = static_cast<u32>(g);
    const u32 bytes[3] = {word & 0xFF, (word >> 8) & 0xFF, ((word >> 16) & 0xFF) | kGainEnable};
    {
        mutex_guard guard(st->lock);
        ret = write_word(st, chan->channel, gain_register(chan->channel), bytes);
    }
    if (ret < 0)
        return ret;
    return static_cast<ssize_t>(len);
}

ssize_t gain_calibration_read(struct iio_dev* indio_dev, uintptr_t, const struct iio_chan_spec* chan,
                              char* buf) {
    struct adc_state* st = adc_state_of(indio_dev);
    u32 word;
    int ret;
    {
        mutex_guard guard(st->lock);
        ret = read_word(st, chan->channel, gain_register(chan->channel), &word);
    }
    if (ret < 0)
        return ret;
    const s64 g = sign_extend(word, 20);
    // 10^9 + G x 10^9 / 2^20, cut towards zero: between 500000000 and 1499999046.
    const s64 factor = kReadUnit + g * kReadUnit / (s64(1) << 20);
    return scnprintf(buf, PAGE_SIZE, "%d.%09u\n", static_cast<int>(factor / kReadUnit),
                     static_cast<unsigned>(factor % kReadUnit));
}

ssize_t gain_calibration_available_read(struct iio_dev*, uintptr_t, const struct iio_chan_spec*, char* buf) {
    return scnprintf(buf, PAGE_SIZE, "%s\n", "0.5~1.5");
}

ssize_t offset_calibration_write(struct iio_dev* indio_dev, uintptr_t, const struct iio_chan_spec* chan,
                                 const char* buf, size_t len) {
    struct adc_state* st = adc_state_of(indio_dev);
    // Refused while streaming, before the text is looked at.
    idle_claim idle(indio_dev);
    if (!idle.idle())
        return -EBUSY;
    s64 volts;
    int ret = parse_calibration(buf, len, &volts);
    if (ret < 0)
        return ret;
    const u64 magnitude = distance(volts, 0);

    u32 scale = 0;
    u32 range = 0;
    {
        mutex_guard guard(st->lock);
        ret = get_channel_gain_scale_range(st, chan->channel, nullptr, &scale, &range);
    }
    if (ret < 0)
        return ret;
    // The offset may not exceed the channel's range (both in 10^-15 V here).
    if (static_cast<u64>(range) * kFemtoPerVoltUnit < magnitude)
        return -EINVAL;

    // The scale in 10^-9 uV per count is also 10^-15 V per count; one unit of O is two counts, and
    // the chip holds the negated offset. O stays below 2^22 since the offset is within the range.
    const u64 counts = (magnitude + scale / 2) / scale;
    const s32 o = static_cast<s32>(counts / 2);
    const u32 word = static_cast<u32>(volts < 0 ? o : -o);
    const u32 bytes[3] = {word & 0xFF, (word >> 8) & 0xFF, ((word >> 16) & kOffsetHighMask) | kOffsetEnable};
    {
        mutex_guard guard(st->lock);
        ret = write_word(st, chan->channel, offset_register(chan->channel), bytes);
    }
    if (ret < 0)
        return ret;
    return static_cast<ssize_t>(len);
}

ssize_t offset_calibration_read(struct iio_dev* indio_dev, uintptr_t, const struct iio_chan_spec* chan,
                                char* buf) {
    struct adc_state* st = adc_state_of(indio_dev);
    u32 scale = 0;
    u32 word = 0;
    int scale_ret;
    int ret;
    {
        mutex_guard guard(st->lock);
        scale_ret = get_channel_gain_scale_range(st, chan->channel, nullptr, &scale, nullptr);
        ret = read_word(st, chan->channel, offset_register(chan->channel), &word);
    }
    if (scale_ret < 0)
        return -EIO;
    if (ret < 0)
        return ret;

    // The offset is -O x 2 counts at the channel's present scale, in 10^-15 V.
    const s64 p = static_cast<s64>(sign_extend(word, 23)) * scale * 2;
    const u64 value = (distance(p, 0) + kFemtoPerVoltUnit / 2) / kFemtoPerVoltUnit;
    return scnprintf(buf, PAGE_SIZE, "%s%u.%08u\n", p > 0 ? "-" : "",
                     static_cast<unsigned>(value / kVoltUnit), static_cast<unsigned>(value % kVoltUnit));
}

ssize_t offset_calibration_available_read(struct iio_dev*, uintptr_t, const struct iio_chan_spec*,
                                          char* buf) {
    return scnprintf(buf, PAGE_SIZE, "-%u.%08u~%u.%08u\n", kAvailableVolts / static_cast<u32>(kVoltUnit),
                     kAvailableVolts % static_cast<u32>(kVoltUnit),
                     kAvailableVolts / static_cast<u32>(kVoltUnit),
                     kAvailableVolts % static_cast<u32>(kVoltUnit));
}
