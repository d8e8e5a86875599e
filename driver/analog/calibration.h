// Gain and offset calibration of the analog channels, held in the ADC chips' calibration registers.
#pragma once

#include "driver/core/attr.h"

DECLARE_ATTR_RW(gain_calibration);
DECLARE_ATTR_READ(gain_calibration_available_read);
DECLARE_ATTR_RW(offset_calibration);
DECLARE_ATTR_READ(offset_calibration_available_read);
