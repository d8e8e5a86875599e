// The channel sets of the 4- and 8-channel models, their attribute lists (published and
// configuration), the enumerated-attribute Available lists and the device information block.
#pragma once

#include "driver/core/attr.h"

// Published and configuration lists of the analog, MIN1, MIN2 and DIN1 channels.
extern const struct iio_chan_spec_ext_info adc_ext_info[];
extern const struct iio_chan_spec_ext_info adc_new_ext_info[];
extern const struct iio_chan_spec_ext_info min1_ext_info[];
extern const struct iio_chan_spec_ext_info min1_new_ext_info[];
extern const struct iio_chan_spec_ext_info min2_ext_info[];
extern const struct iio_chan_spec_ext_info min2_new_ext_info[];
extern const struct iio_chan_spec_ext_info dio_ext_info[];
extern const struct iio_chan_spec_ext_info dio_new_ext_info[];

extern const struct iio_chan_spec rt604k_adc_channels4[7];
extern const struct iio_chan_spec rt604k_adc_channels8[11];

// The channel set of a model by its analog channel count (4 or 8), else null / 0.
const struct iio_chan_spec* rt604k_adc_channels_get(int channels_count);
int rt604k_adc_channels_num_get(int channels_count);

// Items of the enumeration in priv joined by "," and ended by "\n" (empty items skipped).
DECLARE_ATTR_READ(custom_iio_enum_available_read);

// The device information block: an empty attribute group, raw read / write that refuse (-1) and
// the debug register access.
const struct iio_info* adc_info_get(void);
int adc_read_raw(struct iio_dev* indio_dev, const struct iio_chan_spec* chan, int* val, int* val2, long mask);
int adc_write_raw(struct iio_dev* indio_dev, const struct iio_chan_spec* chan, int val, int val2, long mask);
// Register 0x000-0x0FF: first ADC; 0x100-0x1FF: second ADC (number AND 0xFF); 0x1000-0x1FFF:
// FPGA. Reads when readval is given, else writes. -EINVAL for any other number.
int adc_reg_access(struct iio_dev* indio_dev, unsigned reg, unsigned writeval, unsigned* readval);
