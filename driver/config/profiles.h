// Factory defaults and INI profiles: the start-up configuration and the profile attributes.
#pragma once

#include "driver/core/attr.h"

DECLARE_ATTR_RW(ini_delete);
DECLARE_ATTR_READ(ini_delete_available_read);
DECLARE_ATTR_RW(ini_load);
DECLARE_ATTR_READ(ini_load_available_read);
DECLARE_ATTR_RW(ini_save);
DECLARE_ATTR_READ(ini_save_available_read);

// Applies the factory configuration during probe; its result does not stop probe.
int factory_init(struct iio_dev* indio_dev);
