// System information attributes; their behaviour is not part of this build yet.
#include "driver/system/sysinfo.h"

UNSUPPORTED_ATTR_RW(model)
UNSUPPORTED_ATTR_READ(version_read)
UNSUPPORTED_ATTR_READ(mem_info_read)
UNSUPPORTED_ATTR_RW(system_time)
UNSUPPORTED_ATTR_READ(system_time_available_read)
UNSUPPORTED_ATTR_RW(hostname)
UNSUPPORTED_ATTR_READ(hostname_available_read)
UNSUPPORTED_ATTR_READ(machine_id_read)
UNSUPPORTED_ATTR_READ(eth0_status_read)
UNSUPPORTED_ATTR_RW(network)
UNSUPPORTED_ATTR_READ(network_available_read)
UNSUPPORTED_ATTR_RW(internal_temp)
UNSUPPORTED_ATTR_READ(usb_status_read)
