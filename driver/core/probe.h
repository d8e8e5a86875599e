// Probe and removal of the "tm2658_adc" SPI device, and the probe steps that claim the hardware.
#pragma once

#include "iio/iio.h"
#include "kernel/spi.h"

int adc_probe(struct spi_device* spi);
int adc_remove(struct spi_device* spi);

// Claim the optional GPIO lines; map the FPGA window named by the "axis" phandle; find the second
// ADC's SPI device named by "slave-name". 0 or a negative value.
int gpio_register(struct iio_dev* indio_dev);
int axis_register(struct iio_dev* indio_dev);
int slave_register(struct iio_dev* indio_dev);
// Match function of the SPI bus search: true when dev's device-tree node is `node`.
int __spi_of_device_match(struct device* dev, const void* node);

// Sets up the IIO device (channel set, information block, buffer hooks), allocates and attaches
// the DMA stream buffer and registers the device. 0 or the first error.
int adc_iio_device_register(struct iio_dev* indio_dev);
