// Temperature inputs: the one-wire sensors' readings and their list.
#pragma once

#include "driver/core/attr.h"

DECLARE_ATTR_READ(temp1_read);
DECLARE_ATTR_READ(temp2_read);
DECLARE_ATTR_READ(temp3_read);
DECLARE_ATTR_READ(temp4_read);
DECLARE_ATTR_READ(temp_list_read);
