// Analog front end of AIN1..AIN8: input type and programmable gain in the 64-bit front-end word
// (FPGA 0x10f0:0x10ec), the gain / scale / range tables, and the per-channel attributes built on them.
#pragma once

#include "driver/core/attr.h"
#include "iio/iio.h"
#include "kernel/types.h"

struct adc_state;

namespace front_end {

// Each channel c owns six bits of the 64-bit word starting at bit 6 * (7 - c): bits 0-2 the input
// type code, bits 3-5 the PGA code. Bit 31 of the high half (0x10f0) latches the word.
inline constexpr unsigned kChannelFieldBits = 6;
inline constexpr u64 kChannelFieldMask = 0x3F;
inline constexpr u32 kTypeMask = 0x07;
inline constexpr u32 kPgaCodeMask = 0x38;
inline constexpr unsigned kPgaCodeShift = 3;
inline constexpr u32 kStrobe = 1u << 31;
constexpr unsigned channel_field_shift(unsigned channel) {
    return kChannelFieldBits * (7 - channel);
}
constexpr u32 field_type(u32 field) {
    return field & kTypeMask;
}
constexpr u32 field_pga_code(u32 field) {
    return (field & kPgaCodeMask) >> kPgaCodeShift;
}
constexpr u32 field_make(u32 type, u32 pga_code) {
    return (type & kTypeMask) | (pga_code << kPgaCodeShift);
}

// Input type codes of the front end.
inline constexpr u32 kTypeIepe = 1;
inline constexpr u32 kTypeDifferential = 4;
inline constexpr u32 kTypeSingleEnded = 5;
inline constexpr u32 kTypeCurrent = 7;

inline constexpr unsigned kGainCount = 8;
// Gain indexes whose scale exceeds this are not offered (index 0).
inline constexpr s64 kMaxAvailableScale = 1953125000;
// Ranges and the range limit in 10^-8 V.
inline constexpr u32 kRangeLimit = 1000000000; // 10 V
inline constexpr u32 kRangeUnit = 100000000;   // 1 V

} // namespace front_end

// Gain index <-> PGA code (the 3-bit bit reversal, its own inverse).
extern const u32 PGA_MAP_TAB[front_end::kGainCount];
// Gain factor in 10^-7 per gain index.
extern const s32 GAIN_INT32_T[front_end::kGainCount];
// Scale in 10^-9 microvolt per count per gain index.
extern const s64 SCALE_INT64_T[front_end::kGainCount];
// Full-scale range in 10^-15 V per gain index.
extern const s64 RANGE_INT64_T[front_end::kGainCount];

// True when the gain index may be offered and selected.
bool gain_index_available(unsigned gain_index);
// RANGE_INT64_T entry in 10^-8 V, rounded half up and limited to 2147483647.
u32 gain_index_range(unsigned gain_index);

// Channel operations; callers hold st->lock.
u64 get_pga(struct adc_state* st);
// The channel's 6-bit field, or -EINVAL for a channel above 7.
int get_channel_pga(struct adc_state* st, int channel);
// Input type code (field bits 0-2), or -EINVAL.
int get_channel_type(struct adc_state* st, int channel);
// Replaces the channel's field with the low six bits of value, latching the word with the strobe
// set last. 0 or -EINVAL.
int set_channel_pga(struct adc_state* st, int channel, u32 value);
// Gain (10^-7), scale (10^-9 uV per count) and range (10^-8 V) of the channel's PGA setting; each
// output may be null. -EIO when the PGA code maps to the unavailable gain index; -EINVAL for a
// channel above 7.
int get_channel_gain_scale_range(struct adc_state* st, int channel, s32* gain, u32* scale, u32* range);

// One quantity of a channel, looked up under st->lock (the caller does not hold it): the value,
// never negative, or the error of the look-up above.
int read_channel_type(struct adc_state* st, int channel);
int read_channel_gain(struct adc_state* st, int channel);  // 10^-7
int read_channel_scale(struct adc_state* st, int channel); // 10^-9 uV per count
int read_channel_range(struct adc_state* st, int channel); // 10^-8 V

// Input type code for a type name of the channel's lists (the value at the name's position, or
// the first value for a name not listed); a value that is no index of input_types_reg_values gives
// the table's first code.
u32 get_input_type_reg_value(struct adc_state* st, int channel, const char* name);
// Refreshes input_type_name[channel] from the lists for `code`; returns the name's length.
int get_input_type_name_by_reg(struct adc_state* st, int channel, u32 code);

DECLARE_ATTR_RW(input_type_available);
DECLARE_ATTR_RW(input_type_available_value);
DECLARE_ATTR_RW(input_type);
DECLARE_ATTR_READ(input_range_read);
DECLARE_ATTR_READ(input_range_available_read);
DECLARE_ATTR_READ(input_gain_read);
DECLARE_ATTR_READ(scale_multiplier_read);
DECLARE_ATTR_READ(scale_divisor_read);

// What follows a channel's gain change, under st->lock: settings held in volts are counted anew
// for the new scale. 0 or -errno.
using gain_change_fn = int (*)(struct adc_state* st);
// The InputRange write with a follow-up: selects the smallest range that covers the request; then,
// in one step under `lock`, sets the channel's gain, runs `follow` and stores the range fields
// once both succeeded. The attribute's write handler, input_range_write, belongs to the code that owns the
// follow-up (triggering).
ssize_t input_range_change(struct iio_dev* indio_dev, const struct iio_chan_spec* chan, const char* buf,
                           size_t len, gain_change_fn follow);
