// Status LEDs and IP recovery: the LED status attribute and the two polling threads.
#pragma once

#include "driver/core/attr.h"

extern const char* const led_status_items[7];
extern const struct iio_enum led_status_enum;

// Applies one LED status under a transfer mode (0 online, 1 offline) by writing the LED class
// files; a status of the other mode changes nothing. 0, or -EINVAL for a status above 6.
int setLED(u32 transfer, u32 status);

// Start the IP-recovery and LED threads at the end of probe; 0 or a negative errno (logged, and
// kept in the thread handle).
int ip_recover_kthread_init(struct adc_state* st);
int led_kthread_init(struct adc_state* st);
