// Sampling frequency: the ADC decimation ratio and the FPGA sample divider that implement the
// unit's one rate setting, with read-back verification. Rates are in millihertz.
#pragma once

#include "driver/core/attr.h"
#include "kernel/spi.h"

namespace sampling {

// Rate of the ADC at ratio R: 24 MHz / R, with R a 24.32 fixed-point number.
inline constexpr u64 kRatioNumerator8th = 3000000000ull << 32; // (24000000000 << 32) / 8
inline constexpr u32 kMaxRate = 1496000000;                    // 1496 kHz
inline constexpr u32 kMinAdcRate = 10000;                      // the ADC never runs below 10 Hz
inline constexpr u32 kSincOnlyAbove = 374000000;               // Wideband filter limit, 374 kHz
inline constexpr unsigned kRateReadings = 9;
inline constexpr unsigned kRateReadingIndex = 5; // sixth smallest of the nine
inline constexpr unsigned kReadyPolls = 21;
inline constexpr unsigned kReadyPollMs = 100;

// R = floor(24000000000 * 2^32 / f) for f >= kMinAdcRate.
u64 ratio_from_rate(u32 mhz);
// floor(24000000000 * 2^32 / R) kept to 32 bits (0 for R = 0).
u32 rate_from_ratio(u64 ratio);

} // namespace sampling

// Exchange and compare of two u32 values for the kernel's sort.
void swap_func_uint32_t(void* a, void* b, int size);
int cmp_func_uint32_t(const void* a, const void* b);

// Callers hold st->lock for the three below.
// Measures the first ADC's rate: the sixth smallest of nine readings of its ratio (0 for a ratio
// of 0). 0, or when the reading taken is a failed one (*mhz is then 0), a failed read's error.
int adc_odrval_read(struct adc_state* st, u32* mhz);
// Programs one chip's ratio for `mhz` and makes it take it. 0 or the first failing write's error.
int spi_odrval_write(struct spi_device* spi, u32 mhz);
// Programs the first ADC and verifies the rate read back: 0, a write error, or -EIO.
int adc_odrval_write(struct adc_state* st, u32 mhz);
// Under `lock`: the FPGA divider for mhz and the first ADC's ratio for it (at least 10 Hz), taken
// and read back. A ratio the chip does not take puts the divider and the ratio back to the rate it
// took last and sets *refused (when given); a read-back that differs is -EIO with the new ratio
// taken.
int adc_rate_apply(struct adc_state* st, u32 mhz, bool* refused);

DECLARE_ATTR_RW(sampling_frequency);
DECLARE_ATTR_READ(sampling_frequency_available_read);
