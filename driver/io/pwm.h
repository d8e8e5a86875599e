// PWM outputs: carrier frequency and duty cycle of the four generators, their list, and the
// start-up programming of the PWM block.
#pragma once

#include "driver/core/attr.h"

DECLARE_ATTR_RW(pwm1_carrier_frequency);
DECLARE_ATTR_READ(pwm1_carrier_frequency_available_read);
DECLARE_ATTR_RW(pwm1_duty_cycle);
DECLARE_ATTR_READ(pwm1_duty_cycle_available_read);
DECLARE_ATTR_RW(pwm2_carrier_frequency);
DECLARE_ATTR_READ(pwm2_carrier_frequency_available_read);
DECLARE_ATTR_RW(pwm2_duty_cycle);
DECLARE_ATTR_READ(pwm2_duty_cycle_available_read);
DECLARE_ATTR_RW(pwm3_carrier_frequency);
DECLARE_ATTR_READ(pwm3_carrier_frequency_available_read);
DECLARE_ATTR_RW(pwm3_duty_cycle);
DECLARE_ATTR_READ(pwm3_duty_cycle_available_read);
DECLARE_ATTR_RW(pwm4_carrier_frequency);
DECLARE_ATTR_READ(pwm4_carrier_frequency_available_read);
DECLARE_ATTR_RW(pwm4_duty_cycle);
DECLARE_ATTR_READ(pwm4_duty_cycle_available_read);
DECLARE_ATTR_READ(pwm_list_read);

// Programs every generator to a 1 Hz carrier with duty 0 at the end of probe: 0 or the first
// register error (which does not stop probe).
int pwm_init(struct iio_dev* indio_dev);
