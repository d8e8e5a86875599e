// A kernel instance on a fresh temporary unit root with a fast clock, current on the test thread.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>

#include "kernel/kernel.h"
#include "tests/support/temp_dir.h"

namespace ktest {

// Owns a temporary directory: the unit root lives in "<dir>/root", so tests can also put files
// beside the root (targets that must stay out of reach).
class UnitTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_dir.emplace("kernel");
        std::filesystem::create_directories(root());
        m_kernel = make_kernel(root());
        m_scope = std::make_unique<kernel::Scope>(*m_kernel);
    }
    void TearDown() override {
        m_scope.reset();
        m_kernel.reset();
        m_dir.reset();
    }

    static std::unique_ptr<kernel::Kernel> make_kernel(const std::filesystem::path& root,
                                                       double factor = 1000.0) {
        kernel::KernelOptions options;
        options.root = root;
        options.clock = std::make_unique<kernel::FastClock>(factor);
        options.log_capacity = 64;
        return std::make_unique<kernel::Kernel>(std::move(options));
    }

    std::filesystem::path dir() const { return m_dir->path(); }
    std::filesystem::path root() const { return m_dir->path() / "root"; }
    kernel::Kernel& unit() { return *m_kernel; }

private:
    std::optional<tmtest::TempDir> m_dir;
    std::unique_ptr<kernel::Kernel> m_kernel;
    std::unique_ptr<kernel::Scope> m_scope;
};

} // namespace ktest
