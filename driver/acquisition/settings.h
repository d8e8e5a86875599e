// Acquisition settings: device mode and status, transfer mode with the offline recorder, recording
// format and time, sampling and pretrigger sizes, the stream figures and the stream statistics.
#pragma once

#include "driver/core/attr.h"

// Declares the enumerations and attribute handlers through which the acquisition settings are
// reached. An iio_enum ties a string table to operations that work on the index into it, so the
// order of the strings matters as much as their text. DECLARE_ATTR_RW entries stand for a read and
// a write handler with a common stem, while DECLARE_ATTR_READ entries give the handler's full
// name.
extern const char* const device_mode[2];
extern const struct iio_enum device_mode_enum;
extern const char* const device_status[2];
extern const struct iio_enum device_status_enum;
extern const char* const transfer_mode[2];
extern const struct iio_enum transfer_mode_enum;
extern const char* const save_format[2];
extern const struct iio_enum save_format_enum;
extern const char* const offline_mode[6];
extern const struct iio_enum offline_mode_enum;
extern const char* const offline_status[2];
extern const struct iio_enum offline_status_enum;

DECLARE_ATTR_RW(sampling_size);
DECLARE_ATTR_READ(sampling_size_available_read);
DECLARE_ATTR_RW(pretrigger_sample_size);
DECLARE_ATTR_READ(pretrigger_sample_size_available_read);
DECLARE_ATTR_RW(save_time);
DECLARE_ATTR_READ(save_time_available_read);
DECLARE_ATTR_READ(sampling_status_read);
DECLARE_ATTR_READ(sampling_status_available_read);
DECLARE_ATTR_READ(raw_address_read);
DECLARE_ATTR_READ(axis_address_read);
DECLARE_ATTR_READ(resolution_read);
DECLARE_ATTR_READ(vref_read);
DECLARE_ATTR_READ(buffer_size_read);
DECLARE_ATTR_READ(iio_buffer_size_read);
DECLARE_ATTR_READ(ring_buffer_size_read);
DECLARE_ATTR_READ(freq2count_read);
DECLARE_ATTR_READ(tcp_no_delay_read);
DECLARE_ATTR_RW(sample_size);
DECLARE_ATTR_READ(readable_read);
DECLARE_ATTR_READ(writable_read);
// A write is one report; the average and maximum below are derived from these writes and have no
// write handler of their own.
DECLARE_ATTR_RW(lateness);
DECLARE_ATTR_READ(lateness_avg_read);
DECLARE_ATTR_READ(lateness_max_read);
DECLARE_ATTR_RW(lost_packets);
