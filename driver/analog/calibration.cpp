// Gain and offset calibration; their behaviour is not part of this build yet.
#include "driver/analog/calibration.h"

UNSUPPORTED_ATTR_RW(gain_calibration)
UNSUPPORTED_ATTR_READ(gain_calibration_available_read)
UNSUPPORTED_ATTR_RW(offset_calibration)
UNSUPPORTED_ATTR_READ(offset_calibration_available_read)
