// Register numbers and fields of the FPGA window and the ADC chips, and the two access paths:
// CRC-framed ADC register frames over SPI and 32-bit FPGA window accesses. None of these lock;
// callers hold adc_state::lock around each access sequence.
#pragma once

#include "kernel/spi.h"
#include "kernel/types.h"

struct adc_state;

namespace regs {

// ---- FPGA window: register N is the 32-bit word at byte offset N - kFpgaBase of the window.
inline constexpr u32 kFpgaBase = 0x1000;
inline constexpr u32 kFpgaLast = 0x1FFF;
inline constexpr size_t kFpgaWindowSize = 4096;

inline constexpr u32 kFpgaMachineId0 = 0x1020; // four words 0x1020..0x102c
inline constexpr u32 kFpgaVersion = 0x1040;
inline constexpr u32 kFpgaAcqEnable = 0x1048;
inline constexpr u32 kFpgaChannelMask = 0x1050;
inline constexpr u32 kFpgaDeviceMode = 0x1054;
inline constexpr u32 kFpgaSampleDivider = 0x1058;
inline constexpr u32 kFpgaSamplingSize = 0x105c;
inline constexpr u32 kFpgaTriggerMode = 0x1060;
inline constexpr u32 kFpgaTriggerSource = 0x1064;
inline constexpr u32 kFpgaTriggerLevel = 0x1068;
inline constexpr u32 kFpgaVirtualCounterMax = 0x106c;
inline constexpr u32 kFpgaVirtualTimerInterval = 0x1070;
inline constexpr u32 kFpgaVirtualTimerValue = 0x1074;
inline constexpr u32 kFpgaMin1Source = 0x1078;
inline constexpr u32 kFpgaMin2Source = 0x107c;
inline constexpr u32 kFpgaEncoder1 = 0x10e0;
inline constexpr u32 kFpgaEncoder2 = 0x10e4;
inline constexpr u32 kFpgaVirtualCounter = 0x10e8;
inline constexpr u32 kFpgaFrontEndLow = 0x10ec;
inline constexpr u32 kFpgaFrontEndHigh = 0x10f0;
inline constexpr u32 kFpgaEncoder1Max = 0x10f4;
inline constexpr u32 kFpgaEncoder2Max = 0x10f8;
inline constexpr u32 kFpgaTimebase = 0x10fc; // timebase frequency in Hz
inline constexpr u32 kFpgaMin1Latest = 0x1148;
inline constexpr u32 kFpgaMin2Latest = 0x114c;
inline constexpr u32 kFpgaDio = 0x1150;
inline constexpr u32 kFpgaTriggerOutputWidth = 0x1158;
inline constexpr u32 kFpgaTriggerOutputLevel = 0x115c;
inline constexpr u32 kFpgaTriggerLevelValid = 0x1164;

// Per-generator blocks of the PWM, counter and frequency meter registers, n = 1..4.
inline constexpr u32 kFpgaPwmStride = 24;
constexpr u32 kFpgaPwmPeriod(unsigned n) {
    return 0x1080 + kFpgaPwmStride * (n - 1);
}
constexpr u32 kFpgaPwmDuty(unsigned n) {
    return 0x1084 + kFpgaPwmStride * (n - 1);
}
constexpr u32 kFpgaCounter(unsigned n) {
    return 0x1088 + kFpgaPwmStride * (n - 1);
}
constexpr u32 kFpgaFreqPeriodCount(unsigned n) {
    return 0x108c + kFpgaPwmStride * (n - 1);
}
constexpr u32 kFpgaFreqTickCount(unsigned n) {
    return 0x1090 + kFpgaPwmStride * (n - 1);
}
constexpr u32 kFpgaCounterMax(unsigned n) {
    return 0x1094 + kFpgaPwmStride * (n - 1);
}
// Latest sample and trigger register of analog channel c = 0..7.
constexpr u32 kFpgaLatestSample(unsigned c) {
    return 0x1100 + 4 * c;
}
constexpr u32 kFpgaChannelTrigger(unsigned c) {
    return 0x1168 + 4 * c;
}

// DIO register 0x1150, line i = 0..3: present level bit i, output level bit 8+i, and one mode flag
// per function: DigitalOutput 16+i, TriggerOutput 20+i, Ds18b20 24+i, Pwm 28+i.
inline constexpr unsigned kDioLines = 4;
inline constexpr u32 kDioLevelMask = 0xF;
inline constexpr unsigned kDioOutputShift = 8;
inline constexpr u32 kDioOutputMask = 0xFu << kDioOutputShift;
inline constexpr unsigned kDioFlagDigitalOutputShift = 16;
inline constexpr unsigned kDioFlagTriggerOutputShift = 20;
inline constexpr unsigned kDioFlagDs18b20Shift = 24;
inline constexpr unsigned kDioFlagPwmShift = 28;
constexpr u32 kDioLevelBit(unsigned i) {
    return 1u << i;
}
constexpr u32 kDioOutputBit(unsigned i) {
    return 1u << (kDioOutputShift + i);
}
constexpr u32 kDioFlag(unsigned flag_shift, unsigned i) {
    return 1u << (flag_shift + i);
}
// Every mode flag of line i.
constexpr u32 kDioModeFlags(unsigned i) {
    return kDioFlag(kDioFlagDigitalOutputShift, i) | kDioFlag(kDioFlagTriggerOutputShift, i) |
           kDioFlag(kDioFlagDs18b20Shift, i) | kDioFlag(kDioFlagPwmShift, i);
}

// Trigger output level 0x115c: bit 0, 1 = high.
inline constexpr u32 kTriggerOutputLevelHigh = 1;

// Acquisition enable word 0x1048.
inline constexpr u32 kAcqEnableLengthMask = 0x00FFFFFF;
inline constexpr u32 kAcqEnableRun = 1u << 24;
inline constexpr u32 kAcqEnableRestart = 1u << 31;
// Stream channel mask 0x1050: bit i = AIN(i+1), bit 8 MIN1, bit 9 MIN2, bit 10 DIN1.
inline constexpr u32 kChannelMaskAll = 0x7FF;
// Start-up analog front-end word (0x10f0:0x10ec).
inline constexpr u32 kFrontEndLowDefault = 0x24924924;
inline constexpr u32 kFrontEndHighDefault = 0xc0009249;

// Channel trigger register: level in bits 0-23, edge in bits 24-31.
inline constexpr u32 kChannelTriggerLevelMask = 0x00FFFFFF;
constexpr u32 channel_trigger_word(u32 level, u32 edge) {
    return (level & kChannelTriggerLevelMask) | (edge << 24);
}

// Sample clock divider: timebase ticks per sample, divided by 32. The rate is in millihertz;
// the result is bits 5..36 of the 64-bit quotient clk * 1000 / rate. A rate of 0 has no divider.
u32 sample_divider(u32 timebase_hz, u32 rate_mhz);
// The tick rate, in mHz, that divider gives with that timebase: 32 x divider timebase periods (0 for
// a divider of 0).
u64 divider_rate_mhz(u32 timebase_hz, u32 divider);

// ---- ADC chips: 128 eight-bit registers behind three-byte CRC-8 frames.
inline constexpr u8 kAdcReadFlag = 0x80;
inline constexpr u8 kAdcAddrMask = 0x7F;
inline constexpr u8 kAdcCrcInit = 0xA5;
inline constexpr u32 kAdcSpiSpeedHz = 1000000;

inline constexpr u8 kAdcReg02 = 0x02;
inline constexpr u8 kAdcReg04 = 0x04;
inline constexpr u8 kAdcReg05 = 0x05;
inline constexpr u8 kAdcIdA = 0x0C; // 0x56 on a present chip
inline constexpr u8 kAdcIdB = 0x0D; // 0x04 on a present chip
inline constexpr u8 kAdcIdAValue = 0x56;
inline constexpr u8 kAdcIdBValue = 0x04;
inline constexpr u8 kAdcRateUpdate = 0x0F; // writing 1 takes the ratio in 0x16..0x1C
inline constexpr u8 kAdcReg10 = 0x10;
inline constexpr u8 kAdcReg11 = 0x11;
inline constexpr u8 kAdcReg12 = 0x12;
inline constexpr u8 kAdcReg13 = 0x13;
inline constexpr u8 kAdcRatioInt0 = 0x16;  // integer part 0x16..0x18, least significant first
inline constexpr u8 kAdcRatioFrac0 = 0x19; // fraction 0x19..0x1C, least significant first
inline constexpr unsigned kAdcRatioBytes = 7;
// Bit position, in the ratio R (24.32 fixed point), of the byte held by register 0x16 + i: the
// integer bytes are bits 32..55, the fraction bytes bits 0..31, least significant first each.
constexpr unsigned ratio_byte_shift(unsigned i) {
    return i < 3 ? 32 + 8 * i : 8 * (i - 3);
}
inline constexpr u8 kAdcReg1D = 0x1D;
inline constexpr u8 kAdcFilter = 0x1E;    // two bits per channel at bit 2k
inline constexpr u8 kAdcBandwidth = 0x1F; // wideband bandwidth setting per channel
inline constexpr u8 kAdcReg24 = 0x24;
inline constexpr u8 kAdcReg25 = 0x25;
inline constexpr u8 kAdcReg26 = 0x26;
inline constexpr u8 kAdcStatus = 0x41; // 0x0F when ready for a rate change
inline constexpr u8 kAdcStatusReady = 0x0F;

// Gain (3 bytes) and offset (3 bytes) calibration of in-chip channel k = 0..3.
inline constexpr unsigned kAdcCalibBytes = 6;
constexpr u8 kAdcGainCal(unsigned k) {
    return static_cast<u8>(0x27 + 6 * k);
}
constexpr u8 kAdcOffsetCal(unsigned k) {
    return static_cast<u8>(0x2A + 6 * k);
}

// Filter codes of register 0x1E.
inline constexpr u32 kFilterWideband = 0;
inline constexpr u32 kFilterSinc6 = 1;
inline constexpr u32 kFilterSinc3 = 2;
inline constexpr u32 kFilterSinc3Rejection = 3;
constexpr u32 filter_field_shift(unsigned k) {
    return 2 * (k & 3);
}
constexpr u32 filter_field_get(u32 reg, unsigned k) {
    return (reg >> filter_field_shift(k)) & 3;
}
constexpr u32 filter_field_set(u32 reg, unsigned k, u32 code) {
    return (reg & ~(3u << filter_field_shift(k))) | ((code & 3) << filter_field_shift(k));
}

} // namespace regs

// The 256-entry table of the CRC-8 polynomial 0x07, MSB first (the CRC-8/SMBUS table).
extern const u8 CRC_8_CCITT_TABLE[256];
// CRC over len bytes from crc; a length of 0 or less returns crc unchanged.
u8 crc_8_ccitt(u8 crc, const u8* data, int len);

// One read frame: 0, the SPI error, or -EAGAIN on a reply CRC mismatch (*val is set whenever the
// transfer itself succeeded).
int adc_reg_read_with_crc0(struct spi_device* spi, u32 reg, u32* val);
// Voted read: up to three frames until two agree. 0 with *val set, the first frame error, or -EIO
// when three reads all differ (*val untouched on failure).
int adc_reg_read_with_crc(struct spi_device* spi, u32 reg, u32* val);
// One write frame: 0, the SPI error, or -EAGAIN when the echoed CRC differs.
int adc_reg_write_with_crc(struct spi_device* spi, u32 reg, u32 val);

// FPGA window access by register number (0x1000 and up); always 0.
int axis_reg_read(void __iomem* base, u32 reg, u32* val);
int axis_reg_write(void __iomem* base, u32 reg, u32 val);

// The chip that carries analog channel c (c <= 3: spi, c >= 4: slave_spi), and the channel index
// inside that chip.
struct spi_device* adc_channel_spi(const struct adc_state* st, unsigned channel);
constexpr unsigned adc_channel_in_chip(unsigned channel) {
    return channel & 3;
}
