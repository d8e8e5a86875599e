// Digital filter enumerations with their items and the sinc code choice; the get / set
// operations and the bandwidth reports are not part of this build yet.
#include "driver/analog/filter.h"

#include "driver/core/adc_state.h"
#include "driver/core/regs.h"

namespace {
UNSUPPORTED_ENUM_GET(filter_type_get)
UNSUPPORTED_ENUM_SET(filter_type_set)
UNSUPPORTED_ENUM_GET(sinc_filter_order_get)
UNSUPPORTED_ENUM_SET(sinc_filter_order_set)
UNSUPPORTED_ENUM_GET(sinc3_rejection_get)
UNSUPPORTED_ENUM_SET(sinc3_rejection_set)
UNSUPPORTED_ENUM_GET(wideband_bandwidth_get)
UNSUPPORTED_ENUM_SET(wideband_bandwidth_set)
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
    if (st->sinc_filter_order[channel] == 1)
        return regs::kFilterSinc6;
    if (st->sinc3_rejection[channel])
        return regs::kFilterSinc3Rejection;
    return regs::kFilterSinc3;
}

UNSUPPORTED_ATTR_READ(sinc3_bandwidth_scale_read)
UNSUPPORTED_ATTR_READ(sinc6_bandwidth_scale_read)
UNSUPPORTED_ATTR_READ(bandwidth_read)
