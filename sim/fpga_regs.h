// The FPGA register block's contract: register numbers and fields as the logic implements them (the
// simulator's own description, independent of the driver's). Register N is the 32-bit word at byte
// offset N - 0x1000 of the window.
#pragma once

#include "kernel/types.h"

namespace sim::fpga {

inline constexpr u32 kBase = 0x1000;
inline constexpr u32 kWindowBytes = 4096;
inline constexpr u32 kRegisterBytes = 512;
inline constexpr u32 kRegisterCount = kRegisterBytes / 4;

constexpr u32 offset_of(u32 reg) {
    return reg - kBase;
}
constexpr u32 index_of(u32 reg) {
    return (reg - kBase) / 4;
}
constexpr bool in_file(u32 reg) {
    return reg >= kBase && reg < kBase + kRegisterBytes && reg % 4 == 0;
}

inline constexpr u32 kMachineId0 = 0x1020; // four words up to 0x102c
inline constexpr int kMachineIdWords = 4;
inline constexpr u32 kVersion = 0x1040;
inline constexpr u32 kEnable = 0x1048;
inline constexpr u32 kChannelMask = 0x1050;
inline constexpr u32 kDeviceMode = 0x1054;
inline constexpr u32 kDivider = 0x1058;
inline constexpr u32 kSamplingSize = 0x105c;
inline constexpr u32 kTriggerMode = 0x1060;
inline constexpr u32 kTriggerSource = 0x1064;
inline constexpr u32 kTriggerLevel = 0x1068;
inline constexpr u32 kVirtualCounterMax = 0x106c;
inline constexpr u32 kVirtualTimerInterval = 0x1070;
inline constexpr u32 kVirtualTimerValue = 0x1074;
inline constexpr u32 kMinSource1 = 0x1078;
inline constexpr u32 kMinSource2 = 0x107c;

// Four 24-byte blocks, n = 1..4: PWM period, PWM duty, counter value, meter period count, meter tick
// count, counter maximum.
inline constexpr u32 kBlockStride = 24;
constexpr u32 pwm_period(int n) {
    return 0x1080 + kBlockStride * (n - 1);
}
constexpr u32 pwm_duty(int n) {
    return 0x1084 + kBlockStride * (n - 1);
}
constexpr u32 counter_value(int n) {
    return 0x1088 + kBlockStride * (n - 1);
}
constexpr u32 meter_periods(int n) {
    return 0x108c + kBlockStride * (n - 1);
}
constexpr u32 meter_ticks(int n) {
    return 0x1090 + kBlockStride * (n - 1);
}
constexpr u32 counter_max(int n) {
    return 0x1094 + kBlockStride * (n - 1);
}
inline constexpr int kCounters = 4;

inline constexpr u32 kEncoder1 = 0x10e0;
inline constexpr u32 kEncoder2 = 0x10e4;
constexpr u32 encoder_value(int e) {
    return kEncoder1 + 4 * (e - 1);
}
inline constexpr u32 kVirtualCounter = 0x10e8;
inline constexpr u32 kFrontEndLow = 0x10ec;
inline constexpr u32 kFrontEndHigh = 0x10f0;
inline constexpr u32 kFrontEndStrobe = 0x80000000u; // in the high half: latches the word
inline constexpr u32 kEncoder1Max = 0x10f4;
inline constexpr u32 kEncoder2Max = 0x10f8;
constexpr u32 encoder_max(int e) {
    return kEncoder1Max + 4 * (e - 1);
}
inline constexpr int kEncoders = 2;
inline constexpr u32 kTimebase = 0x10fc;

constexpr u32 latest_sample(int c) {
    return 0x1100 + 4 * c;
}
inline constexpr int kAnalogChannels = 8;
inline constexpr u32 kLatestMin1 = 0x1148;
inline constexpr u32 kLatestMin2 = 0x114c;

// DIO: levels 0-3 (read only), output bits 8-11, mode flags DigitalOutput 16-19, TriggerOutput
// 20-23, Ds18b20 24-27, Pwm 28-31.
inline constexpr u32 kDio = 0x1150;
inline constexpr int kDioLines = 4;
inline constexpr u32 kDioLevelMask = 0xF;
constexpr u32 dio_output_bit(int i) {
    return 1u << (8 + i);
}
constexpr u32 dio_flag_output(int i) {
    return 1u << (16 + i);
}
constexpr u32 dio_flag_trigger(int i) {
    return 1u << (20 + i);
}
constexpr u32 dio_flag_ds18b20(int i) {
    return 1u << (24 + i);
}
constexpr u32 dio_flag_pwm(int i) {
    return 1u << (28 + i);
}

inline constexpr u32 kTriggerOutputWidth = 0x1158;
inline constexpr u32 kTriggerOutputLevel = 0x115c; // bit 0: the pulse's level, 1 = high
inline constexpr u32 kTriggerOutputHigh = 1;
inline constexpr u32 kTriggerLevelValid = 0x1164;
constexpr u32 channel_trigger(int c) {
    return 0x1168 + 4 * c;
}

// Front-end word: channel c owns the 6-bit field at bit 6 x (7 - c); type code in bits 0-2, PGA
// code in bits 3-5.
constexpr int front_end_shift(int c) {
    return 6 * (7 - c);
}
inline constexpr u32 kFrontEndFieldMask = 0x3F;

// Enable word 0x1048 as written: bits 0-23 the buffer length in scans, bit 24 runs the stream, bit
// 31 marks a restart (no effect), bits 25-30 unused. As read: 1 while the stream runs, else 0.
inline constexpr u32 kEnableLengthMask = 0x00FFFFFF;
inline constexpr u32 kEnableRun = 1u << 24;
inline constexpr u32 kEnableRestart = 1u << 31;
inline constexpr u32 kEnableUnused = 0x7E000000;

// Stream mask 0x1050: bit i is AIN(i+1) for i = 0..7, then MIN1, MIN2 and DIN1.
inline constexpr int kMaskBits = 11;
inline constexpr int kMaskMin1 = 8;
inline constexpr int kMaskMin2 = 9;
inline constexpr int kMaskDin1 = 10;
inline constexpr u32 kMaskAll = (1u << kMaskBits) - 1;

// Trigger modes of 0x1060 (0 while stopped; an unknown code runs at once, as Default does).
enum TriggerMode : u32 {
    kTriggerDefault = 1,
    kTriggerPosedge,
    kTriggerNegedge,
    kTriggerHighLevel,
    kTriggerLowLevel,
    kTriggerMultiEdge,
};

// Trigger source codes of 0x1064: 0..3 DIO lines 1..4, 4 and 5 MIN1 and MIN2, 6..13 AIN1..AIN8.
inline constexpr u32 kSourceDioLast = 3;
inline constexpr u32 kSourceMin1 = 4;
inline constexpr u32 kSourceMin2 = 5;
inline constexpr u32 kSourceAinFirst = 6;
inline constexpr u32 kSourceAinLast = 13;

// Channel trigger register 0x1168 + 4c: edge code in bits 24-31, the channel's level in bits 0-23
// (signed 24-bit counts).
inline constexpr u32 kEdgeNone = 0;
inline constexpr u32 kEdgePosedge = 1;
inline constexpr u32 kEdgeNegedge = 2;
constexpr u32 channel_trigger_edge(u32 word) {
    return word >> 24;
}
constexpr s32 channel_trigger_level(u32 word) {
    return static_cast<s32>(word << 8) >> 8;
}

// MIN source codes: 0 virtual counter, 1..4 counters, 5..6 encoders.
inline constexpr u32 kMinSourceVirtualCounter = 0;
inline constexpr u32 kMinSourceEncoder1 = 5;
inline constexpr u32 kMinSourceLast = 6;

// Power-on hardware-side values.
inline constexpr u32 kDefaultVersion = 0x00020105;
inline constexpr u32 kDefaultTimebaseHz = 100000000;
inline constexpr u32 kNoLimit = 0xFFFFFFFF; // every maximum: count through all 32 bits

} // namespace sim::fpga
