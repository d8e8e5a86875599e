// PWM outputs; their attribute behaviour and the start-up programming are not part of this build
// yet (probe's call finds the block as step 11 of probe left it).
#include "driver/io/pwm.h"

int pwm_init(struct iio_dev*) {
    return 0;
}

UNSUPPORTED_ATTR_RW(pwm1_carrier_frequency)
UNSUPPORTED_ATTR_READ(pwm1_carrier_frequency_available_read)
UNSUPPORTED_ATTR_RW(pwm1_duty_cycle)
UNSUPPORTED_ATTR_READ(pwm1_duty_cycle_available_read)
UNSUPPORTED_ATTR_RW(pwm2_carrier_frequency)
UNSUPPORTED_ATTR_READ(pwm2_carrier_frequency_available_read)
UNSUPPORTED_ATTR_RW(pwm2_duty_cycle)
UNSUPPORTED_ATTR_READ(pwm2_duty_cycle_available_read)
UNSUPPORTED_ATTR_RW(pwm3_carrier_frequency)
UNSUPPORTED_ATTR_READ(pwm3_carrier_frequency_available_read)
UNSUPPORTED_ATTR_RW(pwm3_duty_cycle)
UNSUPPORTED_ATTR_READ(pwm3_duty_cycle_available_read)
UNSUPPORTED_ATTR_RW(pwm4_carrier_frequency)
UNSUPPORTED_ATTR_READ(pwm4_carrier_frequency_available_read)
UNSUPPORTED_ATTR_RW(pwm4_duty_cycle)
UNSUPPORTED_ATTR_READ(pwm4_duty_cycle_available_read)
UNSUPPORTED_ATTR_READ(pwm_list_read)
