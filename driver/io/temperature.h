// Temperature inputs: the one-wire sensors' readings, found in the hardware-monitoring class
// directory afresh at every read, and their list.
#pragma once

#include "driver/core/attr.h"

extern const char* const Temp_name_list[4];

// Readings of every hwmon device of one-wire bus master n = 1..4 as one comma-joined line; returns
// the length printed (never an error).
ssize_t temp_read(unsigned int n, char* buf);

DECLARE_ATTR_READ(temp1_read);
DECLARE_ATTR_READ(temp2_read);
DECLARE_ATTR_READ(temp3_read);
DECLARE_ATTR_READ(temp4_read);
DECLARE_ATTR_READ(temp_list_read);
