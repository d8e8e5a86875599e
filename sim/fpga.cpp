// The FPGA register block model: register effects, counting, line levels and the analog path.
#include "sim/fpga.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "sim/adc_chip.h"
#include "sim/adc_regs.h"
#include "sim/signal.h"

namespace sim {

using namespace fpga;

namespace {

constexpr u32 kNoLimit = 0xFFFFFFFFu;

// Front-end gain by PGA code: the code is the bit-reversed gain index, gain = 0.125 x 2^index.
constexpr double kPgaGain[8] = {0.125, 2.0, 0.5, 8.0, 0.25, 4.0, 1.0, 16.0};
// The ADC's input span: the front end clips its output at +-40.96/11 V, and the chip converts with
// 2^23 codes per 4.096 V.
constexpr double kAdcInputSpanVolts = 40.96 / 11.0;
constexpr double kCodesPerVolt = 8388608.0 / 4.096;

constexpr u64 kPinned = u64(1) << 32;

// Registers the driver can only read; its writes are dropped.
bool is_read_only(u32 reg) {
    if (reg >= kMachineId0 && reg < kMachineId0 + 4 * kMachineIdWords)
        return true;
    if (reg >= latest_sample(0) && reg < latest_sample(kAnalogChannels))
        return true;
    for (int n = 1; n <= kCounters; ++n)
        if (reg == meter_ticks(n))
            return true;
    return reg == kVersion || reg == kTimebase || reg == kLatestMin1 || reg == kLatestMin2 ||
           reg == kTriggerLevelValid;
}

// Which counter block a register belongs to, and the word inside it.
struct BlockSlot {
    int n;    // 1..4, 0 when outside the blocks
    u32 word; // byte offset inside the block
};
constexpr BlockSlot block_slot(u32 reg) {
    if (reg < pwm_period(1) || reg >= pwm_period(1) + kBlockStride * kCounters)
        return {0, 0};
    return {static_cast<int>((reg - pwm_period(1)) / kBlockStride) + 1, (reg - pwm_period(1)) % kBlockStride};
}
constexpr u32 kSlotCounter = 8;
constexpr u32 kSlotPeriods = 12;
constexpr u32 kSlotTicks = 16;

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

Fpga::Fpga(kernel::Clock& clock, Signals& signals, AdcChip& first, AdcChip& second)
    : m_clock(clock), m_signals(signals), m_first(first), m_second(second) {
    reg_ref(kVersion) = kDefaultVersion;
    reg_ref(kTimebase) = kDefaultTimebaseHz;
    for (int i = 0; i < kMachineIdWords; ++i)
        reg_ref(kMachineId0 + 4 * i) = kDefaultMachineId[i];
    reg_ref(kTriggerLevelValid) = 1;
    for (int n = 1; n <= kCounters; ++n)
        reg_ref(counter_max(n)) = kNoLimit;
    for (int e = 1; e <= kEncoders; ++e)
        reg_ref(encoder_max(e)) = kNoLimit;
    reg_ref(kVirtualCounterMax) = kNoLimit;
}

u32 Fpga::read32(u32 offset) {
    if (offset >= kRegisterBytes || offset % 4 != 0)
        return 0;
    return read(kBase + offset);
}

void Fpga::write32(u32 offset, u32 value) {
    if (offset >= kRegisterBytes || offset % 4 != 0)
        return;
    write(kBase + offset, value);
}

u32 Fpga::read(u32 reg) {
    if (!in_file(reg))
        return 0;
    const u64 t = m_clock.now_ns();
    if (reg >= latest_sample(0) && reg < latest_sample(kAnalogChannels))
        return static_cast<u32>(ain_counts(static_cast<int>((reg - latest_sample(0)) / 4), t));
    std::lock_guard<std::mutex> guard(m_mutex);
    return read_locked(reg, t);
}

void Fpga::write(u32 reg, u32 value) {
    if (!in_file(reg))
        return;
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        write_locked(reg, value, m_clock.now_ns());
    }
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

u32 Fpga::read_locked(u32 reg, u64 t) const {
    const BlockSlot slot = block_slot(reg);
    if (slot.n != 0 && slot.word == kSlotCounter)
        return counter_locked(slot.n, t);
    if (slot.n != 0 && (slot.word == kSlotPeriods || slot.word == kSlotTicks)) {
        u32 periods = 0;
        u32 ticks = 0;
        meter_locked(slot.n, t, &periods, &ticks);
        return slot.word == kSlotPeriods ? periods : ticks;
    }
    switch (reg) {
    case kEncoder1:
        return encoder_locked(1, t);
    case kEncoder2:
        return encoder_locked(2, t);
    case kVirtualCounter:
        return virtual_counter_locked(t);
    case kVirtualTimerValue:
        return virtual_timer_locked(t);
    case kLatestMin1:
        return min_locked(0, t);
    case kLatestMin2:
        return min_locked(1, t);
    case kDio:
        return (reg_at(kDio) & ~kDioLevelMask) | levels_locked(t);
    default:
        return reg_at(reg);
    }
}

Fpga::Accumulator* Fpga::accumulator_of(u32 reg) {
    const BlockSlot slot = block_slot(reg);
    if (slot.n != 0 && slot.word == kSlotCounter)
        return &m_counters[slot.n - 1];
    if (reg == kEncoder1 || reg == kEncoder2)
        return &m_encoders[(reg - kEncoder1) / 4];
    if (reg == kVirtualCounter)
        return &m_virtual_counter;
    return nullptr;
}

void Fpga::write_locked(u32 reg, u32 value, u64 t) {
    if (is_read_only(reg))
        return;
    reg_ref(reg) = value;
    // Value registers of the counters, encoders and the virtual counter: a non-zero write holds the
    // count at zero, a zero write lets it count again from zero (the 1-then-0 clear pulse).
    if (Accumulator* acc = accumulator_of(reg)) {
        acc->held = value != 0;
        acc->base = 0;
        acc->since_ns = t;
        return;
    }
    const BlockSlot slot = block_slot(reg);
    if (slot.n != 0 && slot.word == kSlotPeriods) {
        Meter& meter = m_meters[slot.n - 1];
        meter.held = value != 0;
        meter.restart_ns = t;
        meter.pinned_periods.reset();
        meter.pinned_ticks.reset();
        return;
    }
    switch (reg) {
    case kVirtualTimerValue:
        // Any write restarts the timer.
        m_virtual_timer.base = 0;
        m_virtual_timer.since_ns = t;
        break;
    case kFrontEndHigh:
        // The strobe bit latches the whole word; the driver clears it while it changes the low half.
        if (value & kFrontEndStrobe)
            m_latched.store(u64(reg_at(kFrontEndLow)) | (u64(value) << 32), std::memory_order_release);
        break;
    case kDio:
        reg_ref(kDio) = value & ~kDioLevelMask; // the levels are inputs
        break;
    default:
        break;
    }
}

void Fpga::poke(u32 reg, u32 value) {
    if (!in_file(reg))
        return;
    if (reg >= latest_sample(0) && reg < latest_sample(kAnalogChannels)) {
        m_pinned_ain[(reg - latest_sample(0)) / 4].store(kPinned | value, std::memory_order_release);
        return;
    }
    std::lock_guard<std::mutex> guard(m_mutex);
    poke_locked(reg, value, m_clock.now_ns());
}

void Fpga::poke_locked(u32 reg, u32 value, u64 t) {
    if (Accumulator* acc = accumulator_of(reg)) {
        acc->held = false;
        acc->since_ns = t;
        const bool is_position = reg == kEncoder1 || reg == kEncoder2;
        acc->base = is_position ? static_cast<double>(static_cast<s32>(value)) : static_cast<double>(value);
        reg_ref(reg) = value;
        return;
    }
    const BlockSlot slot = block_slot(reg);
    if (slot.n != 0 && (slot.word == kSlotPeriods || slot.word == kSlotTicks)) {
        Meter& meter = m_meters[slot.n - 1];
        (slot.word == kSlotPeriods ? meter.pinned_periods : meter.pinned_ticks) = value;
        return;
    }
    switch (reg) {
    case kLatestMin1:
    case kLatestMin2:
        m_pinned_min[reg == kLatestMin2] = value;
        break;
    case kVirtualTimerValue:
        m_virtual_timer.base = value;
        m_virtual_timer.since_ns = t;
        break;
    case kDio:
        m_din_inputs = value & kDioLevelMask;
        reg_ref(kDio) = value & ~kDioLevelMask;
        break;
    case kFrontEndLow:
    case kFrontEndHigh:
        // A poked word is what the front end holds, strobe or not.
        reg_ref(reg) = value;
        m_latched.store(u64(reg_at(kFrontEndLow)) | (u64(reg_at(kFrontEndHigh)) << 32),
                        std::memory_order_release);
        break;
    default:
        reg_ref(reg) = value;
        break;
    }
}

void Fpga::unpin(u32 reg) {
    if (reg >= latest_sample(0) && reg < latest_sample(kAnalogChannels)) {
        m_pinned_ain[(reg - latest_sample(0)) / 4].store(0, std::memory_order_release);
        return;
    }
    std::lock_guard<std::mutex> guard(m_mutex);
    if (reg == kLatestMin1 || reg == kLatestMin2)
        m_pinned_min[reg == kLatestMin2].reset();
    const BlockSlot slot = block_slot(reg);
    if (slot.n != 0 && slot.word == kSlotPeriods)
        m_meters[slot.n - 1].pinned_periods.reset();
    if (slot.n != 0 && slot.word == kSlotTicks)
        m_meters[slot.n - 1].pinned_ticks.reset();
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

// Present level of each line by its mode, the first set flag winning in the order TriggerOutput,
// Pwm, Ds18b20, DigitalOutput: a trigger output idles at the inverse of its active level, line i in
// Pwm mode shows generator i + 1, a one-wire bus idles high on its pull-up, an output follows its
// output bit, and an input shows the simulated input level.
u32 Fpga::levels_locked(u64 t) const {
    const u32 dio = reg_at(kDio);
    u32 levels = 0;
    for (int i = 0; i < kDioLines; ++i) {
        int level;
        if (dio & dio_flag_trigger(i)) {
            level = (reg_at(kTriggerOutputLevel) & 1) ? 0 : 1;
        } else if (dio & dio_flag_pwm(i)) {
            const u32 period = reg_at(pwm_period(i + 1));
            const u32 duty = reg_at(pwm_duty(i + 1));
            const unsigned __int128 ticks =
                static_cast<unsigned __int128>(t) * reg_at(kTimebase) / 1000000000u;
            level = period != 0 && static_cast<u64>(ticks % period) < duty;
        } else if (dio & dio_flag_ds18b20(i)) {
            level = 1;
        } else if (dio & dio_flag_output(i)) {
            level = (dio & dio_output_bit(i)) != 0;
        } else {
            level = (m_din_inputs >> i) & 1;
        }
        levels |= static_cast<u32>(level) << i;
    }
    return levels;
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
    const AdcChip& chip = channel < adc::kChannelsPerChip ? m_first : m_second;
    if (!chip.converting())
        return 0;
    const u32 field = static_cast<u32>(front_end_word() >> front_end_shift(channel)) & kFrontEndFieldMask;
    const u32 pga = field >> 3;
    const double range = input_range_volts(pga);
    const double volts = std::clamp(m_signals.value(channel, unit_time_ns), -range, range);
    const s64 code = std::llround(volts * pga_gain(pga) * kCodesPerVolt);
    return chip.calibrate(channel % adc::kChannelsPerChip, code);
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
