// Digital line enumerations with their items; the get / set operations and the other handlers are
// not part of this build yet.
#include "driver/io/dio.h"

namespace {
UNSUPPORTED_ENUM_GET(get_dio1_mode)
UNSUPPORTED_ENUM_SET(set_dio1_mode)
UNSUPPORTED_ENUM_GET(get_dio2_mode)
UNSUPPORTED_ENUM_SET(set_dio2_mode)
UNSUPPORTED_ENUM_GET(get_dio3_mode)
UNSUPPORTED_ENUM_SET(set_dio3_mode)
UNSUPPORTED_ENUM_GET(get_dio4_mode)
UNSUPPORTED_ENUM_SET(set_dio4_mode)
UNSUPPORTED_ENUM_GET(get_dio1_data)
UNSUPPORTED_ENUM_SET(set_dio1_data)
UNSUPPORTED_ENUM_GET(get_dio2_data)
UNSUPPORTED_ENUM_SET(set_dio2_data)
UNSUPPORTED_ENUM_GET(get_dio3_data)
UNSUPPORTED_ENUM_SET(set_dio3_data)
UNSUPPORTED_ENUM_GET(get_dio4_data)
UNSUPPORTED_ENUM_SET(set_dio4_data)
UNSUPPORTED_ENUM_GET(get_dio_data)
UNSUPPORTED_ENUM_SET(set_dio_data)
} // namespace

const char* const dio_mode[5] = {"DigitalInput", "DigitalOutput", "Ds18b20", "Pwm", "TriggerOutput"};
const struct iio_enum dio1_mode_enum = {dio_mode, 5, set_dio1_mode, get_dio1_mode};
const struct iio_enum dio2_mode_enum = {dio_mode, 5, set_dio2_mode, get_dio2_mode};
const struct iio_enum dio3_mode_enum = {dio_mode, 5, set_dio3_mode, get_dio3_mode};
const struct iio_enum dio4_mode_enum = {dio_mode, 5, set_dio4_mode, get_dio4_mode};
const char* const dio_line_data[2] = {"0", "1"};
const struct iio_enum dio1_data_enum = {dio_line_data, 2, set_dio1_data, get_dio1_data};
const struct iio_enum dio2_data_enum = {dio_line_data, 2, set_dio2_data, get_dio2_data};
const struct iio_enum dio3_data_enum = {dio_line_data, 2, set_dio3_data, get_dio3_data};
const struct iio_enum dio4_data_enum = {dio_line_data, 2, set_dio4_data, get_dio4_data};
const char* const dio_data[16] = {"0", "1", "2",  "3",  "4",  "5",  "6",  "7",
                                  "8", "9", "10", "11", "12", "13", "14", "15"};
const struct iio_enum dio_data_enum = {dio_data, 16, set_dio_data, get_dio_data};

UNSUPPORTED_ATTR_READ(dio_data_available_read)
UNSUPPORTED_ATTR_READ(dio_list_read)
UNSUPPORTED_ATTR_RW(dio_mask)
UNSUPPORTED_ATTR_READ(dio_mask_available_read)
