// Attribute access by name over the configuration lists, and the load and store of a whole
// configuration between the device and an INI dictionary.
//
// Keys are "Device:NAME" for device-wide attributes (taken from the first channel's list) and
// "CHANNEL:NAME" for per-channel ones (AIN1..AIN8, MIN1, MIN2, DIN1), with the catalogue's case.
// What is persisted is the configuration lists themselves, in list order: every name that does not
// end in "Available", and the per-channel InputTypeAvailable. A handler that starts working needs
// no change here.
#pragma once

#include <dictionary.h>

#include "iio/iio.h"
#include "kernel/types.h"

// Result of a by-name access that found no entry to invoke.
inline constexpr ssize_t kAttrNotFound = -2147483648L;

// Invokes every device-wide entry of that name (the last result is returned), or kAttrNotFound.
// Reads fill buf (PAGE_SIZE bytes) with the text, NUL-terminated, less one final newline; a failed
// read leaves it empty. Each invocation is logged at information level ("read KEY=TEXT,ret=N" for
// a device read, "KEY=TEXT,ret=N" otherwise).
ssize_t iio_device_attr_read(struct iio_dev* indio_dev, const char* name, char* buf);
ssize_t iio_device_attr_write(struct iio_dev* indio_dev, const char* name, const char* value);
// The same for the per-channel entries of the channel so named; -EINVAL (nothing logged) when no
// channel has that name.
ssize_t iio_channel_attr_read(struct iio_dev* indio_dev, const char* channel, const char* name, char* buf);
ssize_t iio_channel_attr_write(struct iio_dev* indio_dev, const char* channel, const char* name,
                               const char* value);

// Applies a dictionary through the attribute writers: device-wide settings first, then each
// channel's, in list order; keys the dictionary lacks are skipped. TransferMode is never taken
// from the dictionary but from the presence of the offline marker file. A failed device-wide write
// is logged "Failed to write attribute %s: %d" and the load goes on. Returns 0.
int load_ini(struct iio_dev* indio_dev, dictionary* dict);
// Fills a dictionary with every persisted attribute as its reader prints it (less the final
// newline), in list order; an attribute whose read fails is left out. Returns 0.
int store_ini(struct iio_dev* indio_dev, dictionary* dict);
