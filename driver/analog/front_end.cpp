// Analog front end of AIN1..AIN8: the front-end word's per-channel fields, the gain tables, and the
// InputType / InputRange / InputGain / ScaleMultiplier / ScaleDivisor attributes.
#include "driver/analog/front_end.h"

#include <cstring>

#include "driver/core/adc_state.h"
#include "driver/core/attr.h"
#include "driver/core/regs.h"
#include "driver/util/comma_list.h"
#include "driver/util/double2i64.h"
#include "kernel/errno.h"
#include "kernel/mutex.h"
#include "kernel/slab.h"
#include "kernel/string.h"

using namespace front_end;

// Reversing the three bits of a code gives its gain index and the other way round, so the table is
// its own inverse (1 <-> 4, 3 <-> 6, the rest map to themselves). That is why
// get_channel_gain_scale_range may use it from code to index and input_range_change from index to
// code; an edit that breaks the symmetry breaks one of the two.
const u32 PGA_MAP_TAB[kGainCount] = {0, 4, 2, 6, 1, 5, 3, 7};
// Gain in 10^-7, doubling with each index from 0.125 to 16. The three tables below and here share
// this index, so their entries must stay in step.
const s32 GAIN_INT32_T[kGainCount] = {1250000,  2500000,  5000000,  10000000,
                                      20000000, 40000000, 80000000, 160000000};
// Scale in 10^-9 uV per count, halving as the gain doubles. The largest entry, 3906250000, exceeds
// a signed 32-bit value but still fits in the u32 that get_channel_gain_scale_range hands out.
const s64 SCALE_INT64_T[kGainCount] = {3906250000, 1953125000, 976562500, 488281250,
                                       244140625,  122070313,  61035156,  30517578};
// Range in 10^-15 V, from about 29.79 V down to about 0.23 V; gain_index_range turns it into the
// 10^-8 V used everywhere else.
const s64 RANGE_INT64_T[kGainCount] = {29789090909090900, 14894545454545500, 7447272727272730,
                                       3723636363636360,  1861818181818180,  930909090909091,
                                       465454545454545,   232727272727273};

namespace {

inline constexpr int kMaxChannel = ADC_MAX_ANALOG_CHANNELS - 1;
inline constexpr s64 kRangeToUnits = 10000000; // 10^-15 V per 10^-8 V
inline constexpr u32 kGainUnit = 10000000;     // 10^-7
inline constexpr u32 kScaleUnit = 1000000000;  // 10^-9
inline constexpr u64 kUnitDivisor = 1000000;   // millionths

// One gain index's entries of the gain table, in the units of get_channel_gain_scale_range.
struct GainEntry {
    // In 10^-7, as in GAIN_INT32_T.
    s32 gain;
    u32 scale;
    // In 10^-8 V, already rounded and limited by gain_index_range.
    u32 range;
};

// Must pass before a channel number is turned into a shift of the front-end word.
bool channel_valid(int channel) {
    return channel >= 0 && channel <= kMaxChannel;
}

u32 word_low(u64 word) {
    return static_cast<u32>(word);
}
u32 word_high(u64 word) {
    return static_cast<u32>(word >> 32);
}

} // namespace

// The bound is tested first, so that the table is not read past its end. Both the look-up and the
// choice of a range go through this test, so a gain that input_range_change selects is also one
// that can be read back.
bool gain_index_available(unsigned gain_index) {
    return gain_index < kGainCount && SCALE_INT64_T[gain_index] <= kMaxAvailableScale;
}

// Rounds to the nearest 10^-8 V: index 3 gives 372363636, or 3.72363636 V. Index 0 would give
// 2978909091 and is cut to INT32_MAX, because read_channel_range returns the value as an int whose
// negative values mean errors. The index is not checked here; callers test gain_index_available
// first.
u32 gain_index_range(unsigned gain_index) {
    s64 range = (RANGE_INT64_T[gain_index] + kRangeToUnits / 2) / kRangeToUnits;
    return range > INT32_MAX ? static_cast<u32>(INT32_MAX) : static_cast<u32>(range);
}

// The word comes from two separate register reads, so the caller holds `lock`; otherwise a
// set_channel_pga in between could pair an old half with a new one.
u64 get_pga(struct adc_state* st) {
    u32 low = 0;
    u32 high = 0;
    axis_reg_read(st->axis_base, regs::kFpgaFrontEndLow, &low);
    axis_reg_read(st->axis_base, regs::kFpgaFrontEndHigh, &high);
    return (static_cast<u64>(high) << 32) | low;
}

// The whole field of one channel, input type and PGA code together, or -EINVAL for a bad channel.
// The caller holds `lock`.
int get_channel_pga(struct adc_state* st, int channel) {
    if (!channel_valid(channel))
        return -EINVAL;
    return static_cast<int>((get_pga(st) >> channel_field_shift(channel)) & kChannelFieldMask);
}

int get_channel_type(struct adc_state* st, int channel) {
    int field = get_channel_pga(st, channel);
    if (field < 0)
        return field;
    return static_cast<int>(field_type(field));
}

// Replaces one channel's field and writes the others back as read. The caller holds `lock` from
// before its own read of the field until this returns, or a concurrent change of another channel
// would be lost.
int set_channel_pga(struct adc_state* st, int channel, u32 value) {
    if (!channel_valid(channel))
        return -EINVAL;
    unsigned shift = channel_field_shift(channel);
    u64 word = get_pga(st);
    word &= ~(kChannelFieldMask << shift);
    // Masked so that surplus bits of `value` cannot spill into a neighbouring channel's field.
    word |= (static_cast<u64>(value) & kChannelFieldMask) << shift;
    // The strobe latches the whole word, so it is dropped while the halves change and set last.
    axis_reg_write(st->axis_base, regs::kFpgaFrontEndHigh, word_high(word) & ~kStrobe);
    axis_reg_write(st->axis_base, regs::kFpgaFrontEndLow, word_low(word));
    axis_reg_write(st->axis_base, regs::kFpgaFrontEndHigh, word_high(word) | kStrobe);
    return 0;
}

// The caller holds `lock`. Each output pointer may be null, and on an error none of them is
// written. For an available index, PGA code 6 leads to index 3: gain 10000000 (1.0), scale
// 488281250 and range 372363636. A code whose scale is over the limit gives -EIO.
int get_channel_gain_scale_range(struct adc_state* st, int channel, s32* gain, u32* scale, u32* range) {
    int field = get_channel_pga(st, channel);
    if (field < 0)
        return field;
    unsigned gain_index = PGA_MAP_TAB[field_pga_code(field)];
    if (!gain_index_available(gain_index))
        return -EIO;
    if (gain)
        *gain = GAIN_INT32_T[gain_index];
    if (scale)
        *scale = static_cast<u32>(SCALE_INT64_T[gain_index]);
    if (range)
        *range = gain_index_range(gain_index);
    return 0;
}

// Takes `lock` itself, so it is for callers that do not hold it; code already inside the lock uses
// get_channel_type.
int read_channel_type(struct adc_state* st, int channel) {
    mutex_guard guard(st->lock);
    return get_channel_type(st, channel);
}

namespace {

// The gain table entry of a channel's PGA setting, looked up under `lock`: the value of the field
// asked for, or the look-up's error.
template <typename T> int read_gain_entry(struct adc_state* st, int channel, T GainEntry::*field) {
    // All three values are fetched and the member pointer picks one, which lets the three readers
    // below share a single locked look-up.
    GainEntry entry{};
    mutex_guard guard(st->lock);
    int ret = get_channel_gain_scale_range(st, channel, &entry.gain, &entry.scale, &entry.range);
    return ret < 0 ? ret : static_cast<int>(entry.*field);
}

} // namespace

int read_channel_gain(struct adc_state* st, int channel) {
    return read_gain_entry(st, channel, &GainEntry::gain);
}

int read_channel_scale(struct adc_state* st, int channel) {
    return read_gain_entry(st, channel, &GainEntry::scale);
}

int read_channel_range(struct adc_state* st, int channel) {
    return read_gain_entry(st, channel, &GainEntry::range);
}

// Goes from a type name to register bits already in their place in the channel field, so
// input_type_write can OR them with the PGA code. The caller holds `lock`, since store_list
// rewrites both lists in place.
u32 get_input_type_reg_value(struct adc_state* st, int channel, const char* name) {
    u32 index = string_in_list_return_index(st->input_type_available[channel],
                                            st->input_type_available_value[channel], name);
    // A value item that is no input type index selects the first type of the table.
    if (index >= kInputTypeIndexCount)
        index = 0;
    return input_types_reg_values[index];
}

// The opposite direction: looks up the name of a register code and hands over the channel's name
// slot to receive it, so the caller holds `lock`.
int get_input_type_name_by_reg(struct adc_state* st, int channel, u32 code) {
    return index_in_list_return_name(st->input_type_available[channel],
                                     st->input_type_available_value[channel], st->input_type_name[channel],
                                     code);
}

namespace {

// A channel's input type list, read and written under `lock`.
ssize_t show_list(struct adc_state* st, const char* slot, char* buf) {
    // Held while printing, so that a list half rewritten by store_list is not shown.
    mutex_guard guard(st->lock);
    return scnprintf(buf, PAGE_SIZE, "%s\n", slot);
}

// `len` must be at most ADC_TEXT_SIZE - 1; both callers check it.
void store_list(struct adc_state* st, char* slot, const char* buf, size_t len) {
    mutex_guard guard(st->lock);
    // Clearing the whole slot removes the tail of a longer former list and supplies the
    // terminating zero, as the copy below adds none.
    memset(slot, 0, ADC_TEXT_SIZE);
    memcpy(slot, buf, len);
}

} // namespace

ssize_t input_type_available_read(struct iio_dev* indio_dev, uintptr_t, const struct iio_chan_spec* chan,
                                  char* buf) {
    struct adc_state* st = adc_state_of(indio_dev);
    return show_list(st, st->input_type_available[chan->channel], buf);
}

ssize_t input_type_available_write(struct iio_dev* indio_dev, uintptr_t, const struct iio_chan_spec* chan,
                                   const char* buf, size_t len) {
    struct adc_state* st = adc_state_of(indio_dev);
    // An over-long list is ignored, but the write still succeeds.
    if (len > ADC_TEXT_SIZE - 1)
        return static_cast<ssize_t>(len);
    store_list(st, st->input_type_available[chan->channel], buf, len);
    return static_cast<ssize_t>(len);
}

ssize_t input_type_available_value_read(struct iio_dev* indio_dev, uintptr_t,
                                        const struct iio_chan_spec* chan, char* buf) {
    struct adc_state* st = adc_state_of(indio_dev);
    return show_list(st, st->input_type_available_value[chan->channel], buf);
}

ssize_t input_type_available_value_write(struct iio_dev* indio_dev, uintptr_t,
                                         const struct iio_chan_spec* chan, const char* buf, size_t len) {
    struct adc_state* st = adc_state_of(indio_dev);
    // Unlike the name list above, an over-long value list is reported as an error; the stored list
    // stays as it was.
    if (len > ADC_TEXT_SIZE - 1)
        return -EINVAL;
    store_list(st, st->input_type_available_value[chan->channel], buf, len);
    return static_cast<ssize_t>(len);
}

ssize_t input_type_read(struct iio_dev* indio_dev, uintptr_t, const struct iio_chan_spec* chan, char* buf) {
    struct adc_state* st = adc_state_of(indio_dev);
    int channel = chan->channel;
    // A local copy, so that the text is formatted after the lock is released.
    char name[sizeof(st->input_type_name[0])];
    {
        // The name slot is refreshed from the lists for the hardware's code; a code the lists do
        // not name leaves the name last written or derived.
        mutex_guard guard(st->lock);
        int code = get_channel_type(st, channel);
        if (code < 0)
            return code;
        get_input_type_name_by_reg(st, channel, static_cast<u32>(code));
        memcpy(name, st->input_type_name[channel], sizeof(name));
    }
    name[sizeof(name) - 1] = '\0';
    return scnprintf(buf, PAGE_SIZE, "%s\n", name);
}

ssize_t input_type_write(struct iio_dev* indio_dev, uintptr_t, const struct iio_chan_spec* chan,
                         const char* buf, size_t len) {
    struct adc_state* st = adc_state_of(indio_dev);
    int channel = chan->channel;
    char name[sizeof(st->input_type_name[0])];
    trim_string(buf, name, sizeof(name));

    // One section covers the list look-up, the name slot and the read-modify-write of the field.
    mutex_guard guard(st->lock);
    u32 code = get_input_type_reg_value(st, channel, name);
    strlcpy(st->input_type_name[channel], name, sizeof(st->input_type_name[channel]));
    int field = get_channel_pga(st, channel);
    if (field < 0)
        return field;
    // Only the type changes; the PGA code, and with it the gain, is kept.
    int ret = set_channel_pga(st, channel, (static_cast<u32>(field) & kPgaCodeMask) | code);
    if (ret < 0)
        return ret;
    return static_cast<ssize_t>(len);
}

ssize_t input_range_change(struct iio_dev* indio_dev, const struct iio_chan_spec* chan, const char* buf,
                           size_t len, gain_change_fn follow) {
    struct adc_state* st = adc_state_of(indio_dev);
    int channel = chan->channel;
    // Claimed before the text is parsed and kept until the function returns, so the gain change
    // and its follow-up both run under the claim.
    idle_claim idle(indio_dev);
    if (!idle.idle())
        return -EBUSY;
    if (len == 0)
        return -EINVAL;

    s64 requested;
    // Eight decimals, so "5" becomes 500000000 in units of 10^-8 V.
    int ret = double2i64(buf, &requested, 8);
    if (ret < 0)
        return ret;
    // A request above the limit is lowered to it, not refused.
    if (requested > kRangeLimit)
        requested = kRangeLimit;

    // Only the error matters here. The type is read again under the lock below, because
    // input_type_write may change it in between.
    ret = read_channel_type(st, channel);
    if (ret < 0)
        return ret;
    if (requested < 0)
        return -EINVAL;

    // The smallest available range that covers the request; the largest range covers the limit.
    int selected = -1;
    // For 5 V, index 3 (372363636) falls short of 500000000, while index 2 (744727273) covers it
    // and, if available, is chosen over the wider ranges.
    for (unsigned i = 0; i < kGainCount; ++i) {
        if (!gain_index_available(i) || gain_index_range(i) < requested)
            continue;
        if (selected < 0 || gain_index_range(i) < gain_index_range(static_cast<unsigned>(selected)))
            selected = static_cast<int>(i);
    }
    if (selected < 0)
        return -EINVAL;

    // The gain change, its follow-up and the range fields form one step under the lock, so that a
    // reader sees the fields of the gain in force: a range some writer asked for.
    mutex_guard guard(st->lock);
    // The field is rebuilt from this type and the new code, so the type has to be current at the
    // moment of the write.
    int type = get_channel_type(st, channel);
    if (type < 0)
        return type;
    ret = set_channel_pga(st, channel, field_make(static_cast<u32>(type), PGA_MAP_TAB[selected]));
    if (ret < 0)
        return ret;
    // Runs with `lock` held, so the callback must not take it again.
    ret = follow(st);
    if (ret < 0)
        return ret;
    // Recorded only after the gain change and the follow-up have both succeeded. The cast loses
    // nothing, as negative requests were refused above.
    st->input_range_requested[channel] = static_cast<u32>(requested);
    st->input_range_applied[channel] = gain_index_range(static_cast<unsigned>(selected));
    return static_cast<ssize_t>(len);
}

namespace {

// A quantity in units of 10^-digits, printed with all its decimals, or the error it stands for.
ssize_t show_decimal(char* buf, int value, u32 unit, int digits) {
    // Lets callers pass a reader's result straight in, error or value.
    if (value < 0)
        return value;
    u32 v = static_cast<u32>(value);
    // `unit` must be 10 to the power `digits`. The zero padding keeps the decimals in place:
    // 61035156 with nine digits prints as 0.061035156.
    return scnprintf(buf, PAGE_SIZE, "%u.%0*u\n", v / unit, digits, v % unit);
}

} // namespace

ssize_t input_range_read(struct iio_dev* indio_dev, uintptr_t, const struct iio_chan_spec* chan, char* buf) {
    struct adc_state* st = adc_state_of(indio_dev);
    int channel = chan->channel;
    u32 range = 0;
    u32 requested;
    u32 applied;
    {
        mutex_guard guard(st->lock);
        int ret = get_channel_gain_scale_range(st, channel, nullptr, nullptr, &range);
        if (ret < 0)
            return ret;
        requested = st->input_range_requested[channel];
        applied = st->input_range_applied[channel];
    }
    if (range > kRangeLimit)
        range = kRangeLimit;
    // A range chosen for a smaller request reads back as that request.
    u32 shown = range == applied ? requested : range;
    return show_decimal(buf, static_cast<int>(shown), kRangeUnit, 8);
}

ssize_t input_range_available_read(struct iio_dev*, uintptr_t, const struct iio_chan_spec*, char* buf) {
    // The lower end is 0 because input_range_change refuses negative requests.
    return scnprintf(buf, PAGE_SIZE, "0~%u.%08u\n", kRangeLimit / kRangeUnit, kRangeLimit % kRangeUnit);
}

ssize_t input_gain_read(struct iio_dev* indio_dev, uintptr_t, const struct iio_chan_spec* chan, char* buf) {
    return show_decimal(buf, read_channel_gain(adc_state_of(indio_dev), chan->channel), kGainUnit, 7);
}

ssize_t scale_multiplier_read(struct iio_dev* indio_dev, uintptr_t, const struct iio_chan_spec* chan,
                              char* buf) {
    return show_decimal(buf, read_channel_scale(adc_state_of(indio_dev), chan->channel), kScaleUnit, 9);
}

ssize_t scale_divisor_read(struct iio_dev* indio_dev, uintptr_t, const struct iio_chan_spec* chan,
                           char* buf) {
    struct adc_state* st = adc_state_of(indio_dev);
    int channel = chan->channel;
    int type = read_channel_type(st, channel);
    if (type < 0)
        return type;
    // The divisor for input types other than current and IEPE.
    u64 divisor = kUnitDivisor;
    // Widened before the multiplication: an `rsense` of 5000 gives 5000000000, more than 32 bits
    // hold. The IEPE sensitivity is used as stored, without the factor.
    if (static_cast<u32>(type) == kTypeCurrent)
        divisor = static_cast<u64>(st->rsense[channel].load(std::memory_order_relaxed)) * kUnitDivisor;
    else if (static_cast<u32>(type) == kTypeIepe)
        divisor = static_cast<u64>(st->accel_sensitivity[channel].load(std::memory_order_relaxed));
    return scnprintf(buf, PAGE_SIZE, "%llu\n", static_cast<unsigned long long>(divisor));
}
