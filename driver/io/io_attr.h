// Pieces shared by the digital and auxiliary I/O attributes: FPGA register access under the
// device's lock and the comma-joined name lists.
#pragma once

#include "kernel/types.h"

struct iio_dev;

// Reads one FPGA register under the device's lock: 0 or the register window's error.
int io_reg_read(struct iio_dev* indio_dev, u32 reg, u32* value);
// Reads `count` FPGA registers in order under one hold of the lock: 0 or the first error.
int io_regs_read(struct iio_dev* indio_dev, const u32* regs, u32* values, size_t count);
// Writes one FPGA register under the device's lock: 0 or the register window's error.
int io_reg_write(struct iio_dev* indio_dev, u32 reg, u32 value);

// Prints the names joined by "," and ended by "\n" into the page; returns the length printed.
ssize_t io_name_list_read(char* buf, const char* const* names, size_t count);
