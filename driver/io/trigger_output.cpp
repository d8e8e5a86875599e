// Trigger output enumeration with its items; its get / set operations and the pulse width
// handlers are not part of this build yet.
#include "driver/io/trigger_output.h"

namespace {
UNSUPPORTED_ENUM_GET(trigger_output_level_get)
UNSUPPORTED_ENUM_SET(trigger_output_level_set)
} // namespace

const char* const trigger_output_level[2] = {"LowLevel", "HighLevel"};
const struct iio_enum trigger_output_level_enum = {trigger_output_level, 2, trigger_output_level_set,
                                                   trigger_output_level_get};

UNSUPPORTED_ATTR_RW(trigger_output_width)
UNSUPPORTED_ATTR_READ(trigger_output_width_available_read)
