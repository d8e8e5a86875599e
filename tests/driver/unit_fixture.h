// A simulated unit booted with the driver: a fast clock, a temporary unit root, the driver's module
// init run under the unit's kernel, and access to the IIO device, the driver state, the kernel log
// and the hardware models.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "driver/core/adc_state.h"
#include "driver/core/module.h"
#include "iio/attr.h"
#include "iio/iio.h"
#include "kernel/clock.h"
#include "kernel/kernel.h"
#include "kernel/log.h"
#include "kernel/spi.h"
#include "sim/unit.h"

namespace drvtest {

struct BootOptions {
    int channels = 8;
    sim::BoardFaults faults;
    u32 timebase_hz = 100000000;
    u32 fpga_version = 0;                         // 0 = the board's default
    double clock_factor = 100000.0;               // unit time runs this much faster than host time
    std::function<void(sim::Unit&)> before_probe; // adjusts the hardware before the driver loads
    bool load_driver = true;
};

inline BootOptions model(int channels) {
    BootOptions options;
    options.channels = channels;
    return options;
}

inline std::filesystem::path make_temp_dir(const char* what) {
    std::string templ =
        (std::filesystem::temp_directory_path() / (std::string("tm2658-") + what + "-XXXXXX")).string();
    char* dir = ::mkdtemp(templ.data());
    return dir ? std::filesystem::path(dir) : std::filesystem::path();
}

class BootedUnit {
public:
    explicit BootedUnit(BootOptions options = {}) : m_dir(make_temp_dir("driver")) {
        sim::UnitOptions u;
        u.root = m_dir / "root";
        u.channels = options.channels;
        u.clock = std::make_unique<kernel::FastClock>(options.clock_factor);
        u.faults = options.faults;
        u.timebase_hz = options.timebase_hz;
        if (options.fpga_version)
            u.fpga_version = options.fpga_version;
        m_unit = std::make_unique<sim::Unit>(std::move(u));
        if (options.before_probe)
            options.before_probe(*m_unit);
        if (options.load_driver)
            load();
    }

    ~BootedUnit() {
        unload();
        m_unit.reset();
        std::error_code ec;
        std::filesystem::remove_all(m_dir, ec);
    }
    BootedUnit(const BootedUnit&) = delete;
    BootedUnit& operator=(const BootedUnit&) = delete;

    // Module init of the driver on this unit: registers the SPI driver, which probes the ADC.
    int load() {
        kernel::Scope scope(kernel());
        m_init_result = tm2658_adc_driver_init();
        m_loaded = m_init_result == 0;
        return m_init_result;
    }
    // Module exit: removes the device and unregisters the driver.
    void unload() {
        if (!m_loaded)
            return;
        kernel::Scope scope(kernel());
        tm2658_adc_driver_exit();
        m_loaded = false;
    }

    sim::Unit& unit() { return *m_unit; }
    kernel::Kernel& kernel() { return m_unit->kernel(); }
    sim::Fpga& fpga() { return m_unit->fpga(); }
    sim::AdcChip& adc(int index) { return m_unit->adc(index); }
    const std::filesystem::path& root() const { return m_unit->root(); }

    // The driver's IIO device, or null when probe did not register one.
    iio_dev* dev() {
        kernel::Scope scope(kernel());
        std::vector<iio_dev*> devices = iio::registered_devices();
        for (iio_dev* d : devices) {
            if (d->name && std::string_view(d->name) == "tm2658_adc")
                return d;
        }
        return nullptr;
    }
    adc_state* state() {
        iio_dev* d = dev();
        return d ? static_cast<adc_state*>(iio_priv(d)) : nullptr;
    }

    // The result probe returned, as the SPI core reported it (0 when the device is bound).
    int probe_result() {
        for (const kernel::LogLine& line : kernel().log().lines()) {
            for (const char* marker : {"failed with error ", "rejects match "}) {
                std::size_t at = line.text.find(marker);
                if (at != std::string::npos && line.text.find("spi0.0") != std::string::npos)
                    return std::atoi(line.text.c_str() + at + std::strlen(marker));
            }
        }
        return 0;
    }

    // Log records' texts (dev_* records carry "<driver> <device>: " in front).
    std::vector<std::string> log_texts() {
        std::vector<std::string> texts;
        for (const kernel::LogLine& line : kernel().log().lines())
            texts.push_back(line.text);
        return texts;
    }
    // Index of the first record ending with `text` (the dev_* prefix is not compared), or -1.
    int log_index(std::string_view text) {
        std::vector<std::string> texts = log_texts();
        for (std::size_t i = 0; i < texts.size(); ++i) {
            if (std::string_view(texts[i]).ends_with(text))
                return static_cast<int>(i);
        }
        return -1;
    }
    bool logged(std::string_view text) { return log_index(text) >= 0; }
    // Level of the first record ending with `text`, or nullopt.
    std::optional<kernel::LogLevel> log_level(std::string_view text) {
        for (const kernel::LogLine& line : kernel().log().lines()) {
            if (std::string_view(line.text).ends_with(text))
                return line.level;
        }
        return std::nullopt;
    }

    // Reads an attribute file: its text, or nullopt with *error set to the handler's error.
    std::optional<std::string> read_attr(std::string_view file, ssize_t* error = nullptr) {
        std::string page(iio::kPageSize, '\0');
        ssize_t ret = iio::attr_read(dev(), file, page.data());
        if (error)
            *error = ret < 0 ? ret : 0;
        if (ret < 0)
            return std::nullopt;
        page.resize(static_cast<std::size_t>(ret));
        return page;
    }
    // Writes an attribute file: the handler's result (the bytes consumed, or -errno).
    ssize_t write_attr(std::string_view file, std::string_view text) {
        return iio::attr_write(dev(), file, text.data(), text.size());
    }

    // Names of the published files of the driver's device, in publication order.
    std::vector<std::string> published_files() {
        std::vector<std::string> names;
        kernel::Scope scope(kernel());
        for (const iio::PublishedAttr& attr : iio::published_attrs(dev()))
            names.push_back(attr.file_name);
        return names;
    }

private:
    std::filesystem::path m_dir;
    std::unique_ptr<sim::Unit> m_unit;
    int m_init_result = 0;
    bool m_loaded = false;
};

// One transfer as it reached a chip select: the chip's index, the bytes sent and the transfer's
// shape.
struct BusTransfer {
    int chip;
    std::vector<u8> tx;
    std::size_t len;
    u32 speed_hz;
    u8 bits_per_word;
};

// Stands between an SPI device and the chip behind it for its lifetime, and appends every transfer
// to a log shared by several recorders, so the order across chips shows.
class BusRecorder final : public kernel::SpiPeripheral {
public:
    BusRecorder(spi_device& device, int chip, std::vector<BusTransfer>& log)
        : m_device(device), m_inner(device.peripheral), m_chip(chip), m_log(log) {
        m_device.peripheral = this;
    }
    ~BusRecorder() override { m_device.peripheral = m_inner; }
    BusRecorder(const BusRecorder&) = delete;
    BusRecorder& operator=(const BusRecorder&) = delete;

    int transfer(const kernel::SpiTransferView& xfer) override {
        std::vector<u8> tx;
        if (xfer.tx)
            tx.assign(xfer.tx, xfer.tx + xfer.len);
        m_log.push_back({m_chip, std::move(tx), xfer.len, xfer.speed_hz, xfer.bits_per_word});
        return m_inner->transfer(xfer);
    }

private:
    spi_device& m_device;
    kernel::SpiPeripheral* m_inner;
    int m_chip;
    std::vector<BusTransfer>& m_log;
};

// Tests that run once per model.
class PerModel : public ::testing::TestWithParam<int> {};
inline std::string model_name(const ::testing::TestParamInfo<int>& info) {
    return std::to_string(info.param) + "ch";
}

} // namespace drvtest
