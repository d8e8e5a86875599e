// Triggering: trigger mode and source, analog and MIN trigger levels (held in physical units and
// turned into ADC counts for the FPGA whenever the source or the channel's scale changes), the
// per-channel edges of the MultiEdge mode, the MIN source selection and the Save flags.
#include "driver/acquisition/trigger.h"

#include <climits>
#include <cstdlib>

#include "driver/analog/front_end.h"
#include "driver/core/adc_state.h"
#include "driver/core/attr.h"
#include "driver/core/regs.h"
#include "driver/util/double2i64.h"
#include "kernel/errno.h"
#include "kernel/log.h"
#include "kernel/mutex.h"
#include "kernel/slab.h"
#include "kernel/string.h"

using namespace trigger;

namespace {

// Keeps trigger levels in adc_state and programs the FPGA from them. A level write stores the
// value and then refreshes the hardware; a change of source or analog range runs the same refresh,
// update_trigger_level, which fills the one shared level register for the source now selected. In
// MultiEdge mode, once the valid flag reads 1, an analog level goes to its channel's own register,
// which it shares with that channel's edge. Register work in the handlers here is done under
// st->lock, while the trigger mode and the Save flags are only recorded in adc_state.
inline constexpr int kMaxAnalogChannel = ADC_MAX_ANALOG_CHANNELS - 1;
inline constexpr u32 kLevelUnit = 100000000;      // 1 V in 10^-8 V
// A level unit is 10^-8 V and a scale unit 10^-15 V per count, so a level times 10^7 is in the
// scale's own unit.
inline constexpr u64 kScaleToLevel = 10000000;    // 10^-9 uV per count against 10^-8 V
inline constexpr s32 kChannelLevelMin = -8388608; // signed 24-bit range of a channel trigger register
inline constexpr s32 kChannelLevelMax = 8388607;
inline constexpr u32 kEdgeKeepMask = 0xff000000;

// Register holding the maximum count of each MIN source code.
constexpr u32 kMinSourceMax[kMinSourceCount] = {
    regs::kFpgaVirtualCounterMax, regs::kFpgaCounterMax(1), regs::kFpgaCounterMax(2),
    regs::kFpgaCounterMax(3),     regs::kFpgaCounterMax(4), regs::kFpgaEncoder1Max,
    regs::kFpgaEncoder2Max,
};

u32 fpga_read(struct adc_state* st, u32 reg) {
    u32 value = 0;
    axis_reg_read(st->axis_base, reg, &value);
    return value;
}

void fpga_write(struct adc_state* st, u32 reg, u32 value) {
    axis_reg_write(st->axis_base, reg, value);
}

// A register code taken as an enumeration item index. One past the items is refused by the
// enumeration; a code too large for an index is refused the same way rather than taken for an
// error number.
int item_of_code(u32 code) {
    // A plain cast would turn 0xFFFFFFFB into -5, which passes for -EIO.
    return code > static_cast<u32>(INT_MAX) ? -EINVAL : static_cast<int>(code);
}

} // namespace

// Rounds level x 10^7 / scale to the nearest count, halves away from zero, and limits it to s32.
// At 1 uV per count (scale 1000000000) a level of 100000000, or 1 V, gives 1000000 counts, and
// -150 gives -2. The scale must not be 0, and the product fits 64 bits up to a magnitude of about
// 1.8 x 10^12.
s32 trigger::level_to_counts(s64 level, u32 scale) {
    // Negating as unsigned also works for the most negative s64, which has no positive
    // counterpart. Rounding the magnitude treats both signs alike.
    u64 magnitude = level < 0 ? 0 - static_cast<u64>(level) : static_cast<u64>(level);
    u64 counts = (magnitude * kScaleToLevel + scale / 2) / scale;
    // A magnitude of 2^31 exists in s32 only with the minus sign, so it and anything larger become
    // INT32_MIN without a negation.
    if (level < 0)
        return counts >= static_cast<u64>(INT32_MAX) + 1 ? INT32_MIN : -static_cast<s32>(counts);
    return counts > static_cast<u64>(INT32_MAX) ? INT32_MAX : static_cast<s32>(counts);
}

// ---- Trigger mode: stored code = item + 1; it reaches the FPGA at the next stream start.

const char* const trigger_mode[6] = {"Default", "Posedge", "Negedge", "HighLevel", "LowLevel", "MultiEdge"};

namespace {

int trigger_mode_get(struct iio_dev* indio_dev, const struct iio_chan_spec*) {
    // The code is kept to its three bits, in the record too.
    u32 mode = adc_state_of(indio_dev)->trigger_mode.fetch_and(kModeCodeMask, std::memory_order_relaxed);
    // fetch_and returned the value from before the masking, so the mask is applied again. A stored
    // 13 becomes code 5 and reads back as item 4, LowLevel.
    return static_cast<int>(mode & kModeCodeMask) - 1;
}

int trigger_mode_set(struct iio_dev* indio_dev, const struct iio_chan_spec*, unsigned int item) {
    adc_state_of(indio_dev)->trigger_mode.store(item + 1, std::memory_order_relaxed);
    return 0;
}

} // namespace

const struct iio_enum trigger_mode_enum = {trigger_mode, ARRAY_SIZE(trigger_mode), trigger_mode_set,
                                           trigger_mode_get};

// ---- Trigger source.

const char* const trigger_source_4ch[14] = {"DIN1.1", "DIN1.2", "DIN1.3", "DIN1.4", "MIN1",
                                            "MIN2",   "AIN1",   "AIN2",   "AIN3",   "AIN4",
                                            "DIO1.1", "DIO1.2", "DIO1.3", "DIO1.4"};
const char* const trigger_source_8ch[18] = {"DIN1.1", "DIN1.2", "DIN1.3", "DIN1.4", "MIN1",   "MIN2",
                                            "AIN1",   "AIN2",   "AIN3",   "AIN4",   "AIN5",   "AIN6",
                                            "AIN7",   "AIN8",   "DIO1.1", "DIO1.2", "DIO1.3", "DIO1.4"};

namespace {

// Declared ahead because of a cycle: the enumerations below name these functions, and the
// functions find their model in a table that points at the enumerations.
int trigger_source_get(struct iio_dev* indio_dev, const struct iio_chan_spec* chan);
int trigger_source_set(struct iio_dev* indio_dev, const struct iio_chan_spec* chan, unsigned int item);

} // namespace

const struct iio_enum trigger_source_4ch_enum = {trigger_source_4ch, ARRAY_SIZE(trigger_source_4ch),
                                                 trigger_source_set, trigger_source_get};
const struct iio_enum trigger_source_8ch_enum = {trigger_source_8ch, ARRAY_SIZE(trigger_source_8ch),
                                                 trigger_source_set, trigger_source_get};

namespace {

// Each model's source list: the DIO1.x aliases of the digital lines come last, and the Available
// text offers the aliases in place of the DIN1.x names.
struct TriggerSourceModel {
    const struct iio_enum* items;
    const char* available;
};

constexpr TriggerSourceModel kTriggerSourceModels[] = {
    {&trigger_source_4ch_enum, "DIO1.1,DIO1.2,DIO1.3,DIO1.4,MIN1,MIN2,AIN1,AIN2,AIN3,AIN4\n"},
    {&trigger_source_8ch_enum,
     "DIO1.1,DIO1.2,DIO1.3,DIO1.4,MIN1,MIN2,AIN1,AIN2,AIN3,AIN4,AIN5,AIN6,AIN7,AIN8\n"},
};

// Finds the model by the address of its enumeration. If st->trigger_source_enum matches neither
// entry, the channel count decides by the rule of init_trigger_source_enum, so a table entry is
// returned in every case.
const TriggerSourceModel& source_model(const struct adc_state* st) {
    for (const TriggerSourceModel& model : kTriggerSourceModels)
        if (model.items == st->trigger_source_enum)
            return model;
    return kTriggerSourceModels[st->channels_count == 4 ? 0 : 1];
}

// Item index of the first DIO1.x alias.
unsigned alias_first(const TriggerSourceModel& model) {
    // Relies on the aliases standing last: 14 - 4 = 10 on the four-channel list and 18 - 4 = 14 on
    // the eight-channel one.
    return model.items->num_items - kSourceDigitalCount;
}

// On the eight-channel model code 2 becomes item 2 + 14 = 16, DIO1.3, while code 6 stays item 6,
// AIN1.
int trigger_source_get(struct iio_dev* indio_dev, const struct iio_chan_spec*) {
    struct adc_state* st = adc_state_of(indio_dev);
    u32 code;
    {
        mutex_guard guard(st->lock);
        code = fpga_read(st, regs::kFpgaTriggerSource);
    }
    // Digital lines read back under their DIO1.x names; any other code is the item index itself.
    if (code < kSourceDigitalCount)
        return static_cast<int>(code + alias_first(source_model(st)));
    return item_of_code(code);
}

int trigger_source_set(struct iio_dev* indio_dev, const struct iio_chan_spec*, unsigned int item) {
    struct adc_state* st = adc_state_of(indio_dev);
    unsigned first_alias = alias_first(source_model(st));
    // Both names of a line end in one code: on the eight-channel model DIN1.3 (item 2) and DIO1.3
    // (item 16) give 2.
    u32 code = item >= first_alias ? item - first_alias : item;
    {
        mutex_guard guard(st->lock);
        fpga_write(st, regs::kFpgaTriggerSource, code);
    }
    // The shared level register still holds the value for the previous source, so it is refreshed
    // for the new one. The first guard had to end before this one, as a kernel mutex cannot be
    // taken twice by its holder. If the refresh fails, the new source stays selected.
    mutex_guard guard(st->lock);
    return update_trigger_level(st);
}

} // namespace

void init_trigger_source_enum(struct adc_state* st) {
    st->trigger_source_enum = kTriggerSourceModels[st->channels_count == 4 ? 0 : 1].items;
}

ssize_t trigger_source_read(struct iio_dev* indio_dev, uintptr_t, const struct iio_chan_spec* chan,
                            char* buf) {
    // The model is known only at run time, so its enumeration is handed to the generic helper in
    // place of the attribute's own private argument.
    const struct iio_enum* e = source_model(adc_state_of(indio_dev)).items;
    return iio_enum_read(indio_dev, reinterpret_cast<uintptr_t>(e), chan, buf);
}

ssize_t trigger_source_write(struct iio_dev* indio_dev, uintptr_t, const struct iio_chan_spec* chan,
                             const char* buf, size_t len) {
    const struct iio_enum* e = source_model(adc_state_of(indio_dev)).items;
    return iio_enum_write(indio_dev, reinterpret_cast<uintptr_t>(e), chan, buf, len);
}

ssize_t trigger_source_available_read(struct iio_dev* indio_dev, uintptr_t, const struct iio_chan_spec*,
                                      char* buf) {
    return scnprintf(buf, PAGE_SIZE, "%s", source_model(adc_state_of(indio_dev)).available);
}

// ---- Levels.

int set_trigger_level_min_source(struct adc_state* st, u32 min_source_code, u32 level) {
    // The code is usually read from a register, so it is checked before it indexes kMinSourceMax.
    if (min_source_code >= kMinSourceCount)
        return -EIO;
    // The maximum is read afresh each time, and only the register gets the limited value. With a
    // maximum of 1000 a stored 5000 is programmed as 1000; once the maximum has grown, the next
    // refresh can use more of it.
    u32 max = fpga_read(st, kMinSourceMax[min_source_code]);
    fpga_write(st, regs::kFpgaTriggerLevel, level < max ? level : max);
    return 0;
}

// Takes the selected source from the register and its level from st, so callers store a new level
// or source first. It does not lock: the setters here call it with st->lock held.
int update_trigger_level(struct adc_state* st) {
    u32 code = fpga_read(st, regs::kFpgaTriggerSource);
    // A digital line has no level, so the level register keeps its contents.
    if (code < kSourceDigitalCount)
        return 0;
    if (code == kSourceMin1)
        return set_trigger_level_min_source(st, fpga_read(st, regs::kFpgaMin1Source),
                                            st->min1_trigger_level.load(std::memory_order_relaxed));
    if (code == kSourceMin2)
        return set_trigger_level_min_source(st, fpga_read(st, regs::kFpgaMin2Source),
                                            st->min2_trigger_level.load(std::memory_order_relaxed));
    if (code > kSourceAinLast)
        return -EIO;
    // Code 8, for example, is AIN3 and so channel 2.
    int channel = static_cast<int>(code - kSourceAinFirst);
    u32 scale = 0;
    int ret = get_channel_gain_scale_range(st, channel, nullptr, &scale, nullptr);
    if (ret < 0)
        return ret;
    s32 counts = level_to_counts(st->ain_trigger_level[channel].load(std::memory_order_relaxed), scale);
    // Negative counts are written in two's complement: -2 goes out as 0xFFFFFFFE.
    fpga_write(st, regs::kFpgaTriggerLevel, static_cast<u32>(counts));
    return 0;
}

int trigger_level_set(struct adc_state* st, int channel) {
    if (channel < 0 || channel > kMaxAnalogChannel)
        return -EINVAL;
    u32 valid = fpga_read(st, regs::kFpgaTriggerLevelValid);
    u32 old = fpga_read(st, regs::kFpgaChannelTrigger(channel));
    // Outside MultiEdge only the selected source has a level in hardware. If that is another
    // channel, this one's level just stays stored and is programmed when the channel becomes the
    // source.
    if (valid != 1 || st->trigger_mode.load(std::memory_order_relaxed) != kModeMultiEdge)
        return update_trigger_level(st);

    printk(KERN_ERR "trigger_level valid == 1 && st->trigger_mode == MultiEdge");
    u32 scale = 0;
    int ret = get_channel_gain_scale_range(st, channel, nullptr, &scale, nullptr);
    if (ret < 0)
        return ret;
    s32 counts = level_to_counts(st->ain_trigger_level[channel].load(std::memory_order_relaxed), scale);
    printk(KERN_ERR ">>>1 level = %d ", counts);
    // The register field has 24 bits. Unlimited, 9000000 counts would lose the upper bits and read
    // back as -7777216, a trigger level of the opposite sign.
    if (counts < kChannelLevelMin)
        counts = kChannelLevelMin;
    if (counts > kChannelLevelMax)
        counts = kChannelLevelMax;
    printk(KERN_ERR ">>>2 level = %d ", counts);
    // Replaces the level and keeps the edge in the top byte. With old 0x01000010 and -2 counts the
    // result is 0x01FFFFFE.
    u32 new_val = (old & kEdgeKeepMask) | (static_cast<u32>(counts) & regs::kChannelTriggerLevelMask);
    printk(KERN_ERR "new_val=0x%x ", new_val);
    fpga_write(st, regs::kFpgaChannelTrigger(channel), new_val);
    return 0;
}

ssize_t trigger_level_write(struct iio_dev* indio_dev, uintptr_t, const struct iio_chan_spec* chan,
                            const char* buf, size_t len) {
    struct adc_state* st = adc_state_of(indio_dev);
    int channel = chan->channel;
    s64 level;
    int ret = double2i64(buf, &level, 8);
    if (ret < 0)
        return ret;
    // A value beyond kLevelLimit is drawn in without an error, whereas one beyond the channel's
    // present range is refused below.
    if (level > kLevelLimit)
        level = kLevelLimit;
    if (level < -kLevelLimit)
        level = -kLevelLimit;

    int range = read_channel_range(st, channel);
    if (range < 0)
        return range;
    if (std::llabs(level) > range)
        return -EINVAL;

    mutex_guard guard(st->lock);
    // Stored before the call because trigger_level_set takes the level from st, not from an
    // argument. If the call fails, the new level stays stored.
    st->ain_trigger_level[channel].store(static_cast<s32>(level), std::memory_order_relaxed);
    ret = trigger_level_set(st, channel);
    if (ret < 0)
        return ret;
    return static_cast<ssize_t>(len);
}

ssize_t trigger_level_read(struct iio_dev* indio_dev, uintptr_t, const struct iio_chan_spec* chan,
                           char* buf) {
    struct adc_state* st = adc_state_of(indio_dev);
    int channel = chan->channel;
    int ret = read_channel_range(st, channel);
    if (ret < 0)
        return ret;
    u32 range = static_cast<u32>(ret);
    // The stored level stays as written; it reads back limited to the channel's present range.
    s32 level = st->ain_trigger_level[channel].load(std::memory_order_relaxed);
    // A stored 700000000 on a range of 500000000 shows as 5.00000000. The padding to eight digits
    // keeps zeros after the point: 105000000 is 1.05000000.
    if (level >= 0) {
        u32 shown = static_cast<u32>(level) < range ? static_cast<u32>(level) : range;
        if (shown > static_cast<u32>(kLevelLimit))
            shown = static_cast<u32>(kLevelLimit);
        return scnprintf(buf, PAGE_SIZE, "%u.%08u\n", shown / kLevelUnit, shown % kLevelUnit);
    }
    // The unsigned negation also holds for the smallest s32. The sign is printed on its own
    // because the whole part of -0.5 V is 0 and could not carry it: -50000000 shows as
    // -0.50000000.
    u32 magnitude = 0u - static_cast<u32>(level);
    u32 shown = magnitude < range ? magnitude : range;
    return scnprintf(buf, PAGE_SIZE, "%c%u.%08u\n", '-', shown / kLevelUnit, shown % kLevelUnit);
}

ssize_t trigger_level_available_read(struct iio_dev*, uintptr_t, const struct iio_chan_spec*, char* buf) {
    u32 limit = static_cast<u32>(kLevelLimit);
    return scnprintf(buf, PAGE_SIZE, "-%u.%08u~%u.%08u\n", limit / kLevelUnit, limit % kLevelUnit,
                     limit / kLevelUnit, limit % kLevelUnit);
}

// A range change counts the level of an analog trigger source anew for the channel's new scale.
ssize_t input_range_write(struct iio_dev* indio_dev, uintptr_t, const struct iio_chan_spec* chan,
                          const char* buf, size_t len) {
    // The stored level is a voltage and stays put; only its counts change. 1 V is 1000000 counts
    // at 1 uV per count but 500000 at 2 uV.
    return input_range_change(indio_dev, chan, buf, len, update_trigger_level);
}

// ---- Per-channel edge of the MultiEdge mode, in bits 24-31 of the channel trigger register.

const char* const trigger_edge_mode[3] = {"Disable", "Posedge", "Negedge"};

namespace {

int trigger_edge_get(struct iio_dev* indio_dev, const struct iio_chan_spec* chan) {
    struct adc_state* st = adc_state_of(indio_dev);
    if (chan->channel < 0 || chan->channel > kMaxAnalogChannel)
        return -EINVAL;
    mutex_guard guard(st->lock);
    // Until the valid flag reads 1 the edge shows as Disable, while trigger_edge_set refuses a
    // write with -EINVAL.
    if (fpga_read(st, regs::kFpgaTriggerLevelValid) != 1)
        return 0;
    return static_cast<int>(fpga_read(st, regs::kFpgaChannelTrigger(chan->channel)) >> kEdgeShift);
}

int trigger_edge_set(struct iio_dev* indio_dev, const struct iio_chan_spec* chan, unsigned int item) {
    struct adc_state* st = adc_state_of(indio_dev);
    if (chan->channel < 0 || chan->channel > kMaxAnalogChannel)
        return -EINVAL;
    mutex_guard guard(st->lock);
    if (fpga_read(st, regs::kFpgaTriggerLevelValid) != 1)
        return -EINVAL;
    u32 reg = regs::kFpgaChannelTrigger(chan->channel);
    u32 old = fpga_read(st, reg);
    // The counterpart of the write in trigger_level_set: the edge is replaced and the level kept.
    // Negedge, item 2, turns 0x01FFFFFE into 0x02FFFFFE. Both rely on st->lock, or one could undo
    // the other's half.
    fpga_write(st, reg, (item << kEdgeShift) | (old & regs::kChannelTriggerLevelMask));
    return 0;
}

} // namespace

const struct iio_enum trigger_edge_source_enum = {trigger_edge_mode, ARRAY_SIZE(trigger_edge_mode),
                                                  trigger_edge_set, trigger_edge_get};

// ---- MIN1 / MIN2: source selection and trigger level.

const char* const min_source[7] = {"VirtualCounter", "Counter1", "Counter2", "Counter3",
                                   "Counter4",       "Encoder1", "Encoder2"};

// Ties a MIN input's source register to the adc_state field with its level. The handlers below
// take one as a template argument, so a single body serves both inputs.
struct trigger::MinChannel {
    u32 source_reg;
    std::atomic<u32> adc_state::*level;
};
const trigger::MinChannel trigger::kMin1 = {regs::kFpgaMin1Source, &adc_state::min1_trigger_level};
const trigger::MinChannel trigger::kMin2 = {regs::kFpgaMin2Source, &adc_state::min2_trigger_level};

namespace {

template <const MinChannel& min> int min_source_get(struct iio_dev* indio_dev, const struct iio_chan_spec*) {
    struct adc_state* st = adc_state_of(indio_dev);
    mutex_guard guard(st->lock);
    return item_of_code(fpga_read(st, min.source_reg));
}

// The new source's maximum applies at the next level refresh.
template <const MinChannel& min>
int min_source_set(struct iio_dev* indio_dev, const struct iio_chan_spec*, unsigned int item) {
    struct adc_state* st = adc_state_of(indio_dev);
    mutex_guard guard(st->lock);
    // The item is written as the register code, and that code also indexes kMinSourceMax, so
    // min_source and that table have to keep the same order.
    fpga_write(st, min.source_reg, item);
    return 0;
}

} // namespace

const struct iio_enum min1_source_enum = {min_source, ARRAY_SIZE(min_source), min_source_set<kMin1>,
                                          min_source_get<kMin1>};
const struct iio_enum min2_source_enum = {min_source, ARRAY_SIZE(min_source), min_source_set<kMin2>,
                                          min_source_get<kMin2>};

template <const MinChannel& min>
ssize_t min_trigger_level_read(struct iio_dev* indio_dev, uintptr_t, const struct iio_chan_spec*, char* buf) {
    return scnprintf(buf, PAGE_SIZE, "%u\n",
                     (adc_state_of(indio_dev)->*min.level).load(std::memory_order_relaxed));
}

template <const MinChannel& min>
ssize_t min_trigger_level_write(struct iio_dev* indio_dev, uintptr_t, const struct iio_chan_spec*,
                                const char* buf, size_t len) {
    struct adc_state* st = adc_state_of(indio_dev);
    unsigned int level;
    int ret = kstrtouint(buf, 10, &level);
    if (ret < 0)
        return ret;
    // A failed refresh leaves the new level stored.
    mutex_guard guard(st->lock);
    (st->*min.level).store(level, std::memory_order_relaxed);
    // Refreshes whichever source is selected; if that is not this MIN input, the level waits in st
    // until the input is chosen.
    ret = update_trigger_level(st);
    if (ret < 0)
        return ret;
    return static_cast<ssize_t>(len);
}

template <const MinChannel& min>
ssize_t min_trigger_level_available_read(struct iio_dev* indio_dev, uintptr_t, const struct iio_chan_spec*,
                                         char* buf) {
    struct adc_state* st = adc_state_of(indio_dev);
    u32 max;
    {
        mutex_guard guard(st->lock);
        u32 source = fpga_read(st, min.source_reg);
        if (source >= kMinSourceCount)
            return -EIO;
        // Source and maximum are read under one lock, so the range printed belongs to the source
        // that was found.
        max = fpga_read(st, kMinSourceMax[source]);
    }
    return scnprintf(buf, PAGE_SIZE, "%u~%u\n", 0u, max);
}

// The template bodies exist only in this source file, so the versions that other files link
// against have to be instantiated here; a handler for a further MinChannel needs its own lines.
template DECLARE_ATTR_READ(min_trigger_level_read<kMin1>);
template DECLARE_ATTR_WRITE(min_trigger_level_write<kMin1>);
template DECLARE_ATTR_READ(min_trigger_level_available_read<kMin1>);
template DECLARE_ATTR_READ(min_trigger_level_read<kMin2>);
template DECLARE_ATTR_WRITE(min_trigger_level_write<kMin2>);
template DECLARE_ATTR_READ(min_trigger_level_available_read<kMin2>);

// ---- Save flags: held for the user-space programs and the INI files; the driver does not act on them.

const char* const save_items[2] = {"Disable", "Enable"};

namespace {

// Save slot of an analog channel, or -EINVAL.
int ain_save_slot(const struct iio_chan_spec* chan) {
    // The slot is the channel number itself; the negative result for other channels is passed on
    // by save_get and save_set.
    return chan->channel >= 0 && chan->channel <= kMaxAnalogChannel ? chan->channel : -EINVAL;
}
int fixed_save_slot_min1(const struct iio_chan_spec*) {
    return kSaveSlotMin1;
}
int fixed_save_slot_min2(const struct iio_chan_spec*) {
    return kSaveSlotMin2;
}
int fixed_save_slot_din1(const struct iio_chan_spec*) {
    return kSaveSlotDin1;
}

// The slot function is fixed at compile time, so analog, MIN and digital flags share one body and
// differ only in how the slot is found. The slot is checked before it indexes save_flags.
template <int (*slot_of)(const struct iio_chan_spec*)>
int save_get(struct iio_dev* indio_dev, const struct iio_chan_spec* chan) {
    int slot = slot_of(chan);
    if (slot < 0)
        return slot;
    return adc_state_of(indio_dev)->save_flags[slot].load(std::memory_order_relaxed);
}

template <int (*slot_of)(const struct iio_chan_spec*)>
int save_set(struct iio_dev* indio_dev, const struct iio_chan_spec* chan, unsigned int item) {
    int slot = slot_of(chan);
    if (slot < 0)
        return slot;
    adc_state_of(indio_dev)->save_flags[slot].store(static_cast<s32>(item), std::memory_order_relaxed);
    return 0;
}

} // namespace

const struct iio_enum save_enum = {save_items, ARRAY_SIZE(save_items), save_set<ain_save_slot>,
                                   save_get<ain_save_slot>};
const struct iio_enum save_min1_enum = {save_items, ARRAY_SIZE(save_items), save_set<fixed_save_slot_min1>,
                                        save_get<fixed_save_slot_min1>};
const struct iio_enum save_min2_enum = {save_items, ARRAY_SIZE(save_items), save_set<fixed_save_slot_min2>,
                                        save_get<fixed_save_slot_min2>};
// The channel does not matter here: the whole enumeration works on the single flag in
// kSaveSlotDin1.
const struct iio_enum save_dio_enum = {save_items, ARRAY_SIZE(save_items), save_set<fixed_save_slot_din1>,
                                       save_get<fixed_save_slot_din1>};
