// Status LEDs and IP recovery: the LED status attribute and the two polling threads.
#pragma once

#include "driver/core/attr.h"

extern const char* const led_status_items[7];
extern const struct iio_enum led_status_enum;

// Start the IP-recovery and LED threads at the end of probe; 0 or a negative errno.
int ip_recover_kthread_init(struct adc_state* st);
int led_kthread_init(struct adc_state* st);
