// Measured values and sensor parameters: latest readings of every channel, impedance and current
// settings, sense resistance, sensor sensitivity and the offline scale and limits.
#pragma once

#include "driver/core/attr.h"

DECLARE_ATTR_READ(ain_raw_read);
DECLARE_ATTR_READ(min_raw_read);
DECLARE_ATTR_READ(din_raw_read);
DECLARE_ATTR_READ(voltage_read);
DECLARE_ATTR_RW(impedance);
DECLARE_ATTR_RW(impedance_available);
DECLARE_ATTR_RW(current_max);
DECLARE_ATTR_RW(current_max_available);
DECLARE_ATTR_RW(current_mode);
DECLARE_ATTR_RW(rsense);
DECLARE_ATTR_RW(accel_sensitivity);
DECLARE_ATTR_RW(offline_scale);
DECLARE_ATTR_RW(offline_max);
DECLARE_ATTR_RW(offline_min);
