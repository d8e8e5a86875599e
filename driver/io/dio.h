// Digital I/O lines: the four lines' modes and levels in the FPGA DIO register, the 4-bit data
// word, the line list and the DIN1 mask.
#pragma once

#include "driver/core/attr.h"

extern const char* const dio_mode[5];
extern const struct iio_enum dio1_mode_enum;
extern const struct iio_enum dio2_mode_enum;
extern const struct iio_enum dio3_mode_enum;
extern const struct iio_enum dio4_mode_enum;
extern const char* const dio_line_data[2];
extern const struct iio_enum dio1_data_enum;
extern const struct iio_enum dio2_data_enum;
extern const struct iio_enum dio3_data_enum;
extern const struct iio_enum dio4_data_enum;
extern const char* const dio_data[16];
extern const struct iio_enum dio_data_enum;

DECLARE_ATTR_READ(dio_data_available_read);
DECLARE_ATTR_READ(dio_list_read);
DECLARE_ATTR_RW(dio_mask);
DECLARE_ATTR_READ(dio_mask_available_read);
