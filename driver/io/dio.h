// Digital I/O lines: the four lines' modes and levels in the FPGA DIO register, the 4-bit data
// word, the line lists and the DIN1 mask.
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
extern const char* const dio_name_list[4];
extern const char* const dio_name_list_DIO[4];

// Line index 0..3 (line 1.1..1.4). Each returns a negative error number on failure.
int get_dio_mode_index(struct iio_dev* indio_dev, unsigned int line); // mode index 0..4
int set_dio_mode_index(struct iio_dev* indio_dev, unsigned int line, unsigned int mode);
int get_dio_data_index(struct iio_dev* indio_dev, unsigned int line); // present level 0 or 1
int set_dio_data_index(struct iio_dev* indio_dev, unsigned int line, unsigned int level);

DECLARE_ATTR_READ(dio_data_available_read);
DECLARE_ATTR_READ(dio_list_read);
DECLARE_ATTR_READ(dio_list_DIO_read);
DECLARE_ATTR_RW(dio_mask);
DECLARE_ATTR_READ(dio_mask_available_read);
