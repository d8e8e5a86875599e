// The ADC chip's register contract: frame layout, register numbers and field layouts, as the chip
// implements them (the simulator's own description, independent of the driver's).
#pragma once

#include "kernel/types.h"

namespace sim::adc {

inline constexpr int kRegisterCount = 128;
inline constexpr int kFrameBytes = 3;
inline constexpr u8 kReadFlag = 0x80; // byte 0 bit 7: read frame
inline constexpr u8 kAddressMask = 0x7F;
inline constexpr u8 kCrcInit = 0xA5;

inline constexpr u8 kRegId0 = 0x0C;
inline constexpr u8 kId0Value = 0x56;
inline constexpr u8 kRegId1 = 0x0D;
inline constexpr u8 kId1Value = 0x04;

// Writing bit 0 makes the chip take the ratio held in the ratio registers; the bit clears itself.
inline constexpr u8 kRegRateUpdate = 0x0F;
inline constexpr u8 kRateUpdateTake = 0x01;
// Decimation ratio: 24 integer bits at 0x16..0x18, 32 fraction bits at 0x19..0x1C, LSB first.
inline constexpr u8 kRegRatioFirst = 0x16;
inline constexpr int kRatioBytes = 7;
inline constexpr int kRatioIntegerBytes = 3;
inline constexpr int kRatioFractionBits = 32;
// The chip's modulator clock: output rate = 24 MHz / ratio.
inline constexpr u64 kModulatorHz = 24000000;

inline constexpr u8 kRegFilter = 0x1E;    // 2 bits per channel at bit 2k
inline constexpr u8 kRegBandwidth = 0x1F; // bit k per channel

// Calibration: per channel k, a 24-bit gain word then a 24-bit offset word, LSB first.
inline constexpr u8 kRegCalFirst = 0x27;
inline constexpr int kCalStride = 6;
inline constexpr u8 kRegCalLast = kRegCalFirst + 4 * kCalStride - 1; // 0x3E
constexpr u8 gain_cal_reg(int k) {
    return static_cast<u8>(kRegCalFirst + kCalStride * k);
}
constexpr u8 offset_cal_reg(int k) {
    return static_cast<u8>(kRegCalFirst + 3 + kCalStride * k);
}
// Gain word: signed 20-bit G in bits 0-19, factor 1 + G / 2^20. Offset word: signed 23-bit O in
// bits 0-22; the chip adds 2 x O codes to each conversion.
inline constexpr int kGainFieldBits = 20;
inline constexpr int kOffsetFieldBits = 23;
inline constexpr u32 kGainWordPowerOn = 0x100000;   // G = 0, enable bit 20
inline constexpr u32 kOffsetWordPowerOn = 0x800000; // O = 0, enable bit 23

inline constexpr u8 kRegStatus = 0x41;
inline constexpr u8 kStatusReady = 0x0F;
inline constexpr u8 kStatusSettling = 0x00;

inline constexpr int kChannelsPerChip = 4;

// Conversion result range (24-bit two's complement).
inline constexpr s32 kCodeMax = 8388607;
inline constexpr s32 kCodeMin = -8388608;

} // namespace sim::adc
