// Factory defaults and INI profiles: the start-up configuration and the profile attributes.
//
// Profiles are files of the configuration directory whose names are made only of letters, digits,
// ".", "_" and "-" and end in ".ini"; IniSave, IniLoad and IniDelete accept exactly those names,
// and the listings show exactly those files. The factory file can be loaded but never saved over
// or deleted through these attributes (no name containing "factory.ini" is accepted there).
#pragma once

#include "driver/core/attr.h"

inline constexpr const char* kIniDirectory = "/etc/daq/adc";
inline constexpr const char* kFactoryIniPath = "/etc/daq/adc/factory.ini";
// A full configuration profile whose presence means Offline at every configuration load.
inline constexpr const char* kOfflineIniPath = "/etc/daq/adc/offline.ini";
inline constexpr const char* kOfflineIniName = "offline.ini";

DECLARE_ATTR_RW(ini_delete);
DECLARE_ATTR_READ(ini_delete_available_read);
DECLARE_ATTR_RW(ini_load);
DECLARE_ATTR_READ(ini_load_available_read);
DECLARE_ATTR_RW(ini_save);
DECLARE_ATTR_READ(ini_save_available_read);

// Applies the factory configuration during probe: "/etc/daq/adc/factory.ini", or the built-in
// defaults when that file is missing, unreadable or yields no entry. -EINVAL only when the built-in
// text cannot be parsed; its result does not stop probe. Nothing is written to disk.
int factory_init(struct iio_dev* indio_dev);

// The built-in default configuration text.
extern const char* const factory_default_ini;
