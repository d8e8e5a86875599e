// Acquisition setting enumerations with their items; the get / set operations and the other
// handlers are not part of this build yet.
#include "driver/acquisition/settings.h"

namespace {
UNSUPPORTED_ENUM_GET(device_mode_get)
UNSUPPORTED_ENUM_SET(device_mode_set)
UNSUPPORTED_ENUM_GET(device_status_get)
UNSUPPORTED_ENUM_GET(transfer_mode_get)
UNSUPPORTED_ENUM_SET(transfer_mode_set)
UNSUPPORTED_ENUM_GET(save_format_get)
UNSUPPORTED_ENUM_SET(save_format_set)
UNSUPPORTED_ENUM_GET(offline_mode_get)
UNSUPPORTED_ENUM_SET(offline_mode_set)
UNSUPPORTED_ENUM_GET(offline_status_get)
UNSUPPORTED_ENUM_SET(offline_status_set)
} // namespace

const char* const device_mode[2] = {"Slave", "Master"};
const struct iio_enum device_mode_enum = {device_mode, 2, device_mode_set, device_mode_get};
// The device status is reported only: no set operation.
const char* const device_status[2] = {"Unavailable", "Available"};
const struct iio_enum device_status_enum = {device_status, 2, nullptr, device_status_get};
const char* const transfer_mode[2] = {"Online", "Offline"};
const struct iio_enum transfer_mode_enum = {transfer_mode, 2, transfer_mode_set, transfer_mode_get};
const char* const save_format[2] = {"bin", "csv"};
const struct iio_enum save_format_enum = {save_format, 2, save_format_set, save_format_get};
const char* const offline_mode[6] = {"Null",       "ContAcq",  "TriggerContAcq",
                                     "TriggerAcq", "TimerAcq", "LevelAcq"};
const struct iio_enum offline_mode_enum = {offline_mode, 6, offline_mode_set, offline_mode_get};
const char* const offline_status[2] = {"Disable", "Enable"};
const struct iio_enum offline_status_enum = {offline_status, 2, offline_status_set, offline_status_get};

UNSUPPORTED_ATTR_RW(sampling_size)
UNSUPPORTED_ATTR_READ(sampling_size_available_read)
UNSUPPORTED_ATTR_RW(pretrigger_sample_size)
UNSUPPORTED_ATTR_READ(pretrigger_sample_size_available_read)
UNSUPPORTED_ATTR_RW(save_time)
UNSUPPORTED_ATTR_READ(save_time_available_read)
UNSUPPORTED_ATTR_READ(sampling_status_read)
UNSUPPORTED_ATTR_READ(sampling_status_available_read)
UNSUPPORTED_ATTR_READ(raw_address_read)
UNSUPPORTED_ATTR_READ(axis_address_read)
UNSUPPORTED_ATTR_READ(resolution_read)
UNSUPPORTED_ATTR_READ(vref_read)
UNSUPPORTED_ATTR_READ(buffer_size_read)
UNSUPPORTED_ATTR_READ(iio_buffer_size_read)
UNSUPPORTED_ATTR_READ(ring_buffer_size_read)
UNSUPPORTED_ATTR_READ(freq2count_read)
UNSUPPORTED_ATTR_READ(tcp_no_delay_read)
UNSUPPORTED_ATTR_RW(sample_size)
UNSUPPORTED_ATTR_READ(readable_read)
UNSUPPORTED_ATTR_READ(writable_read)
UNSUPPORTED_ATTR_RW(lateness)
UNSUPPORTED_ATTR_READ(lateness_avg_read)
UNSUPPORTED_ATTR_READ(lateness_max_read)
UNSUPPORTED_ATTR_RW(lost_packets)
