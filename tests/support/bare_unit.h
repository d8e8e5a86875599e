// A bare unit for IIO core tests, benchmarks and fuzz targets: a kernel instance with a fast
// clock over a temporary unit root, and a parent device that IIO devices and buffers hang off.
#pragma once

#include <memory>
#include <string>

#include "kernel/clock.h"
#include "kernel/device.h"
#include "kernel/kernel.h"
#include "tests/support/temp_dir.h"

namespace tmtest {

class BareUnit {
public:
    explicit BareUnit(const std::string& parent_name = "spi1.0") : m_root("iio") {
        kernel::KernelOptions options;
        options.root = m_root.path();
        options.clock = std::make_unique<kernel::FastClock>(1000.0);
        m_kernel = std::make_unique<kernel::Kernel>(std::move(options));
        parent.init_name = parent_name;
        parent.kernel = m_kernel.get();
    }
    ~BareUnit() {
        detach();
        m_kernel.reset();
    }
    BareUnit(const BareUnit&) = delete;
    BareUnit& operator=(const BareUnit&) = delete;

    kernel::Kernel& kernel() { return *m_kernel; }

    // What the driver core does when the driver goes: every managed resource, newest first.
    void detach() {
        kernel::Scope scope(*m_kernel);
        devres_release_all(&parent);
    }

    struct device parent;

private:
    TempDir m_root;
    std::unique_ptr<kernel::Kernel> m_kernel;
};

} // namespace tmtest
