// SPI core: driver registration by name, probe / remove, and spi_sync of full-duplex transfers.
// The bus lives in the current unit's kernel instance; its devices are backed by SpiPeripheral
// models (or real hardware) plugged in by the board.
#pragma once

#include <cstddef>
#include <string>

#include "kernel/device.h"
#include "kernel/types.h"

namespace kernel {

// One full-duplex transfer as seen from the bus: tx may be null (zeros are clocked out), rx may be
// null (received bytes are dropped).
struct SpiTransferView {
    const u8* tx;
    u8* rx;
    std::size_t len;
    u32 speed_hz;
    u8 bits_per_word;
};

// What sits at a chip select. Returns 0 or a negative errno (the transfer failed). transfer may be
// called from several threads at once and must be atomic on its own; the bus serialises only the
// transfers of multi-transfer messages.
class SpiPeripheral {
public:
    virtual ~SpiPeripheral() = default;
    virtual int transfer(const SpiTransferView& xfer) = 0;
};

} // namespace kernel

#define SPI_NAME_SIZE 32
#define SPI_MODE_0 0
#define SPI_MODE_1 1
#define SPI_MODE_2 2
#define SPI_MODE_3 3

struct spi_device {
    struct device dev;
    u32 max_speed_hz = 1000000;
    u8 chip_select = 0;
    u8 bits_per_word = 8;
    u16 mode = SPI_MODE_0;
    std::string modalias;                        // matched against driver id tables
    kernel::SpiPeripheral* peripheral = nullptr; // backend; null = nothing answers (-EIO)
};

struct spi_device_id {
    char name[SPI_NAME_SIZE];
    kernel_ulong_t driver_data;
};

struct spi_driver {
    const struct spi_device_id* id_table;
    int (*probe)(struct spi_device* spi);
    int (*remove)(struct spi_device* spi);
    struct device_driver driver;
};

struct spi_transfer {
    const void* tx_buf = nullptr;
    void* rx_buf = nullptr;
    unsigned int len = 0;
    u32 speed_hz = 0;
    u8 bits_per_word = 0;
    u16 delay_usecs = 0;
    unsigned cs_change : 1 = 0;
    struct spi_transfer* next = nullptr; // link in its message (the message owns no memory)
};

struct spi_message {
    // Intrusive list of the message's transfers in order, as the kernel links them: adding a transfer
    // allocates nothing, so a register frame costs no heap traffic.
    struct spi_transfer* first = nullptr;
    struct spi_transfer* last = nullptr;
    int status = 0;
    unsigned actual_length = 0;
};

inline struct spi_device* to_spi_device(struct device* dev) {
    return reinterpret_cast<struct spi_device*>(reinterpret_cast<char*>(dev) - offsetof(spi_device, dev));
}
inline void* spi_get_drvdata(struct spi_device* spi) {
    return spi->dev.driver_data;
}
inline void spi_set_drvdata(struct spi_device* spi, void* data) {
    spi->dev.driver_data = data;
}

void spi_message_init(struct spi_message* m);
void spi_message_add_tail(struct spi_transfer* t, struct spi_message* m);
// Runs every transfer of the message in order with chip select held; returns 0 or the first
// negative error (-EIO when no peripheral answers). Messages on one unit's bus run one at a time.
int spi_sync(struct spi_device* spi, struct spi_message* message);

// Registers the driver on the current unit's SPI bus and probes every unbound device whose
// modalias matches an id table entry. Returns 0 (a failed probe leaves that device unbound, its
// managed resources released) or a negative errno.
int __spi_register_driver(struct module* owner, struct spi_driver* sdrv);
#define spi_register_driver(driver) __spi_register_driver(THIS_MODULE, driver)
void spi_unregister_driver(struct spi_driver* sdrv);

// The SPI bus of the current unit.
struct bus_type* kernel_spi_bus();
#define spi_bus_type (*kernel_spi_bus())

// Board side: adds a device to the current unit's SPI bus and binds it when a registered driver
// matches. An unnamed device is named "spi0.<chip select>"; a device or name already on the bus
// gives -EBUSY. The device must outlive
// the kernel instance's use of it.
int spi_add_device(struct spi_device* spi);
void spi_unregister_device(struct spi_device* spi);
