// Trigger output: level and pulse width of the trigger output line.
#pragma once

#include "driver/core/attr.h"

extern const char* const trigger_output_level[2];
extern const struct iio_enum trigger_output_level_enum;

DECLARE_ATTR_RW(trigger_output_width);
DECLARE_ATTR_READ(trigger_output_width_available_read);
