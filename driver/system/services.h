// Service settings: Modbus port, display name, connection mode, encryption and client status.
#pragma once

#include "driver/core/attr.h"

extern const char* const connection_items[3];
extern const struct iio_enum connection_enum;

DECLARE_ATTR_RW(modbus_port);
DECLARE_ATTR_READ(modbus_port_available_read);
DECLARE_ATTR_RW(display_name);
DECLARE_ATTR_READ(display_name_available_read);
DECLARE_ATTR_RW(encryption);
DECLARE_ATTR_READ(encryption_available_read);
DECLARE_ATTR_RW(client_status);
