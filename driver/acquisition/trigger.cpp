// Triggering: mode, source, levels, edges, MIN sources and Save flags.
#include "driver/acquisition/trigger.h"

#include "driver/core/adc_state.h"
#include "kernel/errno.h"

const char* const trigger_mode[6] = {"Default", "Posedge", "Negedge", "HighLevel", "LowLevel", "MultiEdge"};
const struct iio_enum trigger_mode_enum = {trigger_mode, ARRAY_SIZE(trigger_mode), nullptr, nullptr};
const char* const trigger_edge_mode[3] = {"Disable", "Posedge", "Negedge"};
const struct iio_enum trigger_edge_source_enum = {trigger_edge_mode, ARRAY_SIZE(trigger_edge_mode), nullptr,
                                                  nullptr};
const char* const trigger_source_4ch[14] = {"DIN1.1", "DIN1.2", "DIN1.3", "DIN1.4", "MIN1",   "MIN2",   "AIN1",
                                            "AIN2",   "AIN3",   "AIN4",   "DIO1.1", "DIO1.2", "DIO1.3", "DIO1.4"};
const char* const trigger_source_8ch[18] = {"DIN1.1", "DIN1.2", "DIN1.3", "DIN1.4", "MIN1", "MIN2",
                                            "AIN1",   "AIN2",   "AIN3",   "AIN4",   "AIN5", "AIN6",
                                            "AIN7",   "AIN8",   "DIO1.1", "DIO1.2", "DIO1.3", "DIO1.4"};
const struct iio_enum trigger_source_4ch_enum = {trigger_source_4ch, ARRAY_SIZE(trigger_source_4ch), nullptr,
                                                 nullptr};
const struct iio_enum trigger_source_8ch_enum = {trigger_source_8ch, ARRAY_SIZE(trigger_source_8ch), nullptr,
                                                 nullptr};
const char* const min_source[7] = {"VirtualCounter", "Counter1", "Counter2", "Counter3",
                                   "Counter4",       "Encoder1", "Encoder2"};
const struct iio_enum min1_source_enum = {min_source, ARRAY_SIZE(min_source), nullptr, nullptr};
const struct iio_enum min2_source_enum = {min_source, ARRAY_SIZE(min_source), nullptr, nullptr};
const char* const save_items[2] = {"Disable", "Enable"};
const struct iio_enum save_enum = {save_items, ARRAY_SIZE(save_items), nullptr, nullptr};
const struct iio_enum save_min1_enum = {save_items, ARRAY_SIZE(save_items), nullptr, nullptr};
const struct iio_enum save_min2_enum = {save_items, ARRAY_SIZE(save_items), nullptr, nullptr};
const struct iio_enum save_dio_enum = {save_items, ARRAY_SIZE(save_items), nullptr, nullptr};

s32 trigger::level_to_counts(s64, u32) { return 0; }
void init_trigger_source_enum(struct adc_state*) {}
int update_trigger_level(struct adc_state*) { return -EOPNOTSUPP; }
int trigger_level_set(struct adc_state*, int) { return -EOPNOTSUPP; }
int set_trigger_level_min_source(struct adc_state*, u32, u32) { return -EOPNOTSUPP; }

#define STUB_READ(name) \
    ssize_t name(struct iio_dev*, uintptr_t, const struct iio_chan_spec*, char*) { return -EOPNOTSUPP; }
#define STUB_WRITE(name) \
    ssize_t name(struct iio_dev*, uintptr_t, const struct iio_chan_spec*, const char*, size_t) { return -EOPNOTSUPP; }
STUB_READ(trigger_source_read)
STUB_WRITE(trigger_source_write)
STUB_READ(trigger_source_available_read)
STUB_READ(trigger_level_read)
STUB_WRITE(trigger_level_write)
STUB_READ(trigger_level_available_read)
STUB_READ(min1_trigger_level_read)
STUB_WRITE(min1_trigger_level_write)
STUB_READ(min1_trigger_level_available_read)
STUB_READ(min2_trigger_level_read)
STUB_WRITE(min2_trigger_level_write)
STUB_READ(min2_trigger_level_available_read)
