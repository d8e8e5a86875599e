// Removable media enumerations with their items; their get / set operations and the directory
// list are not part of this build yet.
#include "driver/system/media.h"

namespace {
UNSUPPORTED_ENUM_GET(usb_otg_status_get)
UNSUPPORTED_ENUM_SET(usb_otg_status_set)
UNSUPPORTED_ENUM_GET(tf_card_status_get)
UNSUPPORTED_ENUM_SET(tf_card_status_set)
} // namespace

const char* const usb_otg_status[2] = {"Host", "Device"};
const struct iio_enum usb_otg_status_enum = {usb_otg_status, 2, usb_otg_status_set, usb_otg_status_get};
const char* const tf_card_status[3] = {"Removed", "Inserted", "Ready"};
const struct iio_enum tf_card_status_enum = {tf_card_status, 3, tf_card_status_set, tf_card_status_get};

UNSUPPORTED_ATTR_READ(offline_save_directory_available_read)
