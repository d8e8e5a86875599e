// The per-device state record of the acquisition unit, kept in the IIO device's private area.
// Fields are in declaration order; probe constructs the record value-initialised (every field zero)
// in the device's private area and sets the start values.
// Settings that handlers read or write without `lock` are relaxed atomics: each is a value of its
// own, and nothing else is ordered by it.
#pragma once

#include <atomic>

#include "iio/iio.h"
#include "kernel/gpio.h"
#include "kernel/kthread.h"
#include "kernel/mutex.h"
#include "kernel/spi.h"
#include "kernel/types.h"

// Slots of the per-channel arrays indexed by IIO channel number (the set uses at most 11).
#define ADC_MAX_CHANNEL_SLOTS 64
// Analog inputs AIN1..AIN8.
#define ADC_MAX_ANALOG_CHANNELS 8
// Save flags of AIN1..AIN8, MIN1, MIN2 and DIN1.
#define ADC_SAVE_FLAG_COUNT 11
// Size of the record's long text slots (lists, display name, encryption result).
#define ADC_TEXT_SIZE 4096
// Temporary files that system commands write their output into, and the host name's pair of tools
// (driver/system/shell.h).
#define ADC_COMMAND_OUTPUTS 6

struct adc_state {
    struct spi_device* spi;       // first ADC, channels 0-3 (AIN1-AIN4)
    struct spi_device* slave_spi; // second ADC, channels 4-7 (AIN5-AIN8)
    void __iomem* axis_base;      // mapped FPGA register window
    // Serialises every hardware access sequence (ADC frames, FPGA read-modify-write) and the
    // state changes that span several fields. Register access functions never take it.
    struct mutex lock;

    struct gpio_desc* gpio_reset;
    struct gpio_desc* gpio_pdn;
    struct gpio_desc* gpio_mode;
    struct gpio_desc* gpio_dclkmode;
    struct gpio_desc* gpio_dclkio;
    struct gpio_desc* gpio_slavemode;
    struct gpio_desc* gpio_slavedclkmode;
    struct gpio_desc* gpio_slavedclkio;
    struct gpio_desc* gpio_ip;

    std::atomic<u32> trigger_mode;
    std::atomic<u32> sinc_filter_order[ADC_MAX_ANALOG_CHANNELS];
    std::atomic<u32> sinc3_rejection[ADC_MAX_ANALOG_CHANNELS];
    std::atomic<u32> transfer_mode;
    std::atomic<u32> save_format;
    std::atomic<s32> save_flags[ADC_SAVE_FLAG_COUNT];
    std::atomic<u32> save_time;
    std::atomic<u32> sampling_size;
    u32 buffer_size;
    u32 iio_buffer_size;
    u32 ring_buffer_size;
    struct task_struct* ip_recover_task;
    char offline_save_directory[256];
    std::atomic<u32> sampling_frequency; // millihertz
    // Trigger levels; stored under `lock` together with the refresh of the level registers.
    std::atomic<s32> ain_trigger_level[ADC_MAX_ANALOG_CHANNELS];
    std::atomic<u32> min1_trigger_level;
    std::atomic<u32> min2_trigger_level;
    u8 encryption_data[ADC_TEXT_SIZE];
    u32 encryption_length;
    s32 channels_count;
    std::atomic<u32> freq2count;
    // The lateness figures change together under `lock`; each reads on its own.
    std::atomic<u32> lateness;
    std::atomic<u32> lateness_max;
    std::atomic<u32> lateness_sum;
    std::atomic<u32> lateness_count;
    std::atomic<u32> lost_packets;
    std::atomic<u32> sample_size;
    std::atomic<bool> acquisition_idle;
    char model[256];
    bool init_in_progress;
    std::atomic<u32> rsense[ADC_MAX_ANALOG_CHANNELS];
    std::atomic<s64> accel_sensitivity[ADC_MAX_ANALOG_CHANNELS];
    std::atomic<u32> pretrigger_sample_size;
    std::atomic<u32> channel_filter_type[ADC_MAX_ANALOG_CHANNELS]; // 0 Wideband, 1 Sinc
    std::atomic<u32> sampling_status;
    char client_ip[256];
    u32 axis_address;
    u32 max_sampling_frequency; // millihertz
    // The input type lists and name slots are read and written under `lock`.
    char input_type_available[ADC_MAX_CHANNEL_SLOTS][ADC_TEXT_SIZE];
    char input_type_available_value[ADC_MAX_CHANNEL_SLOTS][ADC_TEXT_SIZE];
    char input_type_name[ADC_MAX_CHANNEL_SLOTS][64];
    char impedance[ADC_MAX_CHANNEL_SLOTS][64]; // under `lock`
    // Written only while the start-up configuration is applied.
    char impedance_available[ADC_TEXT_SIZE];
    std::atomic<u32> offline_mode;
    std::atomic<s64> offline_scale[ADC_MAX_CHANNEL_SLOTS];
    std::atomic<s64> offline_max[ADC_MAX_CHANNEL_SLOTS];
    std::atomic<s64> offline_min[ADC_MAX_CHANNEL_SLOTS];
    std::atomic<s64> din_mask;
    std::atomic<u32> offline_status;
    std::atomic<u32> led_status;
    s32 buffer_create_number;
    // Under `lock`, with the gain change they describe.
    u32 input_range_requested[ADC_MAX_CHANNEL_SLOTS];
    u32 input_range_applied[ADC_MAX_CHANNEL_SLOTS];
    struct task_struct* led_task;
    bool probe_done;
    std::atomic<u32> modbus_port;
    char display_name[ADC_TEXT_SIZE];
    std::atomic<u32> connection;
    // Each serialises one temporary output file (the command that writes it and the read of it, so
    // that two clients never see each other's half-written output), or the host name's two tools.
    struct mutex output_lock[ADC_COMMAND_OUTPUTS];
    // Trigger source enumeration of this model (4- or 8-channel items), set at registration.
    const struct iio_enum* trigger_source_enum;
    // The rate (millihertz) whose ratio the first ADC took last, 0 before any; and whether its ratio
    // registers may hold another ratio that it has not taken (a programming failed partway and
    // could not be undone). Both under `lock`.
    u32 adc_rate;
    bool adc_ratio_pending;
};
