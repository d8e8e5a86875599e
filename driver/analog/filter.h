// Digital filter of the analog channels: filter type, sinc order, 50/60 Hz rejection, wideband
// bandwidth, and the bandwidth reports.
#pragma once

#include "driver/core/attr.h"

extern const char* const filter_type[2];
extern const struct iio_enum filter_type_enum;
extern const char* const sinc_filter_order[2];
extern const struct iio_enum sinc_filter_order_enum;
extern const char* const sinc3_filter_with_50hz_60hz_rejection[2];
extern const struct iio_enum sinc3_filter_with_50hz_60hz_rejection_enum;
extern const char* const wideband_filter_bandwidth[2];
extern const struct iio_enum wideband_filter_bandwidth_enum;

// The sinc filter code (register 0x1E field) a channel gets when it is switched to the sinc
// filter: 1 (order 6) when its sinc order item is 6, else 3 with 50/60 Hz rejection, else 2.
u32 sinc_filter_code(const struct adc_state* st, unsigned channel);

DECLARE_ATTR_READ(sinc3_bandwidth_scale_read);
DECLARE_ATTR_READ(sinc6_bandwidth_scale_read);
DECLARE_ATTR_READ(bandwidth_read);
