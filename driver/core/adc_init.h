// ADC chip start-up: reset, detection of the 4- or 8-channel model, fixed configuration, rate
// set-up, and restoration of the calibration and rate registers across a re-initialisation.
#pragma once

struct adc_state;

// Device modes that drive the mode lines and FPGA register 0x1054; other values leave them alone.
enum adc_device_mode { ADC_MODE_SLAVE = 0, ADC_MODE_MASTER = 1 };

// Caller holds st->lock for the whole call. Sets channels_count; 0, or -EIO when the first chip
// does not identify itself (channels_count is then 0).
int adc_init(struct adc_state* st, int mode);
