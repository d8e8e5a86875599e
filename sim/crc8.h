// CRC-8 of the ADC chips' serial frames: polynomial x^8 + x^2 + x + 1 (0x07), most significant bit
// first, no reflection, no final XOR. The chips seed it with 0xA5.
#pragma once

#include <array>
#include <cstddef>

#include "kernel/types.h"

namespace sim {

inline constexpr u8 kCrc8Polynomial = 0x07;

inline constexpr std::array<u8, 256> make_crc8_table() {
    std::array<u8, 256> table{};
    for (unsigned i = 0; i < 256; ++i) {
        unsigned crc = i;
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 0x80) ? ((crc << 1) ^ kCrc8Polynomial) : (crc << 1);
        table[i] = static_cast<u8>(crc);
    }
    return table;
}

inline constexpr std::array<u8, 256> kCrc8Table = make_crc8_table();

inline constexpr u8 crc8(u8 crc, const u8* data, std::size_t len) {
    for (std::size_t i = 0; i < len; ++i)
        crc = kCrc8Table[crc ^ data[i]];
    return crc;
}

// The CRC of a two-byte frame head, the form every frame uses.
inline constexpr u8 crc8_pair(u8 init, u8 first, u8 second) {
    return kCrc8Table[kCrc8Table[init ^ first] ^ second];
}

} // namespace sim
