// SPI helpers for tests and benchmarks: the ADC chips' 3-byte frames (built, sent through the SPI
// core as the driver sends them, or handed straight to a chip model), a recorder of the transfers
// that reach a chip select, and a loopback peripheral.
#pragma once

#include <array>
#include <cstddef>
#include <cstring>
#include <utility>
#include <vector>

#include "kernel/spi.h"
#include "kernel/types.h"
#include "sim/adc_regs.h"
#include "sim/crc8.h"

namespace tmtest {

using Frame = std::array<u8, 3>;

// A read of chip register `reg`: the read flag with the register, a zero, and the CRC of both.
constexpr Frame read_frame_bytes(u8 reg) {
    const u8 b0 = static_cast<u8>(sim::adc::kReadFlag | (reg & 0x7F));
    return {b0, 0x00, sim::crc8_pair(sim::adc::kCrcInit, b0, 0x00)};
}
// A write of `value` to chip register `reg`, with its CRC.
constexpr Frame write_frame_bytes(u8 reg, u8 value) {
    return {reg, value, sim::crc8_pair(sim::adc::kCrcInit, reg, value)};
}

struct Reply {
    int ret = 0;
    Frame rx{};
};

// One 3-byte transfer through spi_sync in a fresh message, shaped as the driver sends it (1 MHz,
// 8-bit words). Returns spi_sync's result.
inline int transfer_frame(spi_device* spi, const u8* tx, u8* rx) {
    spi_transfer t;
    t.tx_buf = tx;
    t.rx_buf = rx;
    t.len = 3;
    t.speed_hz = 1000000;
    t.bits_per_word = 8;
    spi_message m;
    spi_message_init(&m);
    spi_message_add_tail(&t, &m);
    return spi_sync(spi, &m);
}

inline Reply spi_frame(spi_device* spi, const Frame& tx) {
    Reply reply;
    reply.ret = transfer_frame(spi, tx.data(), reply.rx.data());
    return reply;
}
inline Reply spi_frame(spi_device* spi, u8 b0, u8 b1, u8 b2) {
    return spi_frame(spi, Frame{b0, b1, b2});
}
inline Reply read_frame(spi_device* spi, u8 reg) {
    return spi_frame(spi, read_frame_bytes(reg));
}
inline Reply write_frame(spi_device* spi, u8 reg, u8 value) {
    return spi_frame(spi, write_frame_bytes(reg, value));
}

// One frame straight into a chip model, without the bus.
inline Reply chip_frame(kernel::SpiPeripheral& chip, const Frame& tx) {
    Reply reply;
    reply.ret = chip.transfer({tx.data(), reply.rx.data(), 3, 1000000, 8});
    return reply;
}
inline Reply chip_frame(kernel::SpiPeripheral& chip, u8 b0, u8 b1, u8 b2) {
    return chip_frame(chip, Frame{b0, b1, b2});
}
inline Reply chip_read(kernel::SpiPeripheral& chip, u8 reg) {
    return chip_frame(chip, read_frame_bytes(reg));
}
inline Reply chip_write(kernel::SpiPeripheral& chip, u8 reg, u8 value) {
    return chip_frame(chip, write_frame_bytes(reg, value));
}

// Makes a chip run at `mhz` millihertz as the driver would: the ratio floor(24 MHz x 2^32 / rate)
// into the ratio registers, LSB first, then the update command.
inline void chip_set_rate(kernel::SpiPeripheral& chip, u32 mhz) {
    using u128 = unsigned __int128;
    const u64 ratio =
        static_cast<u64>((u128(sim::adc::kModulatorHz) * 1000 << sim::adc::kRatioFractionBits) / mhz);
    const u64 fraction_mask = (u64(1) << sim::adc::kRatioFractionBits) - 1;
    const u64 bytes = ((ratio >> sim::adc::kRatioFractionBits) & 0xFFFFFF) |
                      ((ratio & fraction_mask) << (8 * sim::adc::kRatioIntegerBytes));
    for (int i = 0; i < sim::adc::kRatioBytes; ++i)
        chip_write(chip, static_cast<u8>(sim::adc::kRegRatioFirst + i), static_cast<u8>(bytes >> (8 * i)));
    chip_write(chip, sim::adc::kRegRateUpdate, sim::adc::kRateUpdateTake);
}

// True when a read reply carries the CRC its data byte must have.
inline bool reply_crc_ok(u8 reg, const Reply& reply) {
    return reply.rx[2] == sim::crc8_pair(sim::adc::kCrcInit, read_frame_bytes(reg)[0], reply.rx[1]);
}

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

// A peripheral that only echoes what it is sent.
class Loopback final : public kernel::SpiPeripheral {
public:
    int transfer(const kernel::SpiTransferView& xfer) override {
        if (xfer.rx && xfer.tx)
            std::memcpy(xfer.rx, xfer.tx, xfer.len);
        return 0;
    }
};

} // namespace tmtest
