// Service setting enumeration with its items; its get / set operations and the other handlers
// are not part of this build yet.
#include "driver/system/services.h"

namespace {
UNSUPPORTED_ENUM_GET(connection_get)
UNSUPPORTED_ENUM_SET(connection_set)
} // namespace

const char* const connection_items[3] = {"All", "Usb", "Ethernet"};
const struct iio_enum connection_enum = {connection_items, 3, connection_set, connection_get};

UNSUPPORTED_ATTR_RW(modbus_port)
UNSUPPORTED_ATTR_READ(modbus_port_available_read)
UNSUPPORTED_ATTR_RW(display_name)
UNSUPPORTED_ATTR_READ(display_name_available_read)
UNSUPPORTED_ATTR_RW(encryption)
UNSUPPORTED_ATTR_READ(encryption_available_read)
UNSUPPORTED_ATTR_RW(client_status)
