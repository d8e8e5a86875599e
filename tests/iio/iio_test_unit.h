// A bare unit for IIO core tests: a kernel instance with a fast clock over a temporary unit root,
// and a parent device that IIO devices and buffers are allocated on.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <unistd.h>

#include "iio/iio.h"
#include "kernel/clock.h"
#include "kernel/device.h"
#include "kernel/kernel.h"

namespace iio_test {

class TestUnit {
public:
    explicit TestUnit(const std::string& parent_name = "spi1.0") {
        char pattern[] = "/tmp/tm2658-iio-XXXXXX";
        char* dir = mkdtemp(pattern);
        EXPECT_NE(dir, nullptr);
        m_root = dir ? dir : "/tmp";
        kernel::KernelOptions options;
        options.root = m_root;
        options.clock = std::make_unique<kernel::FastClock>(1000.0);
        m_kernel = std::make_unique<kernel::Kernel>(std::move(options));
        parent.init_name = parent_name;
        parent.kernel = m_kernel.get();
    }
    ~TestUnit() {
        detach();
        m_kernel.reset();
        std::error_code ec;
        std::filesystem::remove_all(m_root, ec);
    }
    TestUnit(const TestUnit&) = delete;
    TestUnit& operator=(const TestUnit&) = delete;

    kernel::Kernel& kernel() { return *m_kernel; }

    // What the driver core does when the driver goes: every managed resource, newest first.
    void detach() {
        kernel::Scope scope(*m_kernel);
        devres_release_all(&parent);
    }

    struct device parent;

private:
    std::filesystem::path m_root;
    std::unique_ptr<kernel::Kernel> m_kernel;
};

} // namespace iio_test
