// A populated unit root in a temporary directory, a kernel instance with a manual clock on it, and
// the unit's userland, with helpers to run command lines the way the driver hands them over.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kernel/kernel.h"
#include "kernel/umh.h"
#include "sim/unit_root.h"
#include "sim/userland/userland.h"
#include "tests/support/manual_clock.h"
#include "tests/support/temp_dir.h"

namespace simtest {

// The root is "<dir>/root", so that files beside it stand for the host outside the unit.
class UserlandTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_dir.emplace("userland");
        // A stand-in key file spares every test the key generation; the unit-root tests cover it.
        tmtest::write_file(root() / "etc/daq/keys/platform_public.pem", "test key\n");
        sim::populate_unit_root(root(), 8);
        kernel::KernelOptions options;
        options.root = root();
        options.clock = std::make_unique<tmtest::ManualClock>();
        m_kernel = std::make_unique<kernel::Kernel>(std::move(options));
        m_userland = std::make_unique<sim::Userland>(*m_kernel);
    }
    void TearDown() override {
        m_userland.reset();
        m_kernel.reset();
        m_dir.reset();
    }

    std::filesystem::path root() const { return m_dir->path() / "root"; }
    std::filesystem::path outside() const { return m_dir->path(); }
    sim::Userland& userland() { return *m_userland; }
    kernel::Kernel& kern() { return *m_kernel; }

    // What execute_shell_command hands over: "/bin/sh -c TEXT", no environment.
    int sh(const std::string& text, int wait = UMH_WAIT_PROC) {
        return userland().run(kernel::UmhCommand{"/bin/sh", {"/bin/sh", "-c", text}, {}, wait});
    }
    int run(const std::string& path, std::vector<std::string> argv, std::vector<std::string> envp = {},
            int wait = UMH_WAIT_PROC) {
        return userland().run(kernel::UmhCommand{path, std::move(argv), std::move(envp), wait});
    }
    std::string file(const std::string& unit_path) const {
        return tmtest::read_file(root() / unit_path.substr(1));
    }
    bool exists(const std::string& unit_path) const {
        return std::filesystem::exists(root() / unit_path.substr(1));
    }
    void put(const std::string& unit_path, const std::string& text) {
        tmtest::write_file(root() / unit_path.substr(1), text);
    }
    sim::JournalEntry last() const {
        auto journal = m_userland->journal();
        return journal.empty() ? sim::JournalEntry{} : journal.back();
    }

private:
    std::optional<tmtest::TempDir> m_dir;
    std::unique_ptr<kernel::Kernel> m_kernel;
    std::unique_ptr<sim::Userland> m_userland;
};

// The wait status of a program that exited with `code`, as UMH_WAIT_PROC reports it.
constexpr int exited(int code) {
    return code << 8;
}

} // namespace simtest
