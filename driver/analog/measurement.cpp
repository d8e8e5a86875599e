// Measured values and sensor parameters; their behaviour is not part of this build yet.
#include "driver/analog/measurement.h"

UNSUPPORTED_ATTR_READ(ain_raw_read)
UNSUPPORTED_ATTR_READ(min_raw_read)
UNSUPPORTED_ATTR_READ(din_raw_read)
UNSUPPORTED_ATTR_READ(voltage_read)
UNSUPPORTED_ATTR_RW(impedance)
UNSUPPORTED_ATTR_RW(impedance_available)
UNSUPPORTED_ATTR_RW(current_max)
UNSUPPORTED_ATTR_RW(current_max_available)
UNSUPPORTED_ATTR_RW(current_mode)
UNSUPPORTED_ATTR_RW(rsense)
UNSUPPORTED_ATTR_RW(accel_sensitivity)
UNSUPPORTED_ATTR_RW(offline_scale)
UNSUPPORTED_ATTR_RW(offline_max)
UNSUPPORTED_ATTR_RW(offline_min)
