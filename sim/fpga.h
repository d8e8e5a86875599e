// Model of the FPGA register block behind the 4096-byte window: a register file described by a
// table of rows (name, power-on value, read-only bits, hooks for the effects the logic has: front-end
// word strobe, clear pulses, counting from simulated inputs, line levels, latest samples, stream run
// status) and hardware-side values the simulation owns.
#pragma once

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kernel/clock.h"
#include "kernel/io.h"
#include "kernel/log.h"
#include "kernel/types.h"
#include "sim/fpga_regs.h"

namespace sim {

class AdcChip;
class Signals;

using MachineId = std::array<u32, fpga::kMachineIdWords>;
inline constexpr MachineId kDefaultMachineId = {0x544d3236, 0x35380000, 0x0000c0de, 0x00000001};

class Fpga final : public kernel::MmioRegion {
public:
    // The analog path reads channels 0-3 from `first` and 4-7 from `second`. Driver writes the
    // model cannot honour (read-only or unmodelled bits, words without a register) go to `log`.
    Fpga(kernel::Clock& clock, kernel::KernelLog& log, Signals& signals, AdcChip& first, AdcChip& second);
    Fpga(const Fpga&) = delete;
    Fpga& operator=(const Fpga&) = delete;

    // The window as the bus sees it. Offsets beyond the register file, or not word aligned, read 0
    // and drop writes (the first such write is logged).
    u32 read32(u32 offset) override;
    void write32(u32 offset, u32 value) override;

    // The same by register number (0x1000 and up): a driver-side access, with every effect.
    u32 read(u32 reg);
    void write(u32 reg, u32 value);

    // Hardware side: makes `reg` hold `value` without the effects of a driver write. Counting
    // registers continue from the value; computed read-only registers (latest samples, MIN values,
    // meter counts) are pinned to it until unpin() (or, for a meter, its clear pulse).
    void poke(u32 reg, u32 value);
    void unpin(u32 reg);
    // The stored word as last written (no computed value).
    u32 stored(u32 reg) const;

    // Called after each driver write, outside the model's lock, in the writing thread; an observer
    // may itself access the FPGA.
    using WriteObserver = std::function<void(u32 reg, u32 value)>;
    void add_write_observer(WriteObserver observer);

    // The newest driver writes through the window, oldest first, for those who watch the driver
    // from outside (clear pulses, write orders).
    struct WriteRecord {
        u32 reg;
        u32 value;
        u64 time_ns; // unit time of the write
    };
    static constexpr std::size_t kWriteLogSize = 32;
    std::vector<WriteRecord> write_log() const;
    // Driver writes since power-on or the last clear.
    u64 write_count() const;
    void clear_write_log();

    // The name of register `reg` in the model's table ("Enable"), or null for a word the model
    // does not implement.
    static const char* register_name(u32 reg);

    // Hardware-side values.
    void set_version(u32 version);
    void set_timebase_hz(u32 hz);
    u32 timebase_hz() const;
    void set_machine_id(const MachineId& id);
    void set_trigger_level_valid(u32 flag);

    // Simulated inputs. Counter n (1..4) and frequency meter n watch the same input line n.
    void set_counter_input_hz(int n, double hz);
    void add_counter_events(int n, u64 events);
    void set_virtual_counter_rate_hz(double hz);
    void set_encoder_position(int e, s32 position); // e = 1, 2
    void set_encoder_velocity(int e, double counts_per_second);
    void set_din_input(int line, int level); // line 0..3
    void set_din_inputs(u32 levels);         // bits 0..3
    u32 din_inputs() const;
    // How long a frequency meter measures before it reports (unit time; at least one period).
    void set_meter_gate_ns(u64 ns);

    // What a digital line does and the level it shows now.
    enum class LineFunction { Input, Output, OneWire, Pwm, TriggerOutput };
    struct LineState {
        LineFunction function;
        int level; // 0 or 1
    };
    LineState line_state(int line) const; // line 0..3
    // PWM generator n (1..4) as it runs: its period and high time in timebase ticks (the high
    // time is at most the period), and the timebase.
    struct PwmOutput {
        u32 period_ticks;
        u32 high_ticks;
        u32 timebase_hz;
    };
    PwmOutput pwm_output(int n) const;

    // The acquisition trigger fired at unit time t: the trigger output starts a pulse of the width
    // 0x1158 holds at that moment, at the level 0x115c sets (a pulse in progress is cut short).
    void fire_trigger_output(u64 t);
    struct TriggerPulses {
        u64 count;            // pulses since power-on or the last clear
        u32 last_width_ticks; // of the last pulse
        u64 last_width_ns;
        u64 last_start_ns;
    };
    TriggerPulses trigger_output_pulses() const;
    void clear_trigger_output_pulses();

    // Analog path.
    u64 front_end_word() const; // the latched word the front end uses
    static double pga_gain(u32 pga_code);
    static double input_range_volts(u32 pga_code);
    // Counts of analog channel c at unit time t: the channel's signal through its latched front-end
    // gain (clipped at the range) and its chip's calibration. 0 while that chip does not convert.
    s32 ain_counts(int channel, u64 unit_time_ns) const;
    // Counts of analog channel c for `volts` at its terminals, through the same path (a pin of
    // the latest sample aside).
    s32 convert(int channel, double volts) const;
    // The straight line a channel's conversion follows inside its range: codes per volt at the
    // terminals, the range in volts (either way of 0), and the codes of its two ends, where the
    // input clips.
    struct Slope {
        double codes_per_volt = 0;
        double range_volts = 0;
        s32 lowest = 0;
        s32 highest = 0;
    };
    Slope slope(int channel) const;
    // The rate the chips convert at, in millihertz: the first chip's output rate (the second runs
    // from its clock); 0 while it does not convert, when the sample tick alone paces the stream.
    u32 conversion_rate_mhz() const;
    // Unit time of the last driver write that started the stream.
    u64 run_start_ns() const { return m_run_start_ns.load(std::memory_order_acquire); }
    // Everything but the signal that a channel's counts depend on: its latched front-end field, a
    // hardware-side pin, whether its chip converts, and the chip's calibration of it. Equal states
    // and equal signal values give equal counts.
    struct AnalogPath {
        u32 field = 0;
        u64 pinned = 0;
        bool converting = false;
        s32 gain = 0;
        s32 offset = 0;
        bool operator==(const AnalogPath&) const = default;
    };
    AnalogPath analog_path(int channel) const;
    // The present value of the source that MIN1 (which = 0) or MIN2 (1) selects.
    u32 min_value(int which) const;
    // The DIO register with the present line levels in bits 0-3 (the DIN1 sample).
    u32 din_value() const;

    // One row of the register table (fpga.cpp): a register's name, power-on value, the bits the
    // driver cannot change, the bits the model gives no meaning (stored, but a driver write that
    // sets one is logged), and optional hooks. on_write runs after the stored word is updated,
    // on_read computes what the driver reads instead of the stored word, on_poke replaces the
    // plain store of a hardware-side write. Hooks run under the model's lock.
    struct Register {
        u32 reg;
        const char* name;
        u32 reset = 0;
        u32 read_only = 0;
        u32 unmodelled = 0;
        void (Fpga::*on_write)(u32 reg, u32 value, u64 t) = nullptr;
        u32 (Fpga::*on_read)(u32 reg, u64 t) const = nullptr;
        void (Fpga::*on_poke)(u32 reg, u32 value, u64 t) = nullptr;
    };

    // The table, in register order.
    static std::span<const Register> registers();

private:
    static const Register kRegisters[];
    static const Register* row_of(u32 reg);

    // A count that advances at `rate` per second of unit time.
    struct Accumulator {
        double rate = 0;
        double base = 0;
        u64 since_ns = 0;
        bool held = false;
        double at(u64 t) const;
        void rebase(u64 t);
    };
    struct Meter {
        u64 restart_ns = 0;
        bool held = false;
        std::optional<u32> pinned_periods;
        std::optional<u32> pinned_ticks;
    };

    u32 read_locked(u32 reg, u64 t) const;
    // Returns the log line the write calls for, if any (logged once per register).
    std::string write_locked(u32 reg, u32 value, u64 t);
    std::string stray_bits_locked(const Register* row, u32 reg, u32 value, u64 t);
    void poke_locked(u32 reg, u32 value, u64 t);
    Accumulator* accumulator_of(u32 reg);
    void set_rate(Accumulator& acc, double rate);
    u32 counter_locked(int n, u64 t) const;
    u32 virtual_counter_locked(u64 t) const;
    u32 encoder_locked(int e, u64 t) const;
    u32 virtual_timer_locked(u64 t) const;
    void meter_locked(int n, u64 t, u32* periods, u32* ticks) const;
    u32 min_locked(int which, u64 t) const;
    u32 levels_locked(u64 t) const;
    LineState line_locked(int line, u64 t) const;

    // Register hooks (see Register).
    u32 read_counter(u32 reg, u64 t) const;
    u32 read_encoder(u32 reg, u64 t) const;
    u32 read_virtual_counter(u32 reg, u64 t) const;
    u32 read_meter(u32 reg, u64 t) const;
    u32 read_virtual_timer(u32 reg, u64 t) const;
    u32 read_min(u32 reg, u64 t) const;
    u32 read_dio(u32 reg, u64 t) const;
    u32 read_run_status(u32 reg, u64 t) const;
    u32 read_latest(u32 reg, u64 t) const;
    void clear_count(u32 reg, u32 value, u64 t);
    void clear_meter(u32 reg, u32 value, u64 t);
    void restart_virtual_timer(u32 reg, u32 value, u64 t);
    void latch_front_end(u32 reg, u32 value, u64 t);
    void keep_dio_levels(u32 reg, u32 value, u64 t);
    void start_stop_stream(u32 reg, u32 value, u64 t);
    void poke_count(u32 reg, u32 value, u64 t);
    void pin_meter(u32 reg, u32 value, u64 t);
    void pin_min(u32 reg, u32 value, u64 t);
    void poke_virtual_timer(u32 reg, u32 value, u64 t);
    void poke_dio(u32 reg, u32 value, u64 t);
    void poke_front_end(u32 reg, u32 value, u64 t);
    void poke_run_status(u32 reg, u32 value, u64 t);
    u32& reg_ref(u32 reg) { return m_regs[fpga::index_of(reg)]; }
    u32 reg_at(u32 reg) const { return m_regs[fpga::index_of(reg)]; }

    kernel::Clock& m_clock;
    kernel::KernelLog& m_log;
    Signals& m_signals;
    AdcChip& m_first;
    AdcChip& m_second;

    // Guards the register file and the counting state; held for one access, never across an
    // observer call.
    mutable std::mutex m_mutex;
    std::array<u32, fpga::kRegisterCount> m_regs{};
    std::array<Accumulator, fpga::kCounters> m_counters{};
    Accumulator m_virtual_counter;
    std::array<Accumulator, fpga::kEncoders> m_encoders{};
    Accumulator m_virtual_timer;
    std::array<Meter, fpga::kCounters> m_meters{};
    std::array<std::optional<u32>, 2> m_pinned_min{};
    u32 m_din_inputs = 0;
    u64 m_meter_gate_ns = 100000000;
    TriggerPulses m_pulses{};
    u64 m_pulse_end_ns = 0; // the last pulse lasts from m_pulses.last_start_ns to here
    u32 m_run_status = 0;   // what 0x1048 reads: 1 while the stream runs
    std::array<bool, fpga::kRegisterCount> m_reported{}; // a stray write was logged
    bool m_reported_outside = false;
    std::array<WriteRecord, kWriteLogSize> m_write_log{};
    u64 m_write_count = 0;

    // Read without the lock by the sample path.
    std::atomic<u64> m_latched{0};
    std::atomic<u64> m_run_start_ns{0};
    std::array<std::atomic<u64>, fpga::kAnalogChannels> m_pinned_ain{}; // bit 32: pinned

    std::mutex m_observer_mutex; // guards the list pointer, not the calls
    std::shared_ptr<const std::vector<WriteObserver>> m_observers;
};

} // namespace sim
