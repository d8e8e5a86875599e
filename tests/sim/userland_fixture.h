// A populated unit root in a temporary directory, a kernel instance with a fast clock on it, and
// the unit's userland, with helpers to run command lines the way the driver hands them over.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "kernel/kernel.h"
#include "kernel/umh.h"
#include "sim/unit_root.h"
#include "sim/userland/userland.h"

namespace simtest {

inline std::filesystem::path make_temp_dir(const char* tag) {
    std::string templ = (std::filesystem::temp_directory_path() / (std::string(tag) + "-XXXXXX")).string();
    char* dir = ::mkdtemp(templ.data());
    return dir ? std::filesystem::path(dir) : std::filesystem::path();
}

inline std::string read_host(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void write_host(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// A unit clock that moves only when someone sleeps on it: command timing and the date the unit
// prints are then exact, whatever the host does meanwhile.
class SteppingClock final : public kernel::Clock {
public:
    std::uint64_t now_ns() const override { return m_now.load(); }
    void sleep_ns(std::uint64_t ns) override { m_now += ns; }
    std::uint64_t host_ns(std::uint64_t unit_ns) const override { return unit_ns; }

private:
    std::atomic<std::uint64_t> m_now{0};
};

// The root is "<dir>/root", so that files beside it stand for the host outside the unit.
class UserlandTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_dir = make_temp_dir("tm2658-userland");
        ASSERT_FALSE(m_dir.empty());
        // A stand-in key file spares every test the key generation; the unit-root tests cover it.
        write_host(root() / "etc/daq/keys/platform_public.pem", "test key\n");
        sim::populate_unit_root(root(), 8);
        kernel::KernelOptions options;
        options.root = root();
        options.clock = std::make_unique<SteppingClock>();
        m_kernel = std::make_unique<kernel::Kernel>(std::move(options));
        m_userland = std::make_unique<sim::Userland>(*m_kernel);
    }
    void TearDown() override {
        m_userland.reset();
        m_kernel.reset();
        std::error_code ec;
        std::filesystem::remove_all(m_dir, ec);
    }

    std::filesystem::path root() const { return m_dir / "root"; }
    std::filesystem::path outside() const { return m_dir; }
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
    std::string file(const std::string& unit_path) const { return read_host(root() / unit_path.substr(1)); }
    bool exists(const std::string& unit_path) const {
        return std::filesystem::exists(root() / unit_path.substr(1));
    }
    void put(const std::string& unit_path, const std::string& text) {
        write_host(root() / unit_path.substr(1), text);
    }
    sim::JournalEntry last() const {
        auto journal = m_userland->journal();
        return journal.empty() ? sim::JournalEntry{} : journal.back();
    }

private:
    std::filesystem::path m_dir;
    std::unique_ptr<kernel::Kernel> m_kernel;
    std::unique_ptr<sim::Userland> m_userland;
};

// The wait status of a program that exited with `code`, as UMH_WAIT_PROC reports it.
constexpr int exited(int code) {
    return code << 8;
}

} // namespace simtest
