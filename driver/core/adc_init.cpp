// ADC chip start-up. The chips are reset through their GPIO lines, detected by their
// identification bytes, given a fixed configuration and a rate; what they held before the reset
// (calibration, filter selection, wideband bandwidth, rate ratio) is read first and written back.
#include "driver/core/adc_init.h"

#include "driver/acquisition/sampling_frequency.h"
#include "driver/core/adc_state.h"
#include "driver/core/regs.h"
#include "kernel/clock.h"
#include "kernel/errno.h"
#include "kernel/gpio.h"
#include "kernel/log.h"

namespace {

constexpr unsigned kResetSleepMs = 50;

// Rate and filter registers kept across the reset, in the order they are saved.
constexpr u8 kSavedRateRegs[] = {
    regs::kAdcRateUpdate, regs::kAdcRatioInt0,      regs::kAdcRatioInt0 + 1,  regs::kAdcRatioInt0 + 2,
    regs::kAdcRatioFrac0, regs::kAdcRatioFrac0 + 1, regs::kAdcRatioFrac0 + 2, regs::kAdcRatioFrac0 + 3,
    regs::kAdcFilter,     regs::kAdcBandwidth,
};
constexpr unsigned kSavedRateCount = ARRAY_SIZE(kSavedRateRegs);
constexpr unsigned kSavedFilterSlot = 8;

// Fixed configuration, each register written to the first chip and then to the second. The filter
// register takes the value saved for that chip rather than a constant.
struct init_write {
    u8 reg;
    u8 value;
};
constexpr init_write kConfig[] = {
    {regs::kAdcReg02, 1}, {regs::kAdcReg10, 2},  {regs::kAdcReg11, 0x20},
    {regs::kAdcReg12, 2}, {regs::kAdcFilter, 0}, {regs::kAdcReg13, 0},
    {regs::kAdcReg1D, 0}, {regs::kAdcReg26, 0},  {regs::kAdcReg24, 1},
};

struct saved_registers {
    u32 calib[ADC_MAX_ANALOG_CHANNELS][regs::kAdcCalibBytes] = {};
    u32 rate[2][kSavedRateCount] = {};
    int calib_channels = 0;
};

void save_calibration(struct adc_state* st, saved_registers& saved) {
    saved.calib_channels = st->channels_count;
    for (int c = 0; c < st->channels_count; ++c) {
        struct spi_device* spi = adc_channel_spi(st, c);
        const u8 first = regs::kAdcGainCal(adc_channel_in_chip(c));
        for (unsigned i = 0; i < regs::kAdcCalibBytes; ++i)
            adc_reg_read_with_crc(spi, first + i, &saved.calib[c][i]);
    }
}

void save_rate_registers(struct spi_device* spi, u32* values) {
    for (unsigned i = 0; i < kSavedRateCount; ++i)
        adc_reg_read_with_crc(spi, kSavedRateRegs[i], &values[i]);
}

void restore_rate_registers(struct spi_device* spi, const u32* values) {
    for (unsigned i = 0; i < kSavedRateCount; ++i) {
        // The filter selection was already restored with the fixed configuration.
        if (i == kSavedFilterSlot)
            continue;
        adc_reg_write_with_crc(spi, kSavedRateRegs[i], values[i]);
    }
}

void reset_chips(struct adc_state* st, int mode) {
    gpiod_direction_output(st->gpio_reset, 0);
    gpiod_direction_output(st->gpio_pdn, 0);
    msleep(kResetSleepMs);
    gpiod_direction_output(st->gpio_dclkio, 0);
    gpiod_direction_output(st->gpio_dclkmode, 0);
    gpiod_direction_output(st->gpio_slavedclkio, 0);
    gpiod_direction_output(st->gpio_slavedclkmode, 0);

    if (mode == ADC_MODE_SLAVE || mode == ADC_MODE_MASTER) {
        gpiod_direction_output(st->gpio_mode, 1);
        gpiod_direction_output(st->gpio_slavemode, 0);
        axis_reg_write(st->axis_base, regs::kFpgaDeviceMode, static_cast<u32>(mode));
    }

    gpiod_direction_output(st->gpio_reset, 1);
    gpiod_direction_output(st->gpio_pdn, 1);
    msleep(kResetSleepMs);
}

bool chip_identified(u32 id_a, u32 id_b) {
    return id_b == regs::kAdcIdBValue && id_a == regs::kAdcIdAValue;
}

int detect_chips(struct adc_state* st) {
    struct spi_device* const first = st->spi;
    struct spi_device* const second = st->slave_spi;
    adc_reg_write_with_crc(first, regs::kAdcReg25, 0xFF);
    adc_reg_write_with_crc(second, regs::kAdcReg25, 0xFF);
    adc_reg_write_with_crc(first, regs::kAdcReg25, 0xFF);
    adc_reg_write_with_crc(second, regs::kAdcReg25, 0xFF);

    // A read that fails leaves its value 0, which identifies no chip.
    u32 unused = 0, id_a_first = 0, id_a_second = 0, id_b_first = 0, id_b_second = 0;
    adc_reg_read_with_crc(first, regs::kAdcReg04, &unused);
    adc_reg_read_with_crc(second, regs::kAdcReg04, &unused);
    adc_reg_read_with_crc(first, regs::kAdcReg05, &unused);
    adc_reg_read_with_crc(second, regs::kAdcIdB, &id_b_second);
    adc_reg_read_with_crc(first, regs::kAdcIdA, &id_a_first);
    adc_reg_read_with_crc(second, regs::kAdcIdA, &id_a_second);
    adc_reg_read_with_crc(first, regs::kAdcIdB, &id_b_first);
    adc_reg_read_with_crc(second, regs::kAdcIdB, &id_b_second);

    st->channels_count = 0;
    if (!chip_identified(id_a_first, id_b_first))
        return -EIO;
    st->channels_count = chip_identified(id_a_second, id_b_second) ? 8 : 4;
    return 0;
}

void configure_chips(struct adc_state* st, const saved_registers& saved) {
    for (const init_write& w : kConfig) {
        for (int chip = 0; chip < (st->channels_count == 8 ? 2 : 1); ++chip) {
            u32 value = w.reg == regs::kAdcFilter ? saved.rate[chip][kSavedFilterSlot] : w.value;
            adc_reg_write_with_crc(chip == 0 ? st->spi : st->slave_spi, w.reg, value);
        }
    }
}

void set_up_rate(struct adc_state* st) {
    u32 mhz = 0;
    adc_odrval_read(st, &mhz);
    dev_info(&st->spi->dev, "millihertz: %u\n", mhz);
    st->sampling_size = 0;

    // When every rate reading failed (0), the divider is computed for the 10 Hz rate that the ADC
    // is programmed with just below, so that the FPGA paces samples at the ADC's own rate.
    const u32 adc_mhz = mhz > sampling::kMinAdcRate ? mhz : sampling::kMinAdcRate;
    u32 clk;
    axis_reg_read(st->axis_base, regs::kFpgaTimebase, &clk);
    axis_reg_write(st->axis_base, regs::kFpgaSampleDivider, regs::sample_divider(clk, mhz ? mhz : adc_mhz));
    adc_odrval_write(st, adc_mhz);
}

void restore_calibration(struct adc_state* st, const saved_registers& saved) {
    for (int c = 0; c < st->channels_count && c < saved.calib_channels; ++c) {
        struct spi_device* spi = adc_channel_spi(st, c);
        const u8 first = regs::kAdcGainCal(adc_channel_in_chip(c));
        for (unsigned i = 0; i < regs::kAdcCalibBytes; ++i)
            adc_reg_write_with_crc(spi, first + i, saved.calib[c][i]);
    }
}

} // namespace

int adc_init(struct adc_state* st, int mode) {
    saved_registers saved;
    save_calibration(st, saved);
    save_rate_registers(st->spi, saved.rate[0]);
    if (st->channels_count == 8)
        save_rate_registers(st->slave_spi, saved.rate[1]);

    axis_reg_write(st->axis_base, regs::kFpgaAcqEnable, 0);
    axis_reg_write(st->axis_base, regs::kFpgaTriggerMode, 0);
    axis_reg_write(st->axis_base, regs::kFpgaChannelMask, regs::kChannelMaskAll);

    reset_chips(st, mode);
    st->adc_rate = 0; // the chips run their own rate after a reset, until one is taken

    int ret = detect_chips(st);
    if (ret < 0)
        return ret;

    configure_chips(st, saved);
    set_up_rate(st);
    restore_calibration(st, saved);

    restore_rate_registers(st->spi, saved.rate[0]);
    if (st->channels_count == 8)
        restore_rate_registers(st->slave_spi, saved.rate[1]);
    // The ratio put back is not taken (the update register comes first): the chip runs at the
    // rate of the set-up above.
    st->adc_ratio_pending = true;
    return 0;
}
