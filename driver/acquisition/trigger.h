// Triggering: trigger mode and source, analog and MIN trigger levels, per-channel edges for the
// MultiEdge mode, the MIN source selection and the Save flags, with their enumerations.
#pragma once

#include "driver/core/attr.h"
#include "iio/iio.h"
#include "kernel/types.h"

struct adc_state;

namespace trigger {

// Trigger mode codes (stored code = item index + 1).
inline constexpr u32 kModeDefault = 1;
inline constexpr u32 kModeMultiEdge = 6;
inline constexpr u32 kModeCodeMask = 7;

// Trigger source codes of 0x1064.
inline constexpr u32 kSourceDigitalCount = 4; // 0-3: digital lines 1-4
inline constexpr u32 kSourceMin1 = 4;
inline constexpr u32 kSourceMin2 = 5;
inline constexpr u32 kSourceAinFirst = 6; // 6-13: AIN1-AIN8
inline constexpr u32 kSourceAinLast = 13;

// MIN source codes of 0x1078 / 0x107c.
inline constexpr u32 kMinSourceCount = 7;

// Edge codes of a channel trigger register (bits 24-31).
inline constexpr u32 kEdgeShift = 24;

// Save flag slots: AIN1..AIN8 at 0..7, then MIN1, MIN2, DIN1.
inline constexpr unsigned kSaveSlotMin1 = 8;
inline constexpr unsigned kSaveSlotMin2 = 9;
inline constexpr unsigned kSaveSlotDin1 = 10;

// Analog trigger levels are limited to plus or minus 10 V (10^-8 V units).
inline constexpr s64 kLevelLimit = 1000000000;

// Volts (10^-8 V) to ADC counts at scale (10^-9 uV per count), rounded half up, limited to s32.
s32 level_to_counts(s64 level, u32 scale);

} // namespace trigger

// Item tables and enumerations.
extern const char* const trigger_mode[6];
extern const struct iio_enum trigger_mode_enum;
extern const char* const trigger_edge_mode[3];
extern const struct iio_enum trigger_edge_source_enum;
extern const char* const trigger_source_4ch[14];
extern const char* const trigger_source_8ch[18];
// The trigger source enumeration of each model; init_trigger_source_enum picks one per device.
extern const struct iio_enum trigger_source_4ch_enum;
extern const struct iio_enum trigger_source_8ch_enum;
extern const char* const min_source[7];
extern const struct iio_enum min1_source_enum;
extern const struct iio_enum min2_source_enum;
extern const char* const save_items[2];
extern const struct iio_enum save_enum; // AIN channels: slot = channel number
extern const struct iio_enum save_min1_enum;
extern const struct iio_enum save_min2_enum;
extern const struct iio_enum save_dio_enum;

// Selects the device's trigger source enumeration from channels_count (4: 14 items, else 18).
void init_trigger_source_enum(struct adc_state* st);

// Caller holds st->lock for the three below.
// Rewrites the global trigger level 0x1068 for the current trigger source. 0 or -errno.
int update_trigger_level(struct adc_state* st);
// Applies analog channel `channel`'s level: its channel trigger register in MultiEdge mode (when
// the FPGA has those registers), else through update_trigger_level.
int trigger_level_set(struct adc_state* st, int channel);
// Writes min(level, that source's maximum) to 0x1068; -EIO for a source above 6.
int set_trigger_level_min_source(struct adc_state* st, u32 min_source_code, u32 level);

// Device-wide TriggerSource: enumerated through the device's own enumeration.
DECLARE_ATTR_RW(trigger_source);
DECLARE_ATTR_READ(trigger_source_available_read);

// Per analog channel TriggerLevel / TriggerLevelAvailable (TriggerEdge is IIO_ENUM of
// trigger_edge_source_enum).
DECLARE_ATTR_RW(trigger_level);
DECLARE_ATTR_READ(trigger_level_available_read);

// InputRange write: the front end's range change, followed by the refresh of the trigger level
// register, whose count of an analog source depends on the channel's scale.
DECLARE_ATTR_WRITE(input_range_write);

namespace trigger {
// What tells MIN1 from MIN2: the register of its source code and its stored level.
struct MinChannel;
extern const MinChannel kMin1;
extern const MinChannel kMin2;
} // namespace trigger

// MIN1 / MIN2 TriggerLevel and TriggerLevelAvailable, instantiated for trigger::kMin1 and kMin2
// (Source is IIO_ENUM of min1/min2_source_enum).
template <const trigger::MinChannel& min> DECLARE_ATTR_READ(min_trigger_level_read);
template <const trigger::MinChannel& min> DECLARE_ATTR_WRITE(min_trigger_level_write);
template <const trigger::MinChannel& min> DECLARE_ATTR_READ(min_trigger_level_available_read);
