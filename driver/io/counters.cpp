// Counters, frequency meters, rotary encoders, the virtual counter and the virtual timer. The
// driver keeps nothing: every read is one FPGA register (three for a frequency) under the
// device's lock, and every write goes straight to the FPGA.
#include "driver/io/counters.h"

#include "driver/core/adc_state.h"
#include "driver/core/regs.h"
#include "driver/io/io_attr.h"
#include "kernel/clock.h"
#include "kernel/mutex.h"
#include "kernel/slab.h"
#include "kernel/string.h"

namespace {

// Passing 5 to the per-counter formula gives 0x1088 + 24 * 4 = 0x10e8, the virtual counter's
// register, so the counter functions serve it without a special case.
constexpr unsigned kVirtualCounterMember = 5;
// Frequencies are computed as whole micro-hertz, which gives the six decimals that are printed
// without floating point.
constexpr u64 kMicro = 1000000;

const char* const counter_name_list[4] = {"Counter1", "Counter2", "Counter3", "Counter4"};
const char* const frequency_name_list[4] = {"Frequency1", "Frequency2", "Frequency3", "Frequency4"};

// Common read path of the counters, limits and timer registers. A failed register read returns its
// error and leaves buf unwritten; otherwise the result is the printed length, newline included.
ssize_t unsigned_reg_read(struct iio_dev* indio_dev, u32 reg, char* buf) {
    u32 value;
    int ret = io_reg_read(indio_dev, reg, &value);
    if (ret < 0)
        return ret;
    return scnprintf(buf, PAGE_SIZE, "%u\n", value);
}

// Same path as unsigned_reg_read(), but the 32 bits are taken as two's complement: a register of
// 0xFFFFFFFF prints -1 and not 4294967295.
ssize_t signed_reg_read(struct iio_dev* indio_dev, u32 reg, char* buf) {
    u32 value;
    int ret = io_reg_read(indio_dev, reg, &value);
    if (ret < 0)
        return ret;
    return scnprintf(buf, PAGE_SIZE, "%d\n", static_cast<s32>(value));
}

// Writing 1 and then 0 restarts the member. The lock is held across the pause, so no other
// register access falls between the two writes.
int clear_pulse(struct iio_dev* indio_dev, u32 reg) {
    struct adc_state* st = adc_state_of(indio_dev);
    // The guard is held while msleep() sleeps, so callers must be in a context that may sleep and
    // must not already hold the device's lock. Other users of the lock wait for at least a
    // millisecond.
    mutex_guard guard(st->lock);
    int first = axis_reg_write(st->axis_base, reg, 1);
    // The pause keeps the 1 in the register for at least a millisecond before it is taken back.
    msleep(1);
    // The 0 is written even if the first write reported an error, so an early return cannot leave
    // the register at 1.
    int second = axis_reg_write(st->axis_base, reg, 0);
    // If both writes fail, the first error is the one reported.
    return first < 0 ? first : second;
}

// A clear write's result: the pulse's error, or the whole text taken (the text itself is not
// examined).
ssize_t clear_written(int ret, size_t len) {
    if (ret < 0)
        return ret;
    // The pulse returns 0 on success, but a write handler must return the number of bytes taken; a
    // result of 0 would tell the writer that nothing was consumed.
    return static_cast<ssize_t>(len);
}

// A limit or interval: an unsigned decimal 0..4294967295; nothing is written on a parse error.
ssize_t limit_write(struct iio_dev* indio_dev, u32 reg, const char* buf, size_t len) {
    unsigned int value;
    // Base 10 is fixed, so "0x10" is rejected, and so are "-1" and "4294967296". One trailing
    // newline, as echo adds, is accepted.
    int ret = kstrtouint(buf, 10, &value);
    if (ret < 0)
        return ret;
    ret = io_reg_write(indio_dev, reg, value);
    if (ret < 0)
        return ret;
    // Reporting the full length also covers the trailing newline, so the writer does not send the
    // rest again.
    return static_cast<ssize_t>(len);
}

// Prints "0~4294967295", the same range that limit_write() accepts, so the two must change
// together.
ssize_t unsigned_range_read(char* buf) {
    return scnprintf(buf, PAGE_SIZE, "%u~%u\n", 0u, 0xFFFFFFFFu);
}

// Gives an empty line for members that have no range to offer: writing to them clears them
// whatever the text is.
ssize_t no_list_read(char* buf) {
    return scnprintf(buf, PAGE_SIZE, "\n");
}

// Value register of counter n = 1..4, or of the virtual counter for n = 5 (by the same rule).
u32 counter_reg(unsigned int n) {
    // The number is not checked here, so callers must pass 1 to 5. A 6 would give 0x1100, which is
    // the latest-sample register of analog channel 0.
    return regs::kFpgaCounter(n);
}

} // namespace

// Stops the build if a change to the stride or to either address breaks the rule that lets the
// virtual counter pass as member 5.
static_assert(regs::kFpgaCounter(kVirtualCounterMember) == regs::kFpgaVirtualCounter);

// Returns the printed length or a negative error, with n from 1 to 5.
ssize_t counter_read(struct iio_dev* indio_dev, unsigned int n, char* buf) {
    return unsigned_reg_read(indio_dev, counter_reg(n), buf);
}

// The clear pulse goes to the same register that counter_read() reads the value from. The result
// is 0 or a negative error, and the attribute handlers turn it into a byte count through
// clear_written().
int counter_write(struct iio_dev* indio_dev, unsigned int n) {
    return clear_pulse(indio_dev, counter_reg(n));
}

// The frequency is A periods over B timebase ticks at clk Hz: q = clk / B in micro-hertz, rounded
// half up once, then times A. The product is formed in 128 bits: its integer part always fits 64.
ssize_t freq_read(struct iio_dev* indio_dev, unsigned int n, char* buf) {
    // The order of this list fixes the meaning of values[0] to values[2] below. For n = 2 the
    // registers are 0x10fc, 0x10a4 and 0x10a8.
    const u32 reg_list[] = {regs::kFpgaTimebase, regs::kFpgaFreqPeriodCount(n), regs::kFpgaFreqTickCount(n)};
    u32 values[ARRAY_SIZE(reg_list)];
    int ret = io_regs_read(indio_dev, reg_list, values, ARRAY_SIZE(reg_list));
    if (ret < 0)
        return ret;
    const u32 clk = values[0];
    const u32 periods = values[1];
    const u32 ticks = values[2];
    // Zero ticks would divide by zero below. Zero periods would give the same text through the
    // calculation, so both cases share this answer.
    if (periods == 0 || ticks == 0)
        return scnprintf(buf, PAGE_SIZE, "0.000000\n");
    // The largest clk times 1000000 is about 4.3e15, so this sum fits 64 bits. Adding half the
    // divisor rounds to nearest: a clk of 100000000 and 3 ticks give (100000000000000 + 1) / 3 =
    // 33333333333333 micro-hertz.
    u64 q = (static_cast<u64>(clk) * kMicro + ticks / 2) / ticks;
    // The rounding error of q is multiplied by the period count: 3 periods of the 33333333333333
    // above make 99999999999999, printed as 99999999.999999 and not 100000000.000000.
    unsigned __int128 micro_hz = static_cast<unsigned __int128>(periods) * q;
    // The remainder is padded to six digits, so that 50 micro-hertz prints as 0.000050.
    return scnprintf(buf, PAGE_SIZE, "%llu.%06u\n", static_cast<unsigned long long>(micro_hz / kMicro),
                     static_cast<unsigned>(micro_hz % kMicro));
}

// The pulse is sent to the period count register alone; the tick count register is not written
// here.
int freq_write(struct iio_dev* indio_dev, unsigned int n) {
    return clear_pulse(indio_dev, regs::kFpgaFreqPeriodCount(n));
}

// ---- Counters and the virtual counter.

ssize_t counter1_read(struct iio_dev* indio_dev, uintptr_t, const struct iio_chan_spec*, char* buf) {
    // The attribute handlers differ in the member number they pass on. The private value and the
    // channel are left unnamed because the function itself selects the register.
    return counter_read(indio_dev, 1, buf);
}
ssize_t counter2_read(struct iio_dev* indio_dev, uintptr_t, const struct iio_chan_spec*, char* buf) {
    return counter_read(indio_dev, 2, buf);
}
ssize_t counter3_read(struct iio_dev* indio_dev, uintptr_t, const struct iio_chan_spec*, char* buf) {
    return counter_read(indio_dev, 3, buf);
}
ssize_t counter4_read(struct iio_dev* indio_dev, uintptr_t, const struct iio_chan_spec*, char* buf) {
    return counter_read(indio_dev, 4, buf);
}
// Member 5 leads to the virtual counter's register through the same formula as the four hardware
// counters.
ssize_t virtual_counter_read(struct iio_dev* indio_dev, uintptr_t, const struct iio_chan_spec*, char* buf) {
    return counter_read(indio_dev, kVirtualCounterMember, buf);
}

// The text parameter is unnamed because its content does not matter: writing "0", "1" or "abc"
// clears the counter alike, and the write reports len bytes taken.
ssize_t counter1_write(struct iio_dev* indio_dev, uintptr_t, const struct iio_chan_spec*, const char*,
                       size_t len) {
    return clear_written(counter_write(indio_dev, 1), len);
}
ssize_t counter2_write(struct iio_dev* indio_dev, uintptr_t, const struct iio_chan_spec*, const char*,
                       size_t len) {
    return clear_written(counter_write(indio_dev, 2), len);
}
ssize_t counter3_write(struct iio_dev* indio_dev, uintptr_t, const struct iio_chan_spec*, const char*,
                       size_t len) {
    return clear_written(counter_write(indio_dev, 3), len);
}
ssize_t counter4_write(struct iio_dev* indio_dev, uintptr_t, const struct iio_chan_spec*, const char*,
                       size_t len) {
    return clear_written(counter_write(indio_dev, 4), len);
}
// Clears the virtual counter with the same 1 and 0 pulse, again ignoring the text.
ssize_t virtual_counter_write(struct iio_dev* indio_dev, uintptr_t, const struct iio_chan_spec*, const char*,
                              size_t len) {
    return clear_written(counter_write(indio_dev, kVirtualCounterMember), len);
}

// One handler answers for all four counters, since the reply does not depend on the member.
ssize_t counter_available_read(struct iio_dev*, uintptr_t, const struct iio_chan_spec*, char* buf) {
    return no_list_read(buf);
}
ssize_t virtual_counter_available_read(struct iio_dev*, uintptr_t, const struct iio_chan_spec*, char* buf) {
    return no_list_read(buf);
}

// ---- Limits.

ssize_t counter1_max_read(struct iio_dev* indio_dev, uintptr_t, const struct iio_chan_spec*, char* buf) {
    // The limit sits in the same 24-byte block as the counter's value: 0x1094 for counter 1, up to
    // 0x10dc for counter 4.
    return unsigned_reg_read(indio_dev, regs::kFpgaCounterMax(1), buf);
}
ssize_t counter2_max_read(struct iio_dev* indio_dev, uintptr_t, const struct iio_chan_spec*, char* buf) {
    return unsigned_reg_read(indio_dev, regs::kFpgaCounterMax(2), buf);
}
ssize_t counter3_max_read(struct iio_dev* indio_dev, uintptr_t, const struct iio_chan_spec*, char* buf) {
    return unsigned_reg_read(indio_dev, regs::kFpgaCounterMax(3), buf);
}
ssize_t counter4_max_read(struct iio_dev* indio_dev, uintptr_t, const struct iio_chan_spec*, char* buf) {
    return unsigned_reg_read(indio_dev, regs::kFpgaCounterMax(4), buf);
}
// The virtual counter's limit does not follow the block formula. kFpgaCounterMax(5) would be
// 0x10f4, the limit of encoder 1, so the separate register 0x106c has to be named here.
ssize_t virtual_counter_max_read(struct iio_dev* indio_dev, uintptr_t, const struct iio_chan_spec*,
                                 char* buf) {
    return unsigned_reg_read(indio_dev, regs::kFpgaVirtualCounterMax, buf);
}
// The encoder limits are read as unsigned, unlike the encoder positions, so a limit above
// 2147483647 prints as a positive number.
ssize_t rotary_encoder1_max_read(struct iio_dev* indio_dev, uintptr_t, const struct iio_chan_spec*,
                                 char* buf) {
    return unsigned_reg_read(indio_dev, regs::kFpgaEncoder1Max, buf);
}
ssize_t rotary_encoder2_max_read(struct iio_dev* indio_dev, uintptr_t, const struct iio_chan_spec*,
                                 char* buf) {
    return unsigned_reg_read(indio_dev, regs::kFpgaEncoder2Max, buf);
}
// The interval is printed as the raw register value, with no unit conversion.
ssize_t virtual_timer_interval_read(struct iio_dev* indio_dev, uintptr_t, const struct iio_chan_spec*,
                                    char* buf) {
    return unsigned_reg_read(indio_dev, regs::kFpgaVirtualTimerInterval, buf);
}

// Unlike the counter itself, a limit does use the written text: it must parse as an unsigned
// decimal, or the register keeps its old value and the write returns the error.
ssize_t counter1_max_write(struct iio_dev* indio_dev, uintptr_t, const struct iio_chan_spec*, const char* buf,
                           size_t len) {
    return limit_write(indio_dev, regs::kFpgaCounterMax(1), buf, len);
}
ssize_t counter2_max_write(struct iio_dev* indio_dev, uintptr_t, const struct iio_chan_spec*, const char* buf,
                           size_t len) {
    return limit_write(indio_dev, regs::kFpgaCounterMax(2), buf, len);
}
ssize_t counter3_max_write(struct iio_dev* indio_dev, uintptr_t, const struct iio_chan_spec*, const char* buf,
                           size_t len) {
    return limit_write(indio_dev, regs::kFpgaCounterMax(3), buf, len);
}
ssize_t counter4_max_write(struct iio_dev* indio_dev, uintptr_t, const struct iio_chan_spec*, const char* buf,
                           size_t len) {
    return limit_write(indio_dev, regs::kFpgaCounterMax(4), buf, len);
}
// Uses the separate register 0x106c for the same reason as the read, because the block formula for
// member 5 would hit the limit of encoder 1.
ssize_t virtual_counter_max_write(struct iio_dev* indio_dev, uintptr_t, const struct iio_chan_spec*,
                                  const char* buf, size_t len) {
    return limit_write(indio_dev, regs::kFpgaVirtualCounterMax, buf, len);
}
// The limit is parsed as unsigned, so a negative text is refused although encoder positions can be
// negative.
ssize_t rotary_encoder1_max_write(struct iio_dev* indio_dev, uintptr_t, const struct iio_chan_spec*,
                                  const char* buf, size_t len) {
    return limit_write(indio_dev, regs::kFpgaEncoder1Max, buf, len);
}
ssize_t rotary_encoder2_max_write(struct iio_dev* indio_dev, uintptr_t, const struct iio_chan_spec*,
                                  const char* buf, size_t len) {
    return limit_write(indio_dev, regs::kFpgaEncoder2Max, buf, len);
}
// The number goes to the register as written, so reading the attribute back uses the same scale.
ssize_t virtual_timer_interval_write(struct iio_dev* indio_dev, uintptr_t, const struct iio_chan_spec*,
                                     const char* buf, size_t len) {
    return limit_write(indio_dev, regs::kFpgaVirtualTimerInterval, buf, len);
}

// Shared by the four counter limits, which all accept the full 32-bit range.
ssize_t counter_max_available_read(struct iio_dev*, uintptr_t, const struct iio_chan_spec*, char* buf) {
    return unsigned_range_read(buf);
}
ssize_t virtual_counter_max_available_read(struct iio_dev*, uintptr_t, const struct iio_chan_spec*,
                                           char* buf) {
    return unsigned_range_read(buf);
}
ssize_t rotary_encoder1_max_available_read(struct iio_dev*, uintptr_t, const struct iio_chan_spec*,
                                           char* buf) {
    return unsigned_range_read(buf);
}
ssize_t rotary_encoder2_max_available_read(struct iio_dev*, uintptr_t, const struct iio_chan_spec*,
                                           char* buf) {
    return unsigned_range_read(buf);
}
ssize_t virtual_timer_interval_available_read(struct iio_dev*, uintptr_t, const struct iio_chan_spec*,
                                              char* buf) {
    return unsigned_range_read(buf);
}

// ---- Frequency meters.

ssize_t freq1_read(struct iio_dev* indio_dev, uintptr_t, const struct iio_chan_spec*, char* buf) {
    // Returns hertz with six decimals, or "0.000000" while the meter has counted no periods or no
    // ticks.
    return freq_read(indio_dev, 1, buf);
}
ssize_t freq2_read(struct iio_dev* indio_dev, uintptr_t, const struct iio_chan_spec*, char* buf) {
    return freq_read(indio_dev, 2, buf);
}
ssize_t freq3_read(struct iio_dev* indio_dev, uintptr_t, const struct iio_chan_spec*, char* buf) {
    return freq_read(indio_dev, 3, buf);
}
ssize_t freq4_read(struct iio_dev* indio_dev, uintptr_t, const struct iio_chan_spec*, char* buf) {
    return freq_read(indio_dev, 4, buf);
}

// Writing any text restarts the measurement through the period count register; a frequency cannot
// be set this way.
ssize_t freq1_write(struct iio_dev* indio_dev, uintptr_t, const struct iio_chan_spec*, const char*,
                    size_t len) {
    return clear_written(freq_write(indio_dev, 1), len);
}
ssize_t freq2_write(struct iio_dev* indio_dev, uintptr_t, const struct iio_chan_spec*, const char*,
                    size_t len) {
    return clear_written(freq_write(indio_dev, 2), len);
}
ssize_t freq3_write(struct iio_dev* indio_dev, uintptr_t, const struct iio_chan_spec*, const char*,
                    size_t len) {
    return clear_written(freq_write(indio_dev, 3), len);
}
ssize_t freq4_write(struct iio_dev* indio_dev, uintptr_t, const struct iio_chan_spec*, const char*,
                    size_t len) {
    return clear_written(freq_write(indio_dev, 4), len);
}

// Shared by the four meters; it answers with an empty line because written text has no meaning for
// them.
ssize_t freq_available_read(struct iio_dev*, uintptr_t, const struct iio_chan_spec*, char* buf) {
    return no_list_read(buf);
}

// ---- Rotary encoders: signed positions, unsigned limits.

ssize_t rotary_encoder1_read(struct iio_dev* indio_dev, uintptr_t, const struct iio_chan_spec*, char* buf) {
    // Positions go through the signed reader, so a register of 0xFFFFFFFE is shown as -2.
    return signed_reg_read(indio_dev, regs::kFpgaEncoder1, buf);
}
ssize_t rotary_encoder2_read(struct iio_dev* indio_dev, uintptr_t, const struct iio_chan_spec*, char* buf) {
    return signed_reg_read(indio_dev, regs::kFpgaEncoder2, buf);
}

// The text is not used as a new position; any write sends the clear pulse to the position
// register.
ssize_t rotary_encoder1_write(struct iio_dev* indio_dev, uintptr_t, const struct iio_chan_spec*, const char*,
                              size_t len) {
    return clear_written(clear_pulse(indio_dev, regs::kFpgaEncoder1), len);
}
ssize_t rotary_encoder2_write(struct iio_dev* indio_dev, uintptr_t, const struct iio_chan_spec*, const char*,
                              size_t len) {
    return clear_written(clear_pulse(indio_dev, regs::kFpgaEncoder2), len);
}

ssize_t rotary_encoder1_available_read(struct iio_dev*, uintptr_t, const struct iio_chan_spec*, char* buf) {
    // The range printed is -2147483648~2147483647, matching the signed reading of the position. It
    // describes what a read can return, since a write ignores its text.
    return scnprintf(buf, PAGE_SIZE, "%d~%d\n", INT32_MIN, INT32_MAX);
}
// Both encoders have the same position range, so this passes on to the first one's handler and the
// two cannot drift apart.
ssize_t rotary_encoder2_available_read(struct iio_dev* indio_dev, uintptr_t priv,
                                       const struct iio_chan_spec* chan, char* buf) {
    return rotary_encoder1_available_read(indio_dev, priv, chan, buf);
}

// ---- Virtual timer.

ssize_t virtual_timer_value_read(struct iio_dev* indio_dev, uintptr_t, const struct iio_chan_spec*,
                                 char* buf) {
    // The timer value is read unsigned and unscaled, from a different register than the interval.
    return unsigned_reg_read(indio_dev, regs::kFpgaVirtualTimerValue, buf);
}

// Clears the timer value through its own register and leaves the interval as it was set.
ssize_t virtual_timer_value_write(struct iio_dev* indio_dev, uintptr_t, const struct iio_chan_spec*,
                                  const char*, size_t len) {
    return clear_written(clear_pulse(indio_dev, regs::kFpgaVirtualTimerValue), len);
}

// The timer value has no range to offer, because a write can clear it but not set it.
ssize_t virtual_timer_value_available_read(struct iio_dev*, uintptr_t, const struct iio_chan_spec*,
                                           char* buf) {
    return no_list_read(buf);
}

// ---- Name lists.

ssize_t counter_list_read(struct iio_dev*, uintptr_t, const struct iio_chan_spec*, char* buf) {
    // The size comes from the array, so a name added to the list is included without a change
    // here.
    return io_name_list_read(buf, counter_name_list, ARRAY_SIZE(counter_name_list));
}

ssize_t frequency_list_read(struct iio_dev*, uintptr_t, const struct iio_chan_spec*, char* buf) {
    return io_name_list_read(buf, frequency_name_list, ARRAY_SIZE(frequency_name_list));
}

// The encoder names are one fixed text and not an array, so a further encoder has to be added to
// this string by hand.
ssize_t rotary_encoder_list_read(struct iio_dev*, uintptr_t, const struct iio_chan_spec*, char* buf) {
    return scnprintf(buf, PAGE_SIZE, "Encoder1,Encoder2\n");
}
