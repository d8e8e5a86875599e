// Module identity of the driver and its entry points: registration of the SPI driver that binds to
// the "tm2658_adc" device, and its removal.
#pragma once

#include "kernel/device.h"

inline constexpr const char* kModuleName = "tm2658_adc_drv";
inline constexpr const char* kModuleDescription = "tm2658 adc drv";
inline constexpr const char* kModuleAlias = "spi:tm2658_adc";
inline constexpr const char* kSpiDriverName = "tm2658_adc";

// Registers the SPI driver on the current unit's bus (probing its device); the result of the
// registration.
int tm2658_adc_driver_init(void);
// Unregisters the SPI driver from the current unit's bus (removing its device).
void tm2658_adc_driver_exit(void);
