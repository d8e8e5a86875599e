// What the benchmarks share: a temporary directory for a unit root, and a loopback SPI peripheral
// as the baseline of a frame.
#pragma once

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "kernel/spi.h"

namespace bench {

// A fresh directory under the system's temporary directory, removed with everything in it at the end.
class TempDir {
public:
    explicit TempDir(const std::string& tag) {
        std::string templ = (std::filesystem::temp_directory_path() / ("tm2658-" + tag + "-XXXXXX")).string();
        if (!::mkdtemp(templ.data()))
            throw std::runtime_error("cannot create a temporary directory from " + templ);
        m_path = templ;
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(m_path, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return m_path; }

private:
    std::filesystem::path m_path;
};

// A peripheral that only echoes what it is sent.
class Loopback final : public kernel::SpiPeripheral {
public:
    int transfer(const kernel::SpiTransferView& xfer) override {
        if (xfer.rx && xfer.tx)
            std::memcpy(xfer.rx, xfer.tx, xfer.len);
        return 0;
    }
};

} // namespace bench
