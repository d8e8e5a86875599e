// The SPI core: devices and drivers of the unit's bus, matching by name, probe and remove, and
// spi_sync through the peripheral at the device's chip select.
#include "kernel/spi.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "kernel/clock.h"
#include "kernel/errno.h"
#include "kernel/log.h"
#include "kernel/spi_internal.h"
#include "kernel/state.h"

namespace kernel {

namespace {

bool id_matches(const spi_driver* sdrv, const spi_device* spi) {
    if (sdrv->id_table) {
        for (const spi_device_id* id = sdrv->id_table; id->name[0] != '\0'; ++id)
            if (std::strncmp(id->name, spi->modalias.c_str(), SPI_NAME_SIZE) == 0)
                return true;
        return false;
    }
    return sdrv->driver.name && spi->modalias == sdrv->driver.name;
}

// Binds spi to sdrv and probes; a failed probe releases what it acquired and leaves it unbound.
void probe_device(spi_driver* sdrv, spi_device* spi) {
    Scope scope(*spi->dev.kernel);
    spi->dev.driver = &sdrv->driver;
    const int ret = sdrv->probe ? sdrv->probe(spi) : 0;
    if (ret >= 0)
        return;
    devres_release_all(&spi->dev);
    spi->dev.driver_data = nullptr;
    spi->dev.driver = nullptr;
    if (ret == -ENODEV || ret == -ENXIO)
        printk(KERN_DEBUG "%s: probe of %s rejects match %d\n", sdrv->driver.name, dev_name(&spi->dev), ret);
    else
        printk(KERN_WARNING "%s: probe of %s failed with error %d\n", sdrv->driver.name, dev_name(&spi->dev),
               ret);
}

// Runs the driver's remove, then releases the device's managed resources and unbinds it.
void release_device(spi_driver* sdrv, spi_device* spi) {
    Scope scope(*spi->dev.kernel);
    if (sdrv->remove)
        sdrv->remove(spi);
    devres_release_all(&spi->dev);
    spi->dev.driver_data = nullptr;
    spi->dev.driver = nullptr;
}

spi_driver* find_driver(Kernel::State& st, const device_driver* drv) {
    for (spi_driver* d : st.spi_drivers)
        if (&d->driver == drv)
            return d;
    return nullptr;
}

} // namespace

std::vector<struct device*> bus_devices(Kernel& k, struct bus_type* bus) {
    Kernel::State& st = k.state();
    std::vector<struct device*> out;
    std::lock_guard<std::mutex> lock(st.spi_mutex);
    if (bus != &st.spi_bus)
        return out;
    for (spi_device* spi : st.spi_devices)
        out.push_back(&spi->dev);
    return out;
}

int spi_driver_unregister(Kernel& k, struct device_driver* drv) {
    Kernel::State& st = k.state();
    spi_driver* sdrv;
    std::vector<spi_device*> bound;
    {
        std::lock_guard<std::mutex> lock(st.spi_mutex);
        sdrv = find_driver(st, drv);
        if (!sdrv)
            return -ENODEV;
        st.spi_drivers.erase(std::find(st.spi_drivers.begin(), st.spi_drivers.end(), sdrv));
        for (spi_device* spi : st.spi_devices)
            if (spi->dev.driver == drv)
                bound.push_back(spi);
    }
    // Newest device first, as the driver core detaches in reverse order of binding.
    for (auto it = bound.rbegin(); it != bound.rend(); ++it)
        release_device(sdrv, *it);
    return 0;
}

} // namespace kernel

void spi_message_init(struct spi_message* m) {
    m->first = nullptr;
    m->last = nullptr;
    m->status = 0;
    m->actual_length = 0;
}

void spi_message_add_tail(struct spi_transfer* t, struct spi_message* m) {
    t->next = nullptr;
    if (m->last)
        m->last->next = t;
    else
        m->first = t;
    m->last = t;
}

int spi_sync(struct spi_device* spi, struct spi_message* message) {
    if (!spi || !message)
        return -EINVAL;
    message->actual_length = 0;
    kernel::SpiPeripheral* peripheral = spi->peripheral;
    if (!peripheral) {
        message->status = -EIO;
        return -EIO;
    }
    // A message of several transfers holds the bus, so that chip select stays asserted across
    // them and no other message comes between. A single transfer is atomic at its peripheral on
    // its own, so the common one-frame message goes straight through.
    std::unique_lock<kernel::BusLock> bus;
    if (message->first != message->last)
        bus = std::unique_lock<kernel::BusLock>(kernel::device_kernel(&spi->dev).state().spi_bus_lock);
    for (spi_transfer* t = message->first; t; t = t->next) {
        const kernel::SpiTransferView view{
            static_cast<const u8*>(t->tx_buf),
            static_cast<u8*>(t->rx_buf),
            t->len,
            t->speed_hz ? t->speed_hz : spi->max_speed_hz,
            t->bits_per_word ? t->bits_per_word : spi->bits_per_word,
        };
        const int ret = peripheral->transfer(view);
        if (ret < 0) {
            message->status = ret;
            return ret;
        }
        message->actual_length += t->len;
        if (t->delay_usecs)
            kernel::device_kernel(&spi->dev).clock().sleep_ns(static_cast<std::uint64_t>(t->delay_usecs) *
                                                              1000ull);
    }
    message->status = 0;
    return 0;
}

int __spi_register_driver(struct module* owner, struct spi_driver* sdrv) {
    if (!sdrv)
        return -EINVAL;
    kernel::Kernel::State& st = kernel::current().state();
    std::vector<spi_device*> candidates;
    {
        std::lock_guard<std::mutex> lock(st.spi_mutex);
        if (std::find(st.spi_drivers.begin(), st.spi_drivers.end(), sdrv) != st.spi_drivers.end())
            return -EBUSY;
        sdrv->driver.owner = owner;
        sdrv->driver.bus = &st.spi_bus;
        st.spi_drivers.push_back(sdrv);
        for (spi_device* spi : st.spi_devices)
            if (!spi->dev.driver && kernel::id_matches(sdrv, spi))
                candidates.push_back(spi);
    }
    // Probes run without the bus registry's lock: probe looks devices up on the same bus.
    for (spi_device* spi : candidates)
        kernel::probe_device(sdrv, spi);
    return 0;
}

void spi_unregister_driver(struct spi_driver* sdrv) {
    if (sdrv)
        driver_unregister(&sdrv->driver);
}

struct bus_type* kernel_spi_bus() {
    return &kernel::current().state().spi_bus;
}

int spi_add_device(struct spi_device* spi) {
    if (!spi)
        return -EINVAL;
    kernel::Kernel& k = kernel::current();
    kernel::Kernel::State& st = k.state();
    spi_driver* match = nullptr;
    {
        std::lock_guard<std::mutex> lock(st.spi_mutex);
        if (spi->dev.init_name.empty())
            spi->dev.init_name = "spi0." + std::to_string(spi->chip_select);
        for (const spi_device* other : st.spi_devices)
            if (other == spi || other->dev.init_name == spi->dev.init_name)
                return -EBUSY;
        spi->dev.bus = &st.spi_bus;
        spi->dev.kernel = &k;
        spi->dev.driver = nullptr;
        st.spi_devices.push_back(spi);
        for (spi_driver* sdrv : st.spi_drivers) {
            if (kernel::id_matches(sdrv, spi)) {
                match = sdrv;
                break;
            }
        }
    }
    // A driver already registered for this name binds at once, as on a hot-plugged bus.
    if (match)
        kernel::probe_device(match, spi);
    return 0;
}

void spi_unregister_device(struct spi_device* spi) {
    if (!spi || !spi->dev.kernel)
        return;
    kernel::Kernel::State& st = spi->dev.kernel->state();
    spi_driver* bound = nullptr;
    {
        std::lock_guard<std::mutex> lock(st.spi_mutex);
        auto it = std::find(st.spi_devices.begin(), st.spi_devices.end(), spi);
        if (it == st.spi_devices.end())
            return;
        st.spi_devices.erase(it);
        if (spi->dev.driver)
            bound = kernel::find_driver(st, spi->dev.driver);
    }
    if (bound)
        kernel::release_device(bound, spi);
}
