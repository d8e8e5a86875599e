// Removable media: the USB port role, the memory-card state and the offline save directories.
#pragma once

#include "driver/core/attr.h"

extern const char* const usb_otg_status[2];
extern const struct iio_enum usb_otg_status_enum;
extern const char* const tf_card_status[3];
extern const struct iio_enum tf_card_status_enum;

DECLARE_ATTR_READ(offline_save_directory_available_read);
