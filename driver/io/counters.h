// Counters, frequency meters, rotary encoders, the virtual counter and the virtual timer.
#pragma once

#include "driver/core/attr.h"

// Member n = 1..4 is Counter1..Counter4 (5: the virtual counter for the counter operations).
// Reads return the length printed, writes 0; both a negative error number on failure.
ssize_t counter_read(struct iio_dev* indio_dev, unsigned int n, char* buf);
int counter_write(struct iio_dev* indio_dev, unsigned int n);
ssize_t freq_read(struct iio_dev* indio_dev, unsigned int n, char* buf);
int freq_write(struct iio_dev* indio_dev, unsigned int n);

DECLARE_ATTR_RW(counter1);
DECLARE_ATTR_RW(counter2);
DECLARE_ATTR_RW(counter3);
DECLARE_ATTR_RW(counter4);
DECLARE_ATTR_READ(counter_available_read);
DECLARE_ATTR_RW(counter1_max);
DECLARE_ATTR_RW(counter2_max);
DECLARE_ATTR_RW(counter3_max);
DECLARE_ATTR_RW(counter4_max);
DECLARE_ATTR_READ(counter_max_available_read);
DECLARE_ATTR_RW(freq1);
DECLARE_ATTR_RW(freq2);
DECLARE_ATTR_RW(freq3);
DECLARE_ATTR_RW(freq4);
DECLARE_ATTR_READ(freq_available_read);
DECLARE_ATTR_RW(rotary_encoder1);
DECLARE_ATTR_RW(rotary_encoder2);
DECLARE_ATTR_READ(rotary_encoder1_available_read);
DECLARE_ATTR_READ(rotary_encoder2_available_read);
DECLARE_ATTR_RW(rotary_encoder1_max);
DECLARE_ATTR_RW(rotary_encoder2_max);
DECLARE_ATTR_READ(rotary_encoder1_max_available_read);
DECLARE_ATTR_READ(rotary_encoder2_max_available_read);
DECLARE_ATTR_RW(virtual_counter);
DECLARE_ATTR_READ(virtual_counter_available_read);
DECLARE_ATTR_RW(virtual_counter_max);
DECLARE_ATTR_READ(virtual_counter_max_available_read);
DECLARE_ATTR_RW(virtual_timer_interval);
DECLARE_ATTR_READ(virtual_timer_interval_available_read);
DECLARE_ATTR_RW(virtual_timer_value);
DECLARE_ATTR_READ(virtual_timer_value_available_read);
DECLARE_ATTR_READ(counter_list_read);
DECLARE_ATTR_READ(frequency_list_read);
DECLARE_ATTR_READ(rotary_encoder_list_read);
