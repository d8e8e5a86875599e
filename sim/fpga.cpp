// The FPGA register block model: register effects, counting, line levels and the analog path.
#include "sim/fpga.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <utility>

#include "sim/adc_chip.h"
#include "sim/adc_regs.h"
#include "sim/signal.h"

namespace sim {

using namespace fpga;

namespace {

constexpr u32 kAllBits = 0xFFFFFFFFu;
// DIO bits 4-7 and 12-15 carry nothing; the driver writes them back as read.
constexpr u32 kDioUnused = 0x0000F0F0;

// Front-end gain by PGA code: the code is the bit-reversed gain index, gain = 0.125 x 2^index.
constexpr double kPgaGain[8] = {0.125, 2.0, 0.5, 8.0, 0.25, 4.0, 1.0, 16.0};
// The ADC's input span: the front end clips its output at +-40.96/11 V, and the chip converts with
// 2^23 codes per 4.096 V.
constexpr double kAdcInputSpanVolts = 40.96 / 11.0;
constexpr double kCodesPerVolt = 8388608.0 / 4.096;

constexpr u64 kPinned = u64(1) << 32;

constexpr bool is_latest_sample(u32 reg) {
    return reg >= latest_sample(0) && reg < latest_sample(kAnalogChannels);
}
constexpr int latest_channel(u32 reg) {
    return static_cast<int>((reg - latest_sample(0)) / 4);
}
// The counter block (1..4) of a register between 0x1080 and 0x10df.
constexpr int block_of(u32 reg) {
    return static_cast<int>((reg - pwm_period(1)) / kBlockStride) + 1;
}

u64 floor_count(double count) {
    if (!(count > 0))
        return 0;
    if (count >= 1.8e19)
        return std::numeric_limits<u64>::max();
    return static_cast<u64>(std::floor(count));
}

// A non-negative count rolls over to 0 after `limit` (the full 32 bits when there is no limit).
u32 wrap_unsigned(double count, u32 limit) {
    const u64 c = floor_count(count);
    if (limit == kNoLimit)
        return static_cast<u32>(c);
    return static_cast<u32>(c % (u64(limit) + 1));
}

// A position counts both ways; with a limit it stays within 0..limit (one turn), without one it is
// a 32-bit two's-complement position.
u32 wrap_signed(double count, u32 limit) {
    const double clamped = std::clamp(std::floor(count), -9.0e18, 9.0e18);
    const s64 c = static_cast<s64>(clamped);
    if (limit == kNoLimit)
        return static_cast<u32>(static_cast<u64>(c));
    const s64 m = s64(limit) + 1;
    return static_cast<u32>(((c % m) + m) % m);
}

} // namespace

double Fpga::Accumulator::at(u64 t) const {
    if (held)
        return 0;
    const u64 dt = t > since_ns ? t - since_ns : 0;
    return base + rate * static_cast<double>(dt) / 1e9;
}

void Fpga::Accumulator::rebase(u64 t) {
    base = at(t);
    since_ns = t;
}

// ---- The register table: one row per register of the file, in register order. A word without a
// row reads as stored and keeps what is written, and a driver write to it is logged.

#define MACHINE_ID(_i)                                                                                       \
    {                                                                                                        \
        .reg = kMachineId0 + 4 * (_i), .name = "MachineId" #_i, .reset = kDefaultMachineId[_i],              \
        .read_only = kAllBits                                                                                \
    }

// PWM generator, counter and frequency meter n share one block of six words.
#define COUNTER_BLOCK(_n)                                                                                    \
    {.reg = pwm_period(_n), .name = "Pwm" #_n "Period"}, {.reg = pwm_duty(_n), .name = "Pwm" #_n "Duty"},    \
        {.reg = counter_value(_n),                                                                           \
         .name = "Counter" #_n,                                                                              \
         .on_write = &Fpga::clear_count,                                                                     \
         .on_read = &Fpga::read_counter,                                                                     \
         .on_poke = &Fpga::poke_count},                                                                      \
        {.reg = meter_periods(_n),                                                                           \
         .name = "Meter" #_n "Periods",                                                                      \
         .on_write = &Fpga::clear_meter,                                                                     \
         .on_read = &Fpga::read_meter,                                                                       \
         .on_poke = &Fpga::pin_meter},                                                                       \
        {.reg = meter_ticks(_n),                                                                             \
         .name = "Meter" #_n "Ticks",                                                                        \
         .read_only = kAllBits,                                                                              \
         .on_read = &Fpga::read_meter,                                                                       \
         .on_poke = &Fpga::pin_meter},                                                                       \
    {                                                                                                        \
        .reg = counter_max(_n), .name = "Counter" #_n "Max", .reset = kNoLimit                               \
    }

#define LATEST_SAMPLE(_n)                                                                                    \
    {                                                                                                        \
        .reg = latest_sample(_n - 1), .name = "Ain" #_n "Latest", .read_only = kAllBits,                     \
        .on_read = &Fpga::read_latest                                                                        \
    }

#define CHANNEL_TRIGGER(_n)                                                                                  \
    { .reg = channel_trigger(_n - 1), .name = "Ain" #_n "Trigger" }

const Fpga::Register Fpga::kRegisters[] = {
    MACHINE_ID(0),
    MACHINE_ID(1),
    MACHINE_ID(2),
    MACHINE_ID(3),
    {.reg = kVersion, .name = "Version", .reset = kDefaultVersion, .read_only = kAllBits},
    {.reg = kEnable,
     .name = "Enable",
     .unmodelled = kEnableUnused,
     .on_write = &Fpga::start_stop_stream,
     .on_read = &Fpga::read_run_status,
     .on_poke = &Fpga::poke_run_status},
    {.reg = kChannelMask, .name = "ChannelMask", .unmodelled = ~kMaskAll},
    {.reg = kDeviceMode, .name = "DeviceMode"},
    {.reg = kDivider, .name = "Divider"},
    {.reg = kSamplingSize, .name = "SamplingSize"},
    {.reg = kTriggerMode, .name = "TriggerMode"},
    {.reg = kTriggerSource, .name = "TriggerSource"},
    {.reg = kTriggerLevel, .name = "TriggerLevel"},
    {.reg = kVirtualCounterMax, .name = "VirtualCounterMax", .reset = kNoLimit},
    {.reg = kVirtualTimerInterval, .name = "VirtualTimerInterval"},
    {.reg = kVirtualTimerValue,
     .name = "VirtualTimerValue",
     .on_write = &Fpga::restart_virtual_timer,
     .on_read = &Fpga::read_virtual_timer,
     .on_poke = &Fpga::poke_virtual_timer},
    {.reg = kMinSource1, .name = "Min1Source"},
    {.reg = kMinSource2, .name = "Min2Source"},
    COUNTER_BLOCK(1),
    COUNTER_BLOCK(2),
    COUNTER_BLOCK(3),
    COUNTER_BLOCK(4),
    {.reg = kEncoder1,
     .name = "Encoder1",
     .on_write = &Fpga::clear_count,
     .on_read = &Fpga::read_encoder,
     .on_poke = &Fpga::poke_count},
    {.reg = kEncoder2,
     .name = "Encoder2",
     .on_write = &Fpga::clear_count,
     .on_read = &Fpga::read_encoder,
     .on_poke = &Fpga::poke_count},
    {.reg = kVirtualCounter,
     .name = "VirtualCounter",
     .on_write = &Fpga::clear_count,
     .on_read = &Fpga::read_virtual_counter,
     .on_poke = &Fpga::poke_count},
    {.reg = kFrontEndLow, .name = "FrontEndLow", .on_poke = &Fpga::poke_front_end},
    {.reg = kFrontEndHigh,
     .name = "FrontEndHigh",
     .on_write = &Fpga::latch_front_end,
     .on_poke = &Fpga::poke_front_end},
    {.reg = kEncoder1Max, .name = "Encoder1Max", .reset = kNoLimit},
    {.reg = kEncoder2Max, .name = "Encoder2Max", .reset = kNoLimit},
    {.reg = kTimebase, .name = "Timebase", .reset = kDefaultTimebaseHz, .read_only = kAllBits},
    LATEST_SAMPLE(1),
    LATEST_SAMPLE(2),
    LATEST_SAMPLE(3),
    LATEST_SAMPLE(4),
    LATEST_SAMPLE(5),
    LATEST_SAMPLE(6),
    LATEST_SAMPLE(7),
    LATEST_SAMPLE(8),
    {.reg = kLatestMin1,
     .name = "Min1Latest",
     .read_only = kAllBits,
     .on_read = &Fpga::read_min,
     .on_poke = &Fpga::pin_min},
    {.reg = kLatestMin2,
     .name = "Min2Latest",
     .read_only = kAllBits,
     .on_read = &Fpga::read_min,
     .on_poke = &Fpga::pin_min},
    {.reg = kDio,
     .name = "Dio",
     .unmodelled = kDioUnused,
     .on_write = &Fpga::keep_dio_levels,
     .on_read = &Fpga::read_dio,
     .on_poke = &Fpga::poke_dio},
    {.reg = kTriggerOutputWidth, .name = "TriggerOutputWidth"},
    {.reg = kTriggerOutputLevel, .name = "TriggerOutputLevel"},
    {.reg = kTriggerLevelValid, .name = "TriggerLevelValid", .reset = 1, .read_only = kAllBits},
    CHANNEL_TRIGGER(1),
    CHANNEL_TRIGGER(2),
    CHANNEL_TRIGGER(3),
    CHANNEL_TRIGGER(4),
    CHANNEL_TRIGGER(5),
    CHANNEL_TRIGGER(6),
    CHANNEL_TRIGGER(7),
    CHANNEL_TRIGGER(8),
};

#undef MACHINE_ID
#undef COUNTER_BLOCK
#undef LATEST_SAMPLE
#undef CHANNEL_TRIGGER

std::span<const Fpga::Register> Fpga::registers() {
    return kRegisters;
}

const Fpga::Register* Fpga::row_of(u32 reg) {
    static const std::array<const Register*, kRegisterCount> rows = [] {
        std::array<const Register*, kRegisterCount> index{};
        for (const Register& row : kRegisters)
            index[index_of(row.reg)] = &row;
        return index;
    }();
    return in_file(reg) ? rows[index_of(reg)] : nullptr;
}

const char* Fpga::register_name(u32 reg) {
    const Register* row = row_of(reg);
    return row ? row->name : nullptr;
}

Fpga::Fpga(kernel::Clock& clock, kernel::KernelLog& log, Signals& signals, AdcChip& first, AdcChip& second)
    : m_clock(clock), m_log(log), m_signals(signals), m_first(first), m_second(second) {
    for (const Register& row : kRegisters)
        reg_ref(row.reg) = row.reset;
}

u32 Fpga::read32(u32 offset) {
    return offset < kRegisterBytes ? read(kBase + offset) : 0;
}

void Fpga::write32(u32 offset, u32 value) {
    write(kBase + offset, value);
}

u32 Fpga::read(u32 reg) {
    if (!in_file(reg))
        return 0;
    const u64 t = m_clock.now_ns();
    // The latest samples come from the analog path, which needs no lock.
    if (is_latest_sample(reg))
        return read_latest(reg, t);
    std::lock_guard<std::mutex> guard(m_mutex);
    return read_locked(reg, t);
}

void Fpga::write(u32 reg, u32 value) {
    std::string report;
    u64 t;
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        t = m_clock.now_ns();
        m_write_log[m_write_count++ % kWriteLogSize] = {reg, value, t};
        if (in_file(reg)) {
            report = write_locked(reg, value, t);
        } else if (!m_reported_outside) {
            m_reported_outside = true;
            char line[128];
            std::snprintf(line, sizeof line,
                          "fpga: driver write 0x%08x to 0x%04x, not a word of the register file", value, reg);
            report = line;
        }
    }
    if (!report.empty())
        m_log.append(kernel::LogLevel::Warning, std::move(report), t);
    if (!in_file(reg))
        return;
    // Observers run on a snapshot of the list, with no lock held, so one may write the FPGA itself.
    std::shared_ptr<const std::vector<WriteObserver>> observers;
    {
        std::lock_guard<std::mutex> guard(m_observer_mutex);
        observers = m_observers;
    }
    if (observers)
        for (const auto& observer : *observers)
            observer(reg, value);
}

void Fpga::add_write_observer(WriteObserver observer) {
    std::lock_guard<std::mutex> guard(m_observer_mutex);
    auto grown = m_observers ? std::make_shared<std::vector<WriteObserver>>(*m_observers)
                             : std::make_shared<std::vector<WriteObserver>>();
    grown->push_back(std::move(observer));
    m_observers = std::move(grown);
}

std::vector<Fpga::WriteRecord> Fpga::write_log() const {
    std::lock_guard<std::mutex> guard(m_mutex);
    const u64 kept = std::min<u64>(m_write_count, kWriteLogSize);
    std::vector<WriteRecord> records;
    records.reserve(kept);
    for (u64 i = m_write_count - kept; i < m_write_count; ++i)
        records.push_back(m_write_log[i % kWriteLogSize]);
    return records;
}

u64 Fpga::write_count() const {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_write_count;
}

void Fpga::clear_write_log() {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_write_count = 0;
}

u32 Fpga::read_locked(u32 reg, u64 t) const {
    const Register* row = row_of(reg);
    return row && row->on_read ? (this->*row->on_read)(reg, t) : reg_at(reg);
}

std::string Fpga::write_locked(u32 reg, u32 value, u64 t) {
    const Register* row = row_of(reg);
    std::string report = stray_bits_locked(row, reg, value, t);
    const u32 read_only = row ? row->read_only : 0;
    u32& word = reg_ref(reg);
    word = (word & read_only) | (value & ~read_only);
    if (row && row->on_write)
        (this->*row->on_write)(reg, value, t);
    return report;
}

// A write that would change read-only bits (from what the register reads), that sets bits the model
// gives no meaning, or that goes to a word without a register, shows a wrong register number or
// field in the driver: the first one per register is logged.
std::string Fpga::stray_bits_locked(const Register* row, u32 reg, u32 value, u64 t) {
    bool& reported = m_reported[index_of(reg)];
    if (reported)
        return {};
    char line[160];
    u32 bits = 0;
    if (!row)
        std::snprintf(line, sizeof line, "fpga: driver write 0x%08x to 0x%04x, a word without a register",
                      value, reg);
    else if (row->read_only != 0 && (bits = row->read_only & (value ^ read_locked(reg, t))) != 0)
        std::snprintf(line, sizeof line,
                      "fpga: driver write 0x%08x to %s (0x%04x) changes read-only bits 0x%08x", value,
                      row->name, reg, bits);
    else if ((bits = row->unmodelled & value) != 0)
        std::snprintf(line, sizeof line,
                      "fpga: driver write 0x%08x to %s (0x%04x) sets unmodelled bits 0x%08x", value,
                      row->name, reg, bits);
    else
        return {};
    reported = true;
    return line;
}

Fpga::Accumulator* Fpga::accumulator_of(u32 reg) {
    if (reg == kEncoder1 || reg == kEncoder2)
        return &m_encoders[(reg - kEncoder1) / 4];
    if (reg == kVirtualCounter)
        return &m_virtual_counter;
    return &m_counters[block_of(reg) - 1];
}

// ---- Read hooks.

u32 Fpga::read_counter(u32 reg, u64 t) const {
    return counter_locked(block_of(reg), t);
}

u32 Fpga::read_encoder(u32 reg, u64 t) const {
    return encoder_locked(reg == kEncoder1 ? 1 : 2, t);
}

u32 Fpga::read_virtual_counter(u32, u64 t) const {
    return virtual_counter_locked(t);
}

u32 Fpga::read_meter(u32 reg, u64 t) const {
    const int n = block_of(reg);
    u32 periods = 0;
    u32 ticks = 0;
    meter_locked(n, t, &periods, &ticks);
    return reg == meter_periods(n) ? periods : ticks;
}

u32 Fpga::read_virtual_timer(u32, u64 t) const {
    return virtual_timer_locked(t);
}

u32 Fpga::read_min(u32 reg, u64 t) const {
    return min_locked(reg == kLatestMin2, t);
}

u32 Fpga::read_dio(u32, u64 t) const {
    return (reg_at(kDio) & ~kDioLevelMask) | levels_locked(t);
}

u32 Fpga::read_run_status(u32, u64) const {
    return m_run_status;
}

u32 Fpga::read_latest(u32 reg, u64 t) const {
    return static_cast<u32>(ain_counts(latest_channel(reg), t));
}

// ---- Write hooks (the stored word already holds the written value).

// Value registers of the counters, encoders and the virtual counter: a non-zero write holds the
// count at zero, a zero write lets it count again from zero (the 1-then-0 clear pulse).
void Fpga::clear_count(u32 reg, u32 value, u64 t) {
    Accumulator* acc = accumulator_of(reg);
    acc->held = value != 0;
    acc->base = 0;
    acc->since_ns = t;
}

// A meter's period-count register takes the same pulse, and ends a hardware-side pin.
void Fpga::clear_meter(u32 reg, u32 value, u64 t) {
    Meter& meter = m_meters[block_of(reg) - 1];
    meter.held = value != 0;
    meter.restart_ns = t;
    meter.pinned_periods.reset();
    meter.pinned_ticks.reset();
}

// Any write restarts the timer.
void Fpga::restart_virtual_timer(u32, u32, u64 t) {
    m_virtual_timer.base = 0;
    m_virtual_timer.since_ns = t;
}

// The strobe bit latches the whole word; the driver clears it while it changes the low half.
void Fpga::latch_front_end(u32, u32 value, u64) {
    if (value & kFrontEndStrobe)
        m_latched.store(u64(reg_at(kFrontEndLow)) | (u64(value) << 32), std::memory_order_release);
}

// Bits 0-3 are the present levels, inputs of the logic: what the driver writes back there is dropped.
void Fpga::keep_dio_levels(u32, u32 value, u64) {
    reg_ref(kDio) = value & ~kDioLevelMask;
}

// The run bit starts (or restarts) the stream, any write without it stops it; the stream engine
// follows through its write observer.
// A start also starts the recordings the inputs play from their beginning, at the stream's own
// start time.
void Fpga::start_stop_stream(u32, u32 value, u64 t) {
    m_run_status = (value & kEnableRun) ? 1 : 0;
    if (value & kEnableRun) {
        m_signals.restart_files(t);
        m_run_start_ns.store(t, std::memory_order_release);
    }
}

// ---- Poke hooks (hardware-side writes).

// Counting registers continue from the poked value.
void Fpga::poke_count(u32 reg, u32 value, u64 t) {
    Accumulator* acc = accumulator_of(reg);
    acc->held = false;
    acc->since_ns = t;
    const bool is_position = reg == kEncoder1 || reg == kEncoder2;
    acc->base = is_position ? static_cast<double>(static_cast<s32>(value)) : static_cast<double>(value);
    reg_ref(reg) = value;
}

void Fpga::pin_meter(u32 reg, u32 value, u64) {
    const int n = block_of(reg);
    Meter& meter = m_meters[n - 1];
    (reg == meter_periods(n) ? meter.pinned_periods : meter.pinned_ticks) = value;
}

void Fpga::pin_min(u32 reg, u32 value, u64) {
    m_pinned_min[reg == kLatestMin2] = value;
}

void Fpga::poke_virtual_timer(u32, u32 value, u64 t) {
    m_virtual_timer.base = value;
    m_virtual_timer.since_ns = t;
}

// A poked DIO word sets the input levels from its bits 0-3.
void Fpga::poke_dio(u32, u32 value, u64) {
    m_din_inputs = value & kDioLevelMask;
    reg_ref(kDio) = value & ~kDioLevelMask;
}

// A poked word is what the front end holds, strobe or not.
void Fpga::poke_front_end(u32 reg, u32 value, u64) {
    reg_ref(reg) = value;
    m_latched.store(u64(reg_at(kFrontEndLow)) | (u64(reg_at(kFrontEndHigh)) << 32),
                    std::memory_order_release);
}

// The poked value is what 0x1048 reads until the next driver write; the stream engine is neither
// started nor stopped, and the stored word keeps the driver's last write.
void Fpga::poke_run_status(u32, u32 value, u64) {
    m_run_status = value;
}

void Fpga::poke(u32 reg, u32 value) {
    if (!in_file(reg))
        return;
    if (is_latest_sample(reg)) {
        m_pinned_ain[latest_channel(reg)].store(kPinned | value, std::memory_order_release);
        return;
    }
    std::lock_guard<std::mutex> guard(m_mutex);
    poke_locked(reg, value, m_clock.now_ns());
}

void Fpga::poke_locked(u32 reg, u32 value, u64 t) {
    const Register* row = row_of(reg);
    if (row && row->on_poke)
        (this->*row->on_poke)(reg, value, t);
    else
        reg_ref(reg) = value;
}

void Fpga::unpin(u32 reg) {
    if (is_latest_sample(reg)) {
        m_pinned_ain[latest_channel(reg)].store(0, std::memory_order_release);
        return;
    }
    std::lock_guard<std::mutex> guard(m_mutex);
    if (reg == kLatestMin1 || reg == kLatestMin2)
        m_pinned_min[reg == kLatestMin2].reset();
    for (int n = 1; n <= kCounters; ++n) {
        if (reg == meter_periods(n))
            m_meters[n - 1].pinned_periods.reset();
        if (reg == meter_ticks(n))
            m_meters[n - 1].pinned_ticks.reset();
    }
}

u32 Fpga::stored(u32 reg) const {
    if (!in_file(reg))
        return 0;
    std::lock_guard<std::mutex> guard(m_mutex);
    return reg_at(reg);
}

void Fpga::set_version(u32 version) {
    poke(kVersion, version);
}
void Fpga::set_timebase_hz(u32 hz) {
    poke(kTimebase, hz);
}
u32 Fpga::timebase_hz() const {
    return stored(kTimebase);
}
void Fpga::set_trigger_level_valid(u32 flag) {
    poke(kTriggerLevelValid, flag);
}

void Fpga::set_machine_id(const MachineId& id) {
    std::lock_guard<std::mutex> guard(m_mutex);
    for (int i = 0; i < kMachineIdWords; ++i)
        reg_ref(kMachineId0 + 4 * i) = id[i];
}

void Fpga::set_rate(Accumulator& acc, double rate) {
    std::lock_guard<std::mutex> guard(m_mutex);
    acc.rebase(m_clock.now_ns());
    acc.rate = rate;
}

void Fpga::set_counter_input_hz(int n, double hz) {
    if (n >= 1 && n <= kCounters)
        set_rate(m_counters[n - 1], std::max(0.0, hz));
}

void Fpga::add_counter_events(int n, u64 events) {
    if (n < 1 || n > kCounters)
        return;
    std::lock_guard<std::mutex> guard(m_mutex);
    Accumulator& acc = m_counters[n - 1];
    if (!acc.held)
        acc.base += static_cast<double>(events);
}

void Fpga::set_virtual_counter_rate_hz(double hz) {
    set_rate(m_virtual_counter, std::max(0.0, hz));
}

void Fpga::set_encoder_position(int e, s32 position) {
    if (e < 1 || e > kEncoders)
        return;
    poke(encoder_value(e), static_cast<u32>(position));
}

void Fpga::set_encoder_velocity(int e, double counts_per_second) {
    if (e >= 1 && e <= kEncoders)
        set_rate(m_encoders[e - 1], counts_per_second);
}

void Fpga::set_din_input(int line, int level) {
    if (line < 0 || line >= kDioLines)
        return;
    std::lock_guard<std::mutex> guard(m_mutex);
    m_din_inputs = level ? (m_din_inputs | (1u << line)) : (m_din_inputs & ~(1u << line));
}

void Fpga::set_din_inputs(u32 levels) {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_din_inputs = levels & kDioLevelMask;
}

u32 Fpga::din_inputs() const {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_din_inputs;
}

void Fpga::set_meter_gate_ns(u64 ns) {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_meter_gate_ns = ns;
}

u32 Fpga::counter_locked(int n, u64 t) const {
    return wrap_unsigned(m_counters[n - 1].at(t), reg_at(counter_max(n)));
}

u32 Fpga::virtual_counter_locked(u64 t) const {
    return wrap_unsigned(m_virtual_counter.at(t), reg_at(kVirtualCounterMax));
}

u32 Fpga::encoder_locked(int e, u64 t) const {
    return wrap_signed(m_encoders[e - 1].at(t), reg_at(encoder_max(e)));
}

// The virtual timer counts microseconds and restarts from 0 when it reaches its interval (an
// interval of 0 lets it run through all 32 bits).
u32 Fpga::virtual_timer_locked(u64 t) const {
    const u64 since = t > m_virtual_timer.since_ns ? t - m_virtual_timer.since_ns : 0;
    const u64 us = static_cast<u64>(m_virtual_timer.base) + since / 1000;
    const u32 interval = reg_at(kVirtualTimerInterval);
    return interval == 0 ? static_cast<u32>(us) : static_cast<u32>(us % interval);
}

// A reciprocal meter: over a gate of at least m_meter_gate_ns (and at least one input period) it
// counts whole input periods and the timebase ticks they took.
void Fpga::meter_locked(int n, u64 t, u32* periods, u32* ticks) const {
    const Meter& meter = m_meters[n - 1];
    u32 a = 0;
    u32 b = 0;
    const double hz = m_counters[n - 1].rate;
    const double clk = reg_at(kTimebase);
    if (!meter.held && hz > 0 && clk > 0) {
        const double gate_s = static_cast<double>(m_meter_gate_ns) / 1e9;
        const double whole = std::clamp(std::floor(hz * gate_s), 1.0, 4294967295.0);
        const double span_ns = std::max(static_cast<double>(m_meter_gate_ns), whole / hz * 1e9);
        const double elapsed = static_cast<double>(t > meter.restart_ns ? t - meter.restart_ns : 0);
        const double tick_count = std::max(1.0, std::round(whole * clk / hz));
        if (elapsed >= span_ns && tick_count <= 4294967295.0) {
            a = static_cast<u32>(whole);
            b = static_cast<u32>(tick_count);
        }
    }
    *periods = meter.pinned_periods.value_or(a);
    *ticks = meter.pinned_ticks.value_or(b);
}

u32 Fpga::min_locked(int which, u64 t) const {
    if (m_pinned_min[which])
        return *m_pinned_min[which];
    const u32 source = reg_at(which == 0 ? kMinSource1 : kMinSource2);
    if (source == kMinSourceVirtualCounter)
        return virtual_counter_locked(t);
    if (source < kMinSourceEncoder1)
        return counter_locked(static_cast<int>(source), t);
    if (source <= kMinSourceLast)
        return encoder_locked(static_cast<int>(source - kMinSourceEncoder1) + 1, t);
    return 0;
}

// What line i does is its first set flag in the order TriggerOutput, Pwm, Ds18b20, DigitalOutput.
// A trigger output idles at the inverse of its pulse level and takes that level for the length of
// each pulse; line i in Pwm mode shows generator i + 1 (high for the first D ticks of each period
// P of the timebase, counted from power-on; P = 0 gives low); a one-wire bus idles high on its
// pull-up; an output follows its output bit; an input shows the simulated input level.
Fpga::LineState Fpga::line_locked(int i, u64 t) const {
    const u32 dio = reg_at(kDio);
    if (dio & dio_flag_trigger(i)) {
        const int active = (reg_at(kTriggerOutputLevel) & kTriggerOutputHigh) ? 1 : 0;
        const bool in_pulse = t >= m_pulses.last_start_ns && t < m_pulse_end_ns;
        return {LineFunction::TriggerOutput, in_pulse ? active : 1 - active};
    }
    if (dio & dio_flag_pwm(i)) {
        const u32 period = reg_at(pwm_period(i + 1));
        const u32 duty = reg_at(pwm_duty(i + 1));
        const unsigned __int128 ticks = static_cast<unsigned __int128>(t) * reg_at(kTimebase) / 1000000000u;
        return {LineFunction::Pwm, period != 0 && static_cast<u64>(ticks % period) < duty};
    }
    if (dio & dio_flag_ds18b20(i))
        return {LineFunction::OneWire, 1};
    if (dio & dio_flag_output(i))
        return {LineFunction::Output, (dio & dio_output_bit(i)) != 0};
    return {LineFunction::Input, static_cast<int>((m_din_inputs >> i) & 1)};
}

u32 Fpga::levels_locked(u64 t) const {
    u32 levels = 0;
    for (int i = 0; i < kDioLines; ++i)
        levels |= static_cast<u32>(line_locked(i, t).level) << i;
    return levels;
}

Fpga::LineState Fpga::line_state(int line) const {
    if (line < 0 || line >= kDioLines)
        return {LineFunction::Input, 0};
    std::lock_guard<std::mutex> guard(m_mutex);
    return line_locked(line, m_clock.now_ns());
}

Fpga::PwmOutput Fpga::pwm_output(int n) const {
    if (n < 1 || n > kCounters)
        return {0, 0, 0};
    std::lock_guard<std::mutex> guard(m_mutex);
    const u32 period = reg_at(pwm_period(n));
    return {period, std::min(reg_at(pwm_duty(n)), period), reg_at(kTimebase)};
}

void Fpga::fire_trigger_output(u64 t) {
    std::lock_guard<std::mutex> guard(m_mutex);
    const u32 width = reg_at(kTriggerOutputWidth);
    const u32 clk = reg_at(kTimebase);
    const u64 width_ns =
        clk == 0 ? 0 : static_cast<u64>(static_cast<unsigned __int128>(width) * 1000000000u / clk);
    ++m_pulses.count;
    m_pulses.last_width_ticks = width;
    m_pulses.last_width_ns = width_ns;
    m_pulses.last_start_ns = t;
    m_pulse_end_ns = t + width_ns;
}

Fpga::TriggerPulses Fpga::trigger_output_pulses() const {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_pulses;
}

void Fpga::clear_trigger_output_pulses() {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_pulses.count = 0;
}

u64 Fpga::front_end_word() const {
    return m_latched.load(std::memory_order_acquire);
}

double Fpga::pga_gain(u32 pga_code) {
    return kPgaGain[pga_code & 7];
}
double Fpga::input_range_volts(u32 pga_code) {
    return kAdcInputSpanVolts / pga_gain(pga_code);
}

s32 Fpga::ain_counts(int channel, u64 unit_time_ns) const {
    if (channel < 0 || channel >= kAnalogChannels)
        return 0;
    const u64 pinned = m_pinned_ain[channel].load(std::memory_order_acquire);
    if (pinned & kPinned)
        return static_cast<s32>(static_cast<u32>(pinned));
    return convert(channel, m_signals.value(channel, unit_time_ns));
}

s32 Fpga::convert(int channel, double input_volts) const {
    if (channel < 0 || channel >= kAnalogChannels)
        return 0;
    const AdcChip& chip = channel < adc::kChannelsPerChip ? m_first : m_second;
    if (!chip.converting())
        return 0;
    const u32 field = static_cast<u32>(front_end_word() >> front_end_shift(channel)) & kFrontEndFieldMask;
    const u32 pga = field >> 3;
    const double range = input_range_volts(pga);
    const double volts = std::clamp(input_volts, -range, range);
    const s64 code = std::llround(volts * pga_gain(pga) * kCodesPerVolt);
    return chip.calibrate(channel % adc::kChannelsPerChip, code);
}

Fpga::Slope Fpga::slope(int channel) const {
    if (channel < 0 || channel >= kAnalogChannels)
        return {};
    const u32 field = static_cast<u32>(front_end_word() >> front_end_shift(channel)) & kFrontEndFieldMask;
    const double range = input_range_volts(field >> 3);
    const double span = static_cast<double>(convert(channel, range / 2)) - convert(channel, -range / 2);
    return {span / range, range, convert(channel, -range), convert(channel, range)};
}

u32 Fpga::conversion_rate_mhz() const {
    return m_first.converting() ? m_first.output_rate_mhz() : 0;
}

Fpga::AnalogPath Fpga::analog_path(int channel) const {
    if (channel < 0 || channel >= kAnalogChannels)
        return {};
    const AdcChip& chip = channel < adc::kChannelsPerChip ? m_first : m_second;
    const int k = channel % adc::kChannelsPerChip;
    return {static_cast<u32>(front_end_word() >> front_end_shift(channel)) & kFrontEndFieldMask,
            m_pinned_ain[channel].load(std::memory_order_acquire), chip.converting(), chip.gain_field(k),
            chip.offset_field(k)};
}

u32 Fpga::min_value(int which) const {
    std::lock_guard<std::mutex> guard(m_mutex);
    return min_locked(which != 0, m_clock.now_ns());
}

u32 Fpga::din_value() const {
    std::lock_guard<std::mutex> guard(m_mutex);
    return (reg_at(kDio) & ~kDioLevelMask) | levels_locked(m_clock.now_ns());
}

} // namespace sim
