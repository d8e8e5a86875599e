// Factory defaults and profiles; the start-up configuration load and the profile attributes are
// not part of this build yet, so probe keeps its built-in start values.
#include "driver/config/profiles.h"

int factory_init(struct iio_dev*) {
    return 0;
}

UNSUPPORTED_ATTR_RW(ini_delete)
UNSUPPORTED_ATTR_READ(ini_delete_available_read)
UNSUPPORTED_ATTR_RW(ini_load)
UNSUPPORTED_ATTR_READ(ini_load_available_read)
UNSUPPORTED_ATTR_RW(ini_save)
UNSUPPORTED_ATTR_READ(ini_save_available_read)
