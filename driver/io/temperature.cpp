// Temperature inputs; their behaviour is not part of this build yet.
#include "driver/io/temperature.h"

UNSUPPORTED_ATTR_READ(temp1_read)
UNSUPPORTED_ATTR_READ(temp2_read)
UNSUPPORTED_ATTR_READ(temp3_read)
UNSUPPORTED_ATTR_READ(temp4_read)
UNSUPPORTED_ATTR_READ(temp_list_read)
