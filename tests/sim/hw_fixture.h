// Helpers of the hardware model tests: a clock that moves only when told, temporary unit roots,
// booted units, and a raw SPI caller that speaks the chips' frame protocol through spi_sync.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "kernel/clock.h"
#include "kernel/kernel.h"
#include "kernel/spi.h"
#include "sim/crc8.h"
#include "sim/unit.h"

namespace simtest {

// Unit time that advances only through advance() and sleeps: timing tests stay exact.
class ManualClock final : public kernel::Clock {
public:
    std::uint64_t now_ns() const override { return m_now.load(); }
    void sleep_ns(std::uint64_t ns) override { m_now.fetch_add(ns); }
    std::uint64_t host_ns(std::uint64_t unit_ns) const override { return unit_ns / 1000; }
    void advance(std::uint64_t ns) { m_now.fetch_add(ns); }
    void set(std::uint64_t ns) { m_now.store(ns); }

private:
    std::atomic<std::uint64_t> m_now{0};
};

inline std::filesystem::path make_temp_dir(const char* what) {
    std::string templ =
        (std::filesystem::temp_directory_path() / (std::string("tm2658-") + what + "-XXXXXX")).string();
    char* dir = ::mkdtemp(templ.data());
    return dir ? std::filesystem::path(dir) : std::filesystem::path();
}

// A temporary directory removed with the object.
class TempDir {
public:
    explicit TempDir(const char* what) : m_path(make_temp_dir(what)) {}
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

// A unit on a fresh root with a fast clock, its kernel current on the calling thread.
class BootedUnit {
public:
    explicit BootedUnit(int channels = 8, sim::BoardFaults faults = {}) : m_dir("unit") {
        sim::UnitOptions options;
        options.root = m_dir.path() / "root";
        options.channels = channels;
        options.clock = std::make_unique<kernel::FastClock>(1000.0);
        options.faults = std::move(faults);
        m_unit = std::make_unique<sim::Unit>(std::move(options));
        m_scope = std::make_unique<kernel::Scope>(m_unit->kernel());
    }
    ~BootedUnit() {
        m_scope.reset();
        m_unit.reset();
    }
    sim::Unit& operator*() { return *m_unit; }
    sim::Unit* operator->() { return m_unit.get(); }

private:
    TempDir m_dir;
    std::unique_ptr<sim::Unit> m_unit;
    std::unique_ptr<kernel::Scope> m_scope;
};

struct Reply {
    int ret = 0;
    std::array<u8, 3> rx{};
};

// One three-byte transfer through the SPI core, as the driver sends it.
inline Reply spi_frame(spi_device* spi, u8 b0, u8 b1, u8 b2) {
    const u8 tx[3] = {b0, b1, b2};
    Reply reply;
    spi_transfer t;
    t.tx_buf = tx;
    t.rx_buf = reply.rx.data();
    t.len = 3;
    t.speed_hz = 1000000;
    t.bits_per_word = 8;
    spi_message m;
    spi_message_init(&m);
    spi_message_add_tail(&t, &m);
    reply.ret = spi_sync(spi, &m);
    return reply;
}

inline Reply read_frame(spi_device* spi, u8 reg) {
    const u8 b0 = 0x80 | (reg & 0x7F);
    return spi_frame(spi, b0, 0x00, sim::crc8_pair(0xA5, b0, 0x00));
}

inline Reply write_frame(spi_device* spi, u8 reg, u8 value) {
    return spi_frame(spi, reg, value, sim::crc8_pair(0xA5, reg, value));
}

// True when a read reply carries the CRC its data byte must have.
inline bool reply_crc_ok(u8 reg, const Reply& reply) {
    return reply.rx[2] == sim::crc8_pair(0xA5, 0x80 | (reg & 0x7F), reply.rx[1]);
}

} // namespace simtest
