// The attribute catalogue. Every setting of the unit is one attribute of these lists; the IIO core
// publishes the published lists as files, attribute access by name and the INI load and store use
// the configuration lists. The analog configuration list is the published list without its first
// entry (Raw) and without the read-only and system block at its end.
#include "driver/core/channels.h"

#include "driver/acquisition/sampling_frequency.h"
#include "driver/acquisition/settings.h"
#include "driver/acquisition/trigger.h"
#include "driver/analog/calibration.h"
#include "driver/analog/filter.h"
#include "driver/analog/front_end.h"
#include "driver/analog/measurement.h"
#include "driver/config/profiles.h"
#include "driver/core/adc_state.h"
#include "driver/core/regs.h"
#include "driver/io/counters.h"
#include "driver/io/dio.h"
#include "driver/io/pwm.h"
#include "driver/io/temperature.h"
#include "driver/io/trigger_output.h"
#include "driver/system/leds.h"
#include "driver/system/media.h"
#include "driver/system/services.h"
#include "driver/system/sysinfo.h"
#include "kernel/slab.h"
#include "kernel/string.h"

// Device-wide (one file however many channels carry it) and per-channel descriptors.
#define EXT_INFO(_name, _shared, _read, _write, _priv)                                                       \
    { .name = (_name), .shared = (_shared), .read = (_read), .write = (_write), .private_data = (_priv) }
// A null write handler marks the attribute as read-only. The configuration lists hold such entries
// too, for example the "...Available" ones, so code that walks a list has to test the handler
// before it calls it.
#define DEV_RO(_name, _read) EXT_INFO(_name, IIO_SHARED_BY_ALL, _read, nullptr, 0)
// The second argument is a prefix and not a function: DEV_RW("IniSave", ini_save) expands to
// ini_save_read and ini_save_write, the pair that DECLARE_ATTR_RW(ini_save) declares. Both halves
// must exist under those exact names or the list does not compile.
#define DEV_RW(_name, _prefix) EXT_INFO(_name, IIO_SHARED_BY_ALL, _prefix##_read, _prefix##_write, 0)
// IIO_SEPARATE gives each channel that carries the entry its own file. The channels share one
// list, so the handler has to tell them apart by its chan argument.
#define CHAN_RO(_name, _read) EXT_INFO(_name, IIO_SEPARATE, _read, nullptr, 0)
#define CHAN_RW(_name, _prefix) EXT_INFO(_name, IIO_SEPARATE, _prefix##_read, _prefix##_write, 0)
// Takes the enumeration object itself and stores its address, so the object must live as long as
// the lists do.
#define DEV_ENUM(_name, _e) IIO_ENUM(_name, IIO_SHARED_BY_ALL, &(_e))
#define CHAN_ENUM(_name, _e) IIO_ENUM(_name, IIO_SEPARATE, &(_e))
// The enumeration's address travels as an integer in private_data, and
// custom_iio_enum_available_read casts it back. Any other kind of value in this slot would be
// dereferenced as a struct iio_enum.
#define DEV_ENUM_AVAILABLE(_name, _e)                                                                        \
    EXT_INFO(_name, IIO_SHARED_BY_ALL, custom_iio_enum_available_read, nullptr, (uintptr_t) & (_e))
#define CHAN_ENUM_AVAILABLE(_name, _e)                                                                       \
    EXT_INFO(_name, IIO_SEPARATE, custom_iio_enum_available_read, nullptr, (uintptr_t) & (_e))
// The lists carry no length; the entry with a null name ends them. It must stay last: entries
// placed after it would not be reached, and a walk over a list without it would run off the array.
#define END_OF_LIST EXT_INFO(nullptr, IIO_SEPARATE, nullptr, nullptr, 0)

// One digital line's mode and level, under both spellings of the line name.
#define DIO_LINE(_n)                                                                                         \
    DEV_ENUM("Dio1." #_n "Mode", dio##_n##_mode_enum),                                                       \
        DEV_ENUM_AVAILABLE("Dio1." #_n "ModeAvailable", dio##_n##_mode_enum),                                \
        DEV_ENUM("DIO1." #_n "Mode", dio##_n##_mode_enum),                                                   \
        DEV_ENUM_AVAILABLE("DIO1." #_n "ModeAvailable", dio##_n##_mode_enum),                                \
        DEV_ENUM("Dio1." #_n "Data", dio##_n##_data_enum),                                                   \
        DEV_ENUM_AVAILABLE("Dio1." #_n "DataAvailable", dio##_n##_data_enum),                                \
        DEV_ENUM("DIO1." #_n "Data", dio##_n##_data_enum),                                                   \
        DEV_ENUM_AVAILABLE("DIO1." #_n "DataAvailable", dio##_n##_data_enum)

// The generator number becomes both part of the name and a template argument: PWM_GENERATOR(2)
// publishes "Pwm2DutyCycle" through pwm_duty_cycle_read<2>. The two "Available" readers take no
// number, so the four generators share them and report the same limits.
#define PWM_GENERATOR(_n)                                                                                    \
    EXT_INFO("Pwm" #_n "CarrierFrequency", IIO_SHARED_BY_ALL, pwm_carrier_frequency_read<_n>,                \
             pwm_carrier_frequency_write<_n>, 0),                                                            \
        DEV_RO("Pwm" #_n "CarrierFrequencyAvailable", pwm_carrier_frequency_available_read),                 \
        EXT_INFO("Pwm" #_n "DutyCycle", IIO_SHARED_BY_ALL, pwm_duty_cycle_read<_n>,                          \
                 pwm_duty_cycle_write<_n>, 0),                                                               \
        DEV_RO("Pwm" #_n "DutyCycleAvailable", pwm_duty_cycle_available_read)

// Entries 2 to 140 of the analog published list: exactly the analog configuration list.
#define AIN_CONFIGURATION_ENTRIES                                                                            \
    DEV_RW("Model", model), DEV_ENUM("DeviceMode", device_mode_enum),                                        \
        DEV_ENUM_AVAILABLE("DeviceModeAvailable", device_mode_enum),                                         \
                                                                                                             \
        DIO_LINE(1), DIO_LINE(2), DIO_LINE(3), DIO_LINE(4),                                                  \
                                                                                                             \
        DEV_ENUM("Dio1Data", dio_data_enum), DEV_RO("Dio1DataAvailable", dio_data_available_read),           \
        DEV_ENUM("DIO1Data", dio_data_enum), DEV_RO("DIO1DataAvailable", dio_data_available_read),           \
                                                                                                             \
        PWM_GENERATOR(1), PWM_GENERATOR(2), PWM_GENERATOR(3), PWM_GENERATOR(4),                              \
                                                                                                             \
        DEV_RW("Encoder1Max", rotary_encoder1_max),                                                          \
        DEV_RO("Encoder1MaxAvailable", rotary_encoder1_max_available_read),                                  \
        DEV_RW("Encoder2Max", rotary_encoder2_max),                                                          \
        DEV_RO("Encoder2MaxAvailable", rotary_encoder2_max_available_read),                                  \
        DEV_RW("Counter1Max", counter1_max), DEV_RO("Counter1MaxAvailable", counter_max_available_read),     \
        DEV_RW("Counter2Max", counter2_max), DEV_RO("Counter2MaxAvailable", counter_max_available_read),     \
        DEV_RW("Counter3Max", counter3_max), DEV_RO("Counter3MaxAvailable", counter_max_available_read),     \
        DEV_RW("Counter4Max", counter4_max), DEV_RO("Counter4MaxAvailable", counter_max_available_read),     \
        DEV_RW("VirtualCounterMax", virtual_counter_max),                                                    \
        DEV_RO("VirtualCounterMaxAvailable", virtual_counter_max_available_read),                            \
        DEV_RW("VirtualTimerInterval", virtual_timer_interval),                                              \
        DEV_RO("VirtualTimerIntervalAvailable", virtual_timer_interval_available_read),                      \
                                                                                                             \
        DEV_RW("SamplingFrequency", sampling_frequency),                                                     \
        DEV_RO("SamplingFrequencyAvailable", sampling_frequency_available_read),                             \
        DEV_RW("TriggerSource", trigger_source),                                                             \
        DEV_RO("TriggerSourceAvailable", trigger_source_available_read),                                     \
        DEV_ENUM("TriggerMode", trigger_mode_enum),                                                          \
        DEV_ENUM_AVAILABLE("TriggerModeAvailable", trigger_mode_enum),                                       \
                                                                                                             \
        CHAN_RW("TriggerLevel", trigger_level),                                                              \
        CHAN_RO("TriggerLevelAvailable", trigger_level_available_read),                                      \
        CHAN_ENUM("TriggerEdge", trigger_edge_source_enum),                                                  \
        CHAN_ENUM_AVAILABLE("TriggerEdgeAvailable", trigger_edge_source_enum),                               \
        CHAN_ENUM("FilterType", filter_type_enum),                                                           \
        CHAN_ENUM_AVAILABLE("FilterTypeAvailable", filter_type_enum),                                        \
        CHAN_ENUM("SincOrder", sinc_filter_order_enum),                                                      \
        CHAN_ENUM_AVAILABLE("SincOrderAvailable", sinc_filter_order_enum),                                   \
        CHAN_ENUM("Sinc3With50Hz60HzRejection", sinc3_filter_with_50hz_60hz_rejection_enum),                 \
        CHAN_ENUM_AVAILABLE("Sinc3With50Hz60HzRejectionAvailable",                                           \
                            sinc3_filter_with_50hz_60hz_rejection_enum),                                     \
        CHAN_ENUM("WidebandBandwidthScale", wideband_filter_bandwidth_enum),                                 \
        CHAN_ENUM_AVAILABLE("WidebandBandwidthScaleAvailable", wideband_filter_bandwidth_enum),              \
        CHAN_RW("InputTypeAvailable", input_type_available),                                                 \
        CHAN_RW("InputTypeAvailableValue", input_type_available_value), CHAN_RW("InputType", input_type),    \
        CHAN_RW("InputRange", input_range), CHAN_RO("InputRangeAvailable", input_range_available_read),      \
        CHAN_RW("ImpedanceAvailable", impedance_available), CHAN_RW("Impedance", impedance),                 \
        CHAN_RW("CurrentMaxAvailable", current_max_available), CHAN_RW("CurrentMax", current_max),           \
        CHAN_RW("CurrentMode", current_mode), CHAN_RW("GainCalibration", gain_calibration),                  \
        CHAN_RO("GainCalibrationAvailable", gain_calibration_available_read),                                \
                                                                                                             \
        DEV_ENUM("OfflineMode", offline_mode_enum),                                                          \
        DEV_ENUM_AVAILABLE("OfflineModeAvailable", offline_mode_enum),                                       \
        CHAN_RW("OffsetCalibration", offset_calibration),                                                    \
        CHAN_RO("OffsetCalibrationAvailable", offset_calibration_available_read),                            \
        DEV_ENUM("TransferMode", transfer_mode_enum),                                                        \
        DEV_ENUM_AVAILABLE("TransferModeAvailable", transfer_mode_enum),                                     \
        DEV_RW("SamplingSize", sampling_size),                                                               \
        DEV_RO("SamplingSizeAvailable", sampling_size_available_read),                                       \
        DEV_RW("PretriggerSampleSize", pretrigger_sample_size),                                              \
        DEV_RO("PretriggerSampleSizeAvailable", pretrigger_sample_size_available_read),                      \
        DEV_ENUM("SaveFormat", save_format_enum),                                                            \
        DEV_ENUM_AVAILABLE("SaveFormatAvailable", save_format_enum), CHAN_ENUM("Save", save_enum),           \
        CHAN_ENUM_AVAILABLE("SaveAvailable", save_enum), DEV_RW("SaveTime", save_time),                      \
        DEV_RO("SaveTimeAvailable", save_time_available_read), CHAN_RW("Rsense", rsense),                    \
        CHAN_RW("AccelSensitivity", accel_sensitivity), DEV_RO("raw_address", raw_address_read),             \
        DEV_RO("axis_address", axis_address_read), CHAN_RW("OfflineScale", offline_scale),                   \
        CHAN_RW("OfflineMax", offline_max), CHAN_RW("OfflineMin", offline_min),                              \
        DEV_ENUM("OfflineStatus", offline_status_enum),                                                      \
        DEV_ENUM_AVAILABLE("OfflineStatusAvailable", offline_status_enum),                                   \
        DEV_ENUM("led_status", led_status_enum), DEV_ENUM_AVAILABLE("led_statusAvailable", led_status_enum), \
        DEV_RO("usb_status", usb_status_read), DEV_ENUM("TriggerOutputLevel", trigger_output_level_enum),    \
        DEV_ENUM_AVAILABLE("TriggerOutputLevelAvailable", trigger_output_level_enum),                        \
        DEV_RW("TriggerOutputWidth", trigger_output_width),                                                  \
        DEV_RO("TriggerOutputWidthAvailable", trigger_output_width_available_read),                          \
        DEV_RW("ModbusPort", modbus_port), DEV_RO("ModbusPortAvailable", modbus_port_available_read),        \
        DEV_RW("DisplayName", display_name), DEV_RO("DisplayNameAvailable", display_name_available_read),    \
        DEV_ENUM("Connection", connection_enum), DEV_ENUM_AVAILABLE("ConnectionAvailable", connection_enum)

// All analog channels of both models point at this one array. It is also the only published list
// with device-wide entries, since the MIN and DIN lists hold per-channel ones alone. A new setting
// that belongs in profiles goes into AIN_CONFIGURATION_ENTRIES; one added directly here is
// published but stays out of the configuration list.
const struct iio_chan_spec_ext_info adc_ext_info[] = {
    CHAN_RO("Raw", ain_raw_read),
    AIN_CONFIGURATION_ENTRIES,

    // Read-only and system attributes: published, never stored in a configuration.
    DEV_RO("Version", version_read),
    DEV_RO("MemInfo", mem_info_read),
    DEV_RW("SystemTime", system_time),
    DEV_RO("SystemTimeAvailable", system_time_available_read),
    DEV_RW("Hostname", hostname),
    DEV_RO("HostnameAvailable", hostname_available_read),
    DEV_RO("MachineId", machine_id_read),
    DEV_ENUM("DeviceStatus", device_status_enum),
    DEV_ENUM("UsbOtgStatus", usb_otg_status_enum),
    DEV_ENUM("TfCardStatus", tf_card_status_enum),
    DEV_RO("Eth0Status", eth0_status_read),
    DEV_RO("OfflineSaveDirectoryAvailable", offline_save_directory_available_read),
    DEV_RO("Temp1", temp1_read),
    DEV_RO("Temp2", temp2_read),
    DEV_RO("Temp3", temp3_read),
    DEV_RO("Temp4", temp4_read),
    DEV_RW("Network", network),
    DEV_RO("NetworkAvailable", network_available_read),
    DEV_RO("Resolution", resolution_read),
    DEV_RO("Vref", vref_read),
    CHAN_RO("InputGain", input_gain_read),
    DEV_RW("InternalTemp", internal_temp),
    CHAN_RO("ScaleMultiplier", scale_multiplier_read),
    CHAN_RO("ScaleDivisor", scale_divisor_read),
    DEV_RW("IniDelete", ini_delete),
    DEV_RO("IniDeleteAvailable", ini_delete_available_read),
    DEV_RW("IniLoad", ini_load),
    DEV_RO("IniLoadAvailable", ini_load_available_read),
    DEV_RW("IniSave", ini_save),
    DEV_RO("IniSaveAvailable", ini_save_available_read),
    DEV_RO("BufferSize", buffer_size_read),
    DEV_RO("iio_buffer_size", iio_buffer_size_read),
    DEV_RO("ring_buffer_size", ring_buffer_size_read),
    DEV_RO("freq2count", freq2count_read),
    CHAN_RO("Voltage", voltage_read),
    DEV_RW("Encoder1", rotary_encoder1),
    DEV_RO("Encoder1Available", rotary_encoder1_available_read),
    DEV_RW("Encoder2", rotary_encoder2),
    DEV_RO("Encoder2Available", rotary_encoder2_available_read),
    CHAN_RO("Sinc3BandwidthScale", sinc3_bandwidth_scale_read),
    CHAN_RO("Sinc6BandwidthScale", sinc6_bandwidth_scale_read),
    CHAN_RO("Bandwidth", bandwidth_read),

    DEV_RW("Frequency1", freq1),
    DEV_RO("Frequency1Available", freq_available_read),
    DEV_RW("Frequency2", freq2),
    DEV_RO("Frequency2Available", freq_available_read),
    DEV_RW("Frequency3", freq3),
    DEV_RO("Frequency3Available", freq_available_read),
    DEV_RW("Frequency4", freq4),
    DEV_RO("Frequency4Available", freq_available_read),
    DEV_RW("Counter1", counter1),
    DEV_RO("Counter1Available", counter_available_read),
    DEV_RW("Counter2", counter2),
    DEV_RO("Counter2Available", counter_available_read),
    DEV_RW("Counter3", counter3),
    DEV_RO("Counter3Available", counter_available_read),
    DEV_RW("Counter4", counter4),
    DEV_RO("Counter4Available", counter_available_read),
    DEV_RW("VirtualCounter", virtual_counter),
    DEV_RO("VirtualCounterAvailable", virtual_counter_available_read),
    DEV_RO("readable", readable_read),
    DEV_RO("writable", writable_read),
    DEV_RW("lateness", lateness),
    DEV_RO("lateness_avg", lateness_avg_read),
    DEV_RO("lateness_max", lateness_max_read),
    DEV_RW("lost_packets", lost_packets),
    DEV_RW("sample_size", sample_size),
    DEV_RO("tcp_no_delay", tcp_no_delay_read),
    DEV_RW("VirtualTimerValue", virtual_timer_value),
    DEV_RO("VirtualTimerValueAvailable", virtual_timer_value_available_read),
    DEV_RW("Encryption", encryption),
    DEV_RO("EncryptionAvailable", encryption_available_read),
    DEV_RO("SamplingStatus", sampling_status_read),
    DEV_RO("SamplingStatusAvailable", sampling_status_available_read),
    DEV_RW("client_status", client_status),
    DEV_RO("DioList", dio_list_read),
    DEV_RO("DIOList", dio_list_DIO_read),
    DEV_RO("CounterList", counter_list_read),
    DEV_RO("FrequencyList", frequency_list_read),
    DEV_RO("TempList", temp_list_read),
    DEV_RO("EncoderList", rotary_encoder_list_read),
    DEV_RO("PwmList", pwm_list_read),
    END_OF_LIST,
};

// Expanding the same macro as adc_ext_info keeps names, handlers and order identical in both
// lists, so a setting cannot be published with one handler and loaded with another.
const struct iio_chan_spec_ext_info adc_new_ext_info[] = {
    AIN_CONFIGURATION_ENTRIES,
    END_OF_LIST,
};

// The MIN channels carry a counter-style value: its trigger level, Save flag and source.
#define MIN_CONFIGURATION_ENTRIES(_n)                                                                        \
    EXT_INFO("TriggerLevel", IIO_SEPARATE, min_trigger_level_read<trigger::kMin##_n>,                        \
             min_trigger_level_write<trigger::kMin##_n>, 0),                                                 \
        CHAN_RO("TriggerLevelAvailable", min_trigger_level_available_read<trigger::kMin##_n>),               \
        CHAN_ENUM("Save", save_min##_n##_enum), CHAN_ENUM_AVAILABLE("SaveAvailable", save_min##_n##_enum),   \
        CHAN_ENUM("Source", min##_n##_source_enum),                                                          \
        CHAN_ENUM_AVAILABLE("SourceAvailable", min##_n##_source_enum)

// The macro argument selects the input at compile time: 1 gives
// min_trigger_level_read<trigger::kMin1>, save_min1_enum and min1_source_enum. min_raw_read gets
// no such argument and is the same function in both MIN lists.
const struct iio_chan_spec_ext_info min1_ext_info[] = {
    CHAN_RO("Raw", min_raw_read),
    MIN_CONFIGURATION_ENTRIES(1),
    END_OF_LIST,
};
// The published list without "Raw", because a live sample is not a setting that a profile could
// restore.
const struct iio_chan_spec_ext_info min1_new_ext_info[] = {
    MIN_CONFIGURATION_ENTRIES(1),
    END_OF_LIST,
};
// Differs from min1_ext_info only in the macro argument, so a change to the MIN attributes belongs
// in MIN_CONFIGURATION_ENTRIES, where both inputs pick it up.
const struct iio_chan_spec_ext_info min2_ext_info[] = {
    CHAN_RO("Raw", min_raw_read),
    MIN_CONFIGURATION_ENTRIES(2),
    END_OF_LIST,
};
// Must keep the same macro argument as min2_ext_info; with 1 here, settings stored for MIN2 would
// act on MIN1.
const struct iio_chan_spec_ext_info min2_new_ext_info[] = {
    MIN_CONFIGURATION_ENTRIES(2),
    END_OF_LIST,
};

// Unlike the analog and MIN entries, these include no trigger level. "Save" uses an enumeration of
// its own, and "Mask" is a plain read and write pair.
#define DIN_CONFIGURATION_ENTRIES                                                                            \
    CHAN_ENUM("Save", save_dio_enum), CHAN_ENUM_AVAILABLE("SaveAvailable", save_dio_enum),                   \
        CHAN_RW("Mask", dio_mask), CHAN_RO("MaskAvailable", dio_mask_available_read)

// One list serves the digital channel of both models, although its channel number is 6 in one and
// 10 in the other.
const struct iio_chan_spec_ext_info dio_ext_info[] = {
    CHAN_RO("Raw", din_raw_read),
    DIN_CONFIGURATION_ENTRIES,
    END_OF_LIST,
};
// Holds what a profile can keep for DIN1: the Save choice and the mask, each with its "Available"
// companion.
const struct iio_chan_spec_ext_info dio_new_ext_info[] = {
    DIN_CONFIGURATION_ENTRIES,
    END_OF_LIST,
};

namespace {

// The kind decides the attribute lists, the IIO type and the signedness of a channel. It is passed
// explicitly because the number alone cannot tell: channel 4 is MIN1 on the 4-channel model and
// AIN5 on the 8-channel one.
enum class channel_kind { analog, min1, min2, din1 };

// Pairs the two lists of one kind so that they are always chosen together. The pointers refer to
// the static arrays above and own nothing.
struct channel_lists {
    const struct iio_chan_spec_ext_info* published;
    const struct iio_chan_spec_ext_info* configuration;
};

// Being constexpr, it can be evaluated while the channel tables are built, which works because the
// addresses of the static lists are constants.
constexpr channel_lists lists_of(channel_kind kind) {
    switch (kind) {
    case channel_kind::min1:
        return {min1_ext_info, min1_new_ext_info};
    case channel_kind::min2:
        return {min2_ext_info, min2_new_ext_info};
    case channel_kind::din1:
        return {dio_ext_info, dio_new_ext_info};
    // Analog leaves the switch and takes the final return, so every path returns a value. With no
    // default label, a compiler that warns about unhandled enumerators can still point out a kind
    // added later.
    case channel_kind::analog:
        break;
    }
    return {adc_ext_info, adc_new_ext_info};
}

// A channel whose number is also its scan index and the index of the state's per-channel arrays;
// samples are 32 bits in 32, in CPU byte order, signed for the analog inputs only.
constexpr struct iio_chan_spec adc_channel(channel_kind kind, int number, unsigned long address,
                                           const char* name) {
    const channel_lists lists = lists_of(kind);
    // The empty braces zero the whole record first, so fields not assigned below are 0 or null and
    // not indeterminate.
    struct iio_chan_spec chan {};
    // Only the MIN channels are counts. DIN1 is published as a voltage channel although it carries
    // digital lines, so the type does not separate it from the analog inputs; its unsigned samples
    // do.
    chan.type = (kind == channel_kind::min1 || kind == channel_kind::min2) ? IIO_COUNT : IIO_VOLTAGE;
    chan.channel = number;
    // The FPGA register that the table names for this channel, such as regs::kFpgaLatestSample(3)
    // for AIN4 or regs::kFpgaDio for DIN1.
    chan.address = address;
    // Scan indexes must be unique within a device and fix the order of channels in a buffered
    // sample. Using the number gives AIN1 to AIN4 indexes 0 to 3 and then, on the 4-channel model,
    // MIN1 4, MIN2 5 and DIN1 6.
    chan.scan_index = number;
    // With 32 real bits in 32 storage bits there is nothing to shift or mask. The sign character
    // is what makes a reader take an analog sample as two's complement and a MIN or DIN sample as
    // a plain unsigned value.
    chan.scan_type = {.sign = kind == channel_kind::analog ? 's' : 'u',
                      .realbits = 32,
                      .storagebits = 32,
                      .shift = 0,
                      .repeat = 0,
                      .endianness = IIO_CPU};
    chan.ext_info = lists.published;
    // The second list sits beside the published one in the same record, so code that holds a
    // channel can reach its storable settings without knowing the channel's kind.
    chan.ext_info_new = lists.configuration;
    chan.extend_name = name;
    // By IIO convention this makes the channel number part of the file names, which keeps channels
    // of the same type apart.
    chan.indexed = 1;
    return chan;
}

} // namespace

// Each entry's position equals its channel number, so a number can index this array directly; keep
// it so when editing. The explicit bound of 7 rejects an extra entry at compile time, but a
// removed one would leave a zeroed channel at the end.
const struct iio_chan_spec rt604k_adc_channels4[7] = {
    adc_channel(channel_kind::analog, 0, regs::kFpgaLatestSample(0), "AIN1"),
    adc_channel(channel_kind::analog, 1, regs::kFpgaLatestSample(1), "AIN2"),
    adc_channel(channel_kind::analog, 2, regs::kFpgaLatestSample(2), "AIN3"),
    adc_channel(channel_kind::analog, 3, regs::kFpgaLatestSample(3), "AIN4"),
    adc_channel(channel_kind::min1, 4, regs::kFpgaMin1Latest, "MIN1"),
    adc_channel(channel_kind::min2, 5, regs::kFpgaMin2Latest, "MIN2"),
    adc_channel(channel_kind::din1, 6, regs::kFpgaDio, "DIN1"),
};

// Numbers 0 to 3 belong to the first ADC and 4 to 7 to the second, which moves MIN1, MIN2 and DIN1
// up to 8, 9 and 10. Per-channel state arrays are indexed by these numbers, so 11 channels fit
// well within ADC_MAX_CHANNEL_SLOTS (64).
const struct iio_chan_spec rt604k_adc_channels8[11] = {
    adc_channel(channel_kind::analog, 0, regs::kFpgaLatestSample(0), "AIN1"),
    adc_channel(channel_kind::analog, 1, regs::kFpgaLatestSample(1), "AIN2"),
    adc_channel(channel_kind::analog, 2, regs::kFpgaLatestSample(2), "AIN3"),
    adc_channel(channel_kind::analog, 3, regs::kFpgaLatestSample(3), "AIN4"),
    adc_channel(channel_kind::analog, 4, regs::kFpgaLatestSample(4), "AIN5"),
    adc_channel(channel_kind::analog, 5, regs::kFpgaLatestSample(5), "AIN6"),
    adc_channel(channel_kind::analog, 6, regs::kFpgaLatestSample(6), "AIN7"),
    adc_channel(channel_kind::analog, 7, regs::kFpgaLatestSample(7), "AIN8"),
    adc_channel(channel_kind::min1, 8, regs::kFpgaMin1Latest, "MIN1"),
    adc_channel(channel_kind::min2, 9, regs::kFpgaMin2Latest, "MIN2"),
    adc_channel(channel_kind::din1, 10, regs::kFpgaDio, "DIN1"),
};

namespace {

// The two counts differ: channels_count is the number of analog inputs and serves as the lookup
// key, while num_channels is the length of the table with MIN1, MIN2 and DIN1 included, for
// example 4 against 7.
struct channel_set {
    int channels_count;
    const struct iio_chan_spec* channels;
    int num_channels;
};

// The lengths come from the arrays themselves, so they follow a table whose size changes. The keys
// 4 and 8 are the values that detect_chips stores in channels_count.
constexpr channel_set kChannelSets[] = {
    {4, rt604k_adc_channels4, static_cast<int>(ARRAY_SIZE(rt604k_adc_channels4))},
    {8, rt604k_adc_channels8, static_cast<int>(ARRAY_SIZE(rt604k_adc_channels8))},
};

// Both public getters go through this lookup, so the table and the length they return for one
// count come from the same row. The result points into static storage.
const channel_set* channel_set_of(int channels_count) {
    for (const channel_set& set : kChannelSets) {
        if (set.channels_count == channels_count)
            return &set;
    }
    // Reached for a count other than 4 or 8, including the 0 that detect_chips leaves when the
    // first chip does not identify itself.
    return nullptr;
}

} // namespace

// Null for an unsupported count, so a caller has to check the result before it registers the
// channels. Call it with the count found by detection and pass the same count to
// rt604k_adc_channels_num_get.
const struct iio_chan_spec* rt604k_adc_channels_get(int channels_count) {
    const channel_set* set = channel_set_of(channels_count);
    return set ? set->channels : nullptr;
}

// Returns 0 exactly where the table getter returns null, so a loop bounded by this number does not
// touch the null table.
int rt604k_adc_channels_num_get(int channels_count) {
    const channel_set* set = channel_set_of(channels_count);
    return set ? set->num_channels : 0;
}

// Lists the names of the enumeration in priv, separated by commas and ended by a newline. Items
// "Off", null and "On" give "Off,On," (7 characters), whose last comma then becomes the newline,
// so "Off\,On" plus newline is returned with length 7.
ssize_t custom_iio_enum_available_read(struct iio_dev*, uintptr_t priv, const struct iio_chan_spec*,
                                       char* buf) {
    const struct iio_enum* e = reinterpret_cast<const struct iio_enum*>(priv);
    if (e->num_items == 0)
        return 0;
    size_t len = 0;
    for (unsigned int i = 0; i < e->num_items; ++i) {
        // Blank items are gaps in the numbering. Skipping them avoids empty fields between commas,
        // but it also means that a name's place in the listing need not be its enumeration value.
        if (!e->items[i] || !e->items[i][0])
            continue;
        // scnprintf returns the characters really stored, without the terminator, so len stays
        // below PAGE_SIZE and the remaining size never reaches 0. snprintf would return the
        // untruncated length, and PAGE_SIZE - len could then wrap to a huge value.
        len += scnprintf(buf + len, PAGE_SIZE - len, "%s,", e->items[i]);
    }
    // Needed when there are items but all of them are blank: len - 1 would wrap and the store
    // below would land outside the buffer.
    if (len == 0)
        return 0;
    // Overwrites the last character instead of appending one, so the length stays the same and no
    // further room is needed.
    buf[len - 1] = '\n';
    return static_cast<ssize_t>(len);
}

// Refuses every request. Sample values are read through the "Raw" entries of the attribute lists,
// and adc_channel sets none of the fields that would ask IIO for standard value files.
int adc_read_raw(struct iio_dev*, const struct iio_chan_spec*, int*, int*, long) {
    return -1;
}
// The writing counterpart refuses as well; settings are changed through the write handlers in the
// attribute lists.
int adc_write_raw(struct iio_dev*, const struct iio_chan_spec*, int, int, long) {
    return -1;
}

namespace {

// The debug interface has a single address space: 0x000 to 0x0FF is the first ADC, 0x100 to 0x1FF
// the second, and the FPGA window keeps its own register addresses above them. The ranges must not
// overlap, because adc_reg_access takes the first one that matches.
constexpr unsigned kDebugFirstAdcLast = 0x0FF;
constexpr unsigned kDebugSecondAdcFirst = 0x100;
constexpr unsigned kDebugSecondAdcLast = 0x1FF;

// Performs one ADC access for adc_reg_access, which already holds the lock. A null readval means a
// write of writeval; otherwise writeval is ignored and the register is read.
int adc_debug_access(struct spi_device* spi, unsigned reg, unsigned writeval, unsigned* readval) {
    if (!readval)
        return adc_reg_write_with_crc(spi, reg, writeval);
    u32 value;
    int ret = adc_reg_read_with_crc(spi, reg, &value);
    // The caller's value is stored only after a successful read, so on an error *readval keeps
    // what it had and the error code alone tells the outcome.
    if (ret == 0)
        *readval = value;
    return ret;
}

} // namespace

// Follows the IIO debugfs convention that a null readval asks for a write. The lock is held until
// return so that the access cannot fall between the steps of another hardware sequence; the
// register functions do not take it themselves, so there is no deadlock.
int adc_reg_access(struct iio_dev* indio_dev, unsigned reg, unsigned writeval, unsigned* readval) {
    struct adc_state* st = adc_state_of(indio_dev);
    mutex_guard guard(st->lock);
    // reg is unsigned, so this one comparison covers the whole range from 0.
    if (reg <= kDebugFirstAdcLast)
        return adc_debug_access(st->spi, reg, writeval, readval);
    if (reg >= kDebugSecondAdcFirst && reg <= kDebugSecondAdcLast)
        return adc_debug_access(st->slave_spi, reg & 0xFF, writeval, readval);
    // FPGA registers are whole words: an address between two registers names none.
    if (reg >= regs::kFpgaBase && reg <= regs::kFpgaLast && (reg & 3) == 0) {
        if (readval) {
            u32 value;
            // Reads into a local u32, the type that axis_reg_read fills, and then hands the value
            // over as the unsigned int of the debug interface.
            axis_reg_read(st->axis_base, reg, &value);
            *readval = value;
        } else {
            axis_reg_write(st->axis_base, reg, writeval);
        }
        return 0;
    }
    // Reached for the gap between 0x1FF and the FPGA base, for addresses past the last FPGA
    // register and for unaligned ones. For example, 0x1056 & 3 is 2, so it is refused. No register
    // has been touched at this point.
    return -EINVAL;
}

namespace {

// Holds just the null terminator: the group exists so that adc_info has a valid one to point at,
// while the settings come from the channels' lists.
struct attribute* adc_attributes[] = {nullptr};
const struct attribute_group adc_group = {.name = nullptr, .attrs = adc_attributes};
// These callbacks are shared by both models; what differs between them is the channel table, which
// the getters above supply separately.
const struct iio_info adc_info = {
    .attrs = &adc_group,
    .read_raw = adc_read_raw,
    .write_raw = adc_write_raw,
    .debugfs_reg_access = adc_reg_access,
};

} // namespace

// adc_info has internal linkage, so other files get it through this function. The record is static
// and const: the pointer stays valid while the driver is loaded, and the caller must not free it.
const struct iio_info* adc_info_get(void) {
    return &adc_info;
}
