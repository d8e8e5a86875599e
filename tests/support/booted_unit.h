// A simulated unit on a temporary unit root, by default with a fast clock and the driver loaded
// (its module init run under the unit's kernel), and access to the IIO device, the driver state,
// the kernel log and the hardware models. The tests of the hardware models, the control device
// and the benchmarks boot the same unit without the driver (hardware_only).
#pragma once

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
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
#include "sim/unit.h"
#include "tests/support/temp_dir.h"

namespace tmtest {

struct BootOptions {
    int channels = 8;
    sim::BoardFaults faults;
    u32 timebase_hz = 100000000;
    u32 fpga_version = 0;                                  // 0 = the board's default
    double clock_factor = 100000.0;                        // unit time runs this much faster than host time
    std::function<std::unique_ptr<kernel::Clock>()> clock; // another clock in place of the fast one
    std::function<void(sim::Unit&)> before_probe;          // adjusts the hardware before the driver loads
    bool load_driver = true;
    bool current = false; // the unit's kernel is current on the constructing thread for the unit's life
};

inline BootOptions model(int channels) {
    BootOptions options;
    options.channels = channels;
    return options;
}

// The hardware alone, as its own tests see it: no driver, a clock 1000 times host time, and the
// unit's kernel current on the calling thread.
inline BootOptions hardware_only(int channels = 8, sim::BoardFaults faults = {}) {
    BootOptions options;
    options.channels = channels;
    options.faults = std::move(faults);
    options.clock_factor = 1000.0;
    options.load_driver = false;
    options.current = true;
    return options;
}

// Probe's own start values with no configuration applied over them: the factory file holds a
// single key that no attribute reads (an absent or empty one brings the built-in defaults).
inline BootOptions probe_values_only(BootOptions options) {
    options.before_probe = [before = std::move(options.before_probe)](sim::Unit& unit) {
        std::ofstream(unit.root() / "etc/daq/adc/factory.ini", std::ios::trunc) << "[None]\nNone=0\n";
        if (before)
            before(unit);
    };
    return options;
}

class BootedUnit {
public:
    explicit BootedUnit(BootOptions options = {}) : m_dir("unit") {
        sim::UnitOptions u;
        u.root = m_dir.path() / "root";
        u.channels = options.channels;
        u.clock = options.clock ? options.clock() : std::make_unique<kernel::FastClock>(options.clock_factor);
        u.faults = options.faults;
        u.timebase_hz = options.timebase_hz;
        if (options.fpga_version)
            u.fpga_version = options.fpga_version;
        m_unit = std::make_unique<sim::Unit>(std::move(u));
        if (options.current)
            m_scope = std::make_unique<kernel::Scope>(kernel());
        if (options.before_probe)
            options.before_probe(*m_unit);
        if (options.load_driver)
            load();
    }

    ~BootedUnit() {
        unload();
        m_scope.reset();
        m_unit.reset();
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
    sim::Unit& operator*() { return *m_unit; }
    sim::Unit* operator->() { return m_unit.get(); }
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
            names.emplace_back(attr.file_name);
        return names;
    }

private:
    TempDir m_dir;
    std::unique_ptr<sim::Unit> m_unit;
    std::unique_ptr<kernel::Scope> m_scope;
    int m_init_result = 0;
    bool m_loaded = false;
};

} // namespace tmtest
