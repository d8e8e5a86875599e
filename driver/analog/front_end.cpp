// Analog front end: input type, range, gain and scale of AIN1..AIN8.
#include "driver/analog/front_end.h"

#include "driver/core/adc_state.h"
#include "kernel/errno.h"

const u32 PGA_MAP_TAB[front_end::kGainCount] = {0, 4, 2, 6, 1, 5, 3, 7};
const s32 GAIN_INT32_T[front_end::kGainCount] = {1250000,  2500000,  5000000,  10000000,
                                                 20000000, 40000000, 80000000, 160000000};
const s64 SCALE_INT64_T[front_end::kGainCount] = {3906250000, 1953125000, 976562500, 488281250,
                                                  244140625,  122070313,  61035156,  30517578};
const s64 RANGE_INT64_T[front_end::kGainCount] = {29789090909090900, 14894545454545500, 7447272727272730,
                                                  3723636363636360,  1861818181818180,  930909090909091,
                                                  465454545454545,   232727272727273};

bool gain_index_available(unsigned) { return false; }
u32 gain_index_range(unsigned) { return 0; }
u64 get_pga(struct adc_state*) { return 0; }
int get_channel_pga(struct adc_state*, int) { return -EOPNOTSUPP; }
int get_channel_type(struct adc_state*, int) { return -EOPNOTSUPP; }
int set_channel_pga(struct adc_state*, int, u32) { return -EOPNOTSUPP; }
int get_channel_gain_scale_range(struct adc_state*, int, s32*, u32*, u32*) { return -EOPNOTSUPP; }
u32 get_input_type_reg_value(struct adc_state*, int, const char*) { return 0; }
int get_input_type_name_by_reg(struct adc_state*, int, u32) { return 0; }

#define STUB_READ(name) \
    ssize_t name(struct iio_dev*, uintptr_t, const struct iio_chan_spec*, char*) { return -EOPNOTSUPP; }
#define STUB_WRITE(name) \
    ssize_t name(struct iio_dev*, uintptr_t, const struct iio_chan_spec*, const char*, size_t) { return -EOPNOTSUPP; }
STUB_READ(input_type_available_read)
STUB_WRITE(input_type_available_write)
STUB_READ(input_type_available_value_read)
STUB_WRITE(input_type_available_value_write)
STUB_READ(input_type_read)
STUB_WRITE(input_type_write)
STUB_READ(input_range_read)
STUB_WRITE(input_range_write)
STUB_READ(input_range_available_read)
STUB_READ(input_gain_read)
STUB_READ(scale_multiplier_read)
STUB_READ(scale_divisor_read)
