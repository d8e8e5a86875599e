// System information attributes: model, version, memory, clock, host name, machine identifier,
// link and network settings, SoC temperature and USB state.
#pragma once

#include "driver/core/attr.h"

DECLARE_ATTR_RW(model);
DECLARE_ATTR_READ(version_read);
DECLARE_ATTR_READ(mem_info_read);
DECLARE_ATTR_RW(system_time);
DECLARE_ATTR_READ(system_time_available_read);
DECLARE_ATTR_RW(hostname);
DECLARE_ATTR_READ(hostname_available_read);
DECLARE_ATTR_READ(machine_id_read);
DECLARE_ATTR_READ(eth0_status_read);
DECLARE_ATTR_RW(network);
DECLARE_ATTR_READ(network_available_read);
DECLARE_ATTR_RW(internal_temp);
DECLARE_ATTR_READ(usb_status_read);
