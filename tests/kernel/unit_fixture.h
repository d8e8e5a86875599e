// A kernel instance on a fresh temporary unit root with a fast clock, current on the test thread.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "kernel/kernel.h"

namespace ktest {

inline std::filesystem::path make_temp_dir() {
    std::string templ = (std::filesystem::temp_directory_path() / "tm2658-kernel-XXXXXX").string();
    char* dir = ::mkdtemp(templ.data());
    if (!dir)
        return {};
    return std::filesystem::path(dir);
}

inline void write_text(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

inline std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Owns a temporary directory: the unit root lives in "<dir>/root", so tests can also put files
// beside the root (targets that must stay out of reach).
class UnitTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_dir = make_temp_dir();
        ASSERT_FALSE(m_dir.empty());
        std::filesystem::create_directories(root());
        m_kernel = make_kernel(root());
        m_scope = std::make_unique<kernel::Scope>(*m_kernel);
    }
    void TearDown() override {
        m_scope.reset();
        m_kernel.reset();
        std::error_code ec;
        std::filesystem::remove_all(m_dir, ec);
    }

    static std::unique_ptr<kernel::Kernel> make_kernel(const std::filesystem::path& root,
                                                       double factor = 1000.0) {
        kernel::KernelOptions options;
        options.root = root;
        options.clock = std::make_unique<kernel::FastClock>(factor);
        options.log_capacity = 64;
        return std::make_unique<kernel::Kernel>(std::move(options));
    }

    std::filesystem::path dir() const { return m_dir; }
    std::filesystem::path root() const { return m_dir / "root"; }
    kernel::Kernel& unit() { return *m_kernel; }

private:
    std::filesystem::path m_dir;
    std::unique_ptr<kernel::Kernel> m_kernel;
    std::unique_ptr<kernel::Scope> m_scope;
};

} // namespace ktest
