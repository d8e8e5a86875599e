// PWM outputs: carrier frequency and duty cycle of the four generators, their list, and the
// start-up programming of the PWM block.
#pragma once

#include "driver/core/attr.h"

// PwmN CarrierFrequency and DutyCycle, instantiated for generators 1 to 4
template <unsigned pwm> DECLARE_ATTR_READ(pwm_carrier_frequency_read);
template <unsigned pwm> DECLARE_ATTR_WRITE(pwm_carrier_frequency_write);
template <unsigned pwm> DECLARE_ATTR_READ(pwm_duty_cycle_read);
template <unsigned pwm> DECLARE_ATTR_WRITE(pwm_duty_cycle_write);
// The ranges are the same for every generator
DECLARE_ATTR_READ(pwm_carrier_frequency_available_read);
DECLARE_ATTR_READ(pwm_duty_cycle_available_read);
DECLARE_ATTR_READ(pwm_list_read);

// Programs every generator to a 1 Hz carrier with duty 0 at the end of probe: 0 or the first
// register error (which does not stop probe).
int pwm_init(struct iio_dev* indio_dev);
