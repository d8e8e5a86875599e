// The ADC chip model: frame decoding, register effects, reset, and the injected faults.
#include "sim/adc_chip.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <utility>

#include "sim/crc8.h"
#include "sim/rng.h"

namespace sim {

namespace {

// Simulates an ADC behind an SPI bus. A transfer is cut into fixed-size frames; each frame's CRC
// is checked, its register read or write carried out, and request and reply recorded in a ring
// journal. Faults, read scripts and silence (absent, in reset or powered down) are each flagged by
// a bit in one atomic word, which a transfer loads once, so the ordinary path skips those checks.
// Calibration words and the conversion ratio are held twice, as raw register bytes and as decoded
// values, and code that changes the bytes must refresh the decoded copy where the chip would.
struct PowerOnValue {
    u8 reg;
    u8 value;
};

// Registers with a non-zero power-on value; every other register starts at 0. The ratio 24000
// (0x005DC0.00000000) gives a 1 kHz output rate, and each calibration word has its enable bit set
// with a zero correction.
constexpr PowerOnValue kPowerOn[] = {
    {adc::kRegId0, adc::kId0Value},  {adc::kRegId1, adc::kId1Value},  {adc::kRegRatioFirst + 0, 0xC0},
    {adc::kRegRatioFirst + 1, 0x5D}, {adc::kRegRatioFirst + 2, 0x00},
};

constexpr bool is_read_only(u8 reg) {
    return reg == adc::kRegId0 || reg == adc::kRegId1 || reg == adc::kRegStatus;
}

constexpr bool is_calibration(u8 reg) {
    return reg >= adc::kRegCalFirst && reg <= adc::kRegCalLast;
}

// Flipping the sign bit and then subtracting it maps the upper half of the range to negatives.
// With 4 bits, 0xF becomes 7 and then -1, while 0x7 becomes 15 and then 7. Bits above the field
// are masked off first, so an enable bit may still be set in `value`; `bits` must be 1 to 31.
constexpr s32 sign_extend(u32 value, int bits) {
    const u32 sign = 1u << (bits - 1);
    value &= (1u << bits) - 1;
    return static_cast<s32>((value ^ sign) - sign);
}

// Enable bits above each calibration field: with the bit clear the chip bypasses that correction.
constexpr u32 kGainEnable = 1u << adc::kGainFieldBits;
constexpr u32 kOffsetEnable = 1u << adc::kOffsetFieldBits;

// Request bytes fill the low end of the word and reply bytes follow. One 64-bit word per frame
// lets the journal store it in a single atomic operation, so a reader never sees half of one frame
// and half of another; both halves must fit in 8 bytes.
constexpr u64 pack_frame(const u8* tx, const u8* rx) {
    u64 word = 0;
    for (int i = 0; i < adc::kFrameBytes; ++i)
        word |= (u64(tx[i]) << (8 * i)) | (u64(rx[i]) << (8 * (i + adc::kFrameBytes)));
    return word;
}

AdcFrame unpack_frame(u64 word) {
    AdcFrame f;
    for (int i = 0; i < adc::kFrameBytes; ++i) {
        f.tx[i] = static_cast<u8>(word >> (8 * i));
        f.rx[i] = static_cast<u8>(word >> (8 * (i + adc::kFrameBytes)));
    }
    return f;
}

} // namespace

AdcChip::AdcChip(kernel::Clock& clock, Presence presence) : m_clock(clock), m_presence(presence) {
    reset_registers();
    update_silence();
}

// Atomic read-modify-write, so threads changing different bits do not lose each other's update.
// Settings stored before the bit is set are visible to a transfer that sees the bit.
void AdcChip::set_unusual(u32 bit, bool on) {
    if (on)
        m_unusual.fetch_or(bit, std::memory_order_acq_rel);
    else
        m_unusual.fetch_and(~bit, std::memory_order_acq_rel);
}

// Re-checked after setting, so that two lines changing at once cannot leave a stale bit behind.
void AdcChip::update_silence() {
    for (;;) {
        const bool silent = !converting();
        set_unusual(kSilent, silent);
        if (silent == !converting())
            return;
    }
}

u8 AdcChip::reg(u8 index) const {
    return m_regs[index].load(std::memory_order_relaxed);
}

// Covers registers, decoded calibration, active ratio and settling deadline only; injected faults,
// scripts, the settling time and the journal survive a reset.
void AdcChip::reset_registers() {
    for (auto& r : m_regs)
        r.store(0, std::memory_order_relaxed);
    for (const auto& [index, value] : kPowerOn)
        m_regs[index].store(value, std::memory_order_relaxed);
    for (int k = 0; k < adc::kChannelsPerChip; ++k) {
        m_regs[adc::gain_cal_reg(k) + 2].store(static_cast<u8>(adc::kGainWordPowerOn >> 16),
                                               std::memory_order_relaxed);
        m_regs[adc::offset_cal_reg(k) + 2].store(static_cast<u8>(adc::kOffsetWordPowerOn >> 16),
                                                 std::memory_order_relaxed);
        // Must follow both stores above, because it reads the complete gain and offset words back
        // from the registers.
        decode_calibration(k);
    }
    // The power-on ratio takes effect without an update command, and the zero deadline makes the
    // status register read ready at once.
    m_active_ratio.store(ratio(), std::memory_order_relaxed);
    m_settle_until_ns.store(0, std::memory_order_relaxed);
}

// Fixed-point value with the integer part above the fraction, each stored lowest byte first. Bytes
// C0 5D 00 with a zero fraction give 24000 shifted left by the fraction bits.
u64 AdcChip::ratio() const {
    u64 integer = 0;
    for (int i = adc::kRatioIntegerBytes - 1; i >= 0; --i)
        integer = (integer << 8) | reg(static_cast<u8>(adc::kRegRatioFirst + i));
    u64 fraction = 0;
    for (int i = adc::kRatioBytes - 1; i >= adc::kRatioIntegerBytes; --i)
        fraction = (fraction << 8) | reg(static_cast<u8>(adc::kRegRatioFirst + i));
    return (integer << adc::kRatioFractionBits) | fraction;
}

u32 AdcChip::word24(u8 first) const {
    return reg(first) | (u32(reg(first + 1)) << 8) | (u32(reg(first + 2)) << 16);
}

void AdcChip::power_on_reset() {
    reset_registers();
}

// Registers are reset when the line is asserted, not when it is released, so values poked in while
// the chip is held in reset are still there afterwards.
void AdcChip::set_reset(bool asserted) {
    if (asserted)
        power_on_reset();
    m_reset.store(asserted, std::memory_order_release);
    update_silence();
}

void AdcChip::set_power_down(bool asserted) {
    if (asserted)
        power_on_reset();
    m_power_down.store(asserted, std::memory_order_release);
    update_silence();
}

bool AdcChip::in_reset() const {
    return m_reset.load(std::memory_order_acquire);
}
bool AdcChip::powered_down() const {
    return m_power_down.load(std::memory_order_acquire);
}

bool AdcChip::converting() const {
    return presence() == Presence::Present && !in_reset() && !powered_down();
}

u8 AdcChip::peek(u8 index) const {
    return reg(index & adc::kAddressMask);
}

// Bypasses the bus rules: read-only registers can be changed, and poking the update bit neither
// takes the ratio nor starts settling. Calibration is still decoded again, so that calibrate()
// follows the new bytes.
void AdcChip::poke(u8 index, u8 value) {
    index &= adc::kAddressMask;
    m_regs[index].store(value, std::memory_order_relaxed);
    if (is_calibration(index))
        decode_calibration((index - adc::kRegCalFirst) / adc::kCalStride);
}

u64 AdcChip::active_ratio() const {
    return m_active_ratio.load(std::memory_order_relaxed);
}

// Result is in millihertz: the power-on ratio of 24000, a 1 kHz rate, gives 1000000. It uses the
// ratio last taken, not the bytes now in the registers.
u32 AdcChip::output_rate_mhz() const {
    const u64 r = active_ratio();
    if (r == 0)
        return 0;
    // Widened to 128 bits before the shift, so that the scaled clock cannot overflow 64 bits.
    const unsigned __int128 numerator = static_cast<unsigned __int128>(adc::kModulatorHz * 1000)
                                        << adc::kRatioFractionBits;
    const unsigned __int128 rate = numerator / r;
    return rate > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<u32>(rate);
}

void AdcChip::set_settle_time_ns(u64 ns) {
    m_settle_ns.store(ns, std::memory_order_relaxed);
}

// Runs after each calibration byte written, so a three-byte update passes through intermediate
// corrections until its last byte arrives. A clear enable bit yields 0, which makes that
// correction vanish in calibrate().
void AdcChip::decode_calibration(int k) {
    const u32 gain = word24(adc::gain_cal_reg(k));
    const u32 offset = word24(adc::offset_cal_reg(k));
    m_gain_g[k].store((gain & kGainEnable) ? sign_extend(gain, adc::kGainFieldBits) : 0,
                      std::memory_order_relaxed);
    m_offset_o[k].store((offset & kOffsetEnable) ? sign_extend(offset, adc::kOffsetFieldBits) : 0,
                        std::memory_order_relaxed);
}

s32 AdcChip::gain_field(int k) const {
    return m_gain_g[k & 3].load(std::memory_order_relaxed);
}
s32 AdcChip::offset_field(int k) const {
    return m_offset_o[k & 3].load(std::memory_order_relaxed);
}

s32 AdcChip::calibrate(int k, s64 code) const {
    const s64 product = code * gain_field(k);
    constexpr s64 half = s64(1) << (adc::kGainFieldBits - 1);
    // Adding half with the sign of the product, then dividing with truncation, rounds to nearest
    // with ties away from zero: 1.5 becomes 2 and -1.5 becomes -2.
    const s64 correction = (product >= 0 ? product + half : product - half) / (s64(1) << adc::kGainFieldBits);
    // One step of the offset field is worth two output codes, so a field of 5 adds 10.
    const s64 result = code + correction + 2 * s64(offset_field(k));
    return static_cast<s32>(std::clamp<s64>(result, adc::kCodeMin, adc::kCodeMax));
}

void AdcChip::set_presence(Presence presence) {
    m_presence.store(presence, std::memory_order_release);
    update_silence();
}
Presence AdcChip::presence() const {
    return m_presence.load(std::memory_order_acquire);
}

void AdcChip::set_reply_crc_corruption(double probability, u64 seed) {
    m_crc_seed.store(seed, std::memory_order_relaxed);
    // Restarting the draw counter makes the same seed yield the same sequence of faults again.
    m_crc_draws.store(0, std::memory_order_relaxed);
    // Written as a negated comparison so that NaN also turns the fault off.
    if (!(probability > 0.0)) {
        m_crc_always.store(false, std::memory_order_relaxed);
        m_crc_threshold.store(0, std::memory_order_relaxed);
    } else if (probability >= 1.0) {
        m_crc_always.store(true, std::memory_order_relaxed);
    } else {
        m_crc_always.store(false, std::memory_order_relaxed);
        // Scales the probability to the 64-bit range: 0.5 becomes 2^63. A probability of 1 would
        // give 2^64, which does not fit, hence the separate flag.
        m_crc_threshold.store(static_cast<u64>(std::ldexp(probability, 64)), std::memory_order_relaxed);
    }
    set_unusual(kCrcFault, probability > 0.0);
}

bool AdcChip::draw_crc_fault() {
    if (m_crc_always.load(std::memory_order_relaxed))
        return true;
    const u64 threshold = m_crc_threshold.load(std::memory_order_relaxed);
    if (threshold == 0)
        return false;
    // Each draw takes its own number, even with several threads, and hashes it with the seed; the
    // counter is the only state that advances.
    const u64 n = m_crc_draws.fetch_add(1, std::memory_order_relaxed);
    return mix64(m_crc_seed.load(std::memory_order_relaxed) ^ mix64(n)) < threshold;
}

// A negative count fails transfers until the setting is changed; a count of 2 fails the next two
// and then lets them through. The count is stored before the error, whose release store publishes
// it.
void AdcChip::set_transfer_error(int error, int count) {
    m_fail_count.store(error == 0 ? 0 : count, std::memory_order_relaxed);
    m_fail_error.store(error, std::memory_order_release);
    set_unusual(kTransferError, error != 0);
}

bool AdcChip::take_transfer_error(int* error) {
    const int e = m_fail_error.load(std::memory_order_acquire);
    if (e == 0)
        return false;
    int count = m_fail_count.load(std::memory_order_relaxed);
    while (count != 0) {
        // A failed exchange reloads `count`, so the loop checks again whether another thread used
        // up the last failure.
        if (count < 0 || m_fail_count.compare_exchange_weak(count, count - 1, std::memory_order_relaxed)) {
            *error = e;
            return true;
        }
    }
    return false;
}

void AdcChip::set_read_script(u8 index, std::vector<ScriptedRead> script, ScriptEnd end) {
    Script fresh{std::move(script), 0, end};
    {
        std::lock_guard<SpinLock> guard(m_script_lock);
        std::swap(m_scripts[index & adc::kAddressMask], fresh);
        set_unusual(kScripts, true);
    }
    // The replaced script is freed here, outside the lock.
}

void AdcChip::clear_read_scripts() {
    // Declared before the guard and therefore destroyed after it, so the old scripts are freed
    // with the lock already released.
    std::array<Script, adc::kRegisterCount> old;
    std::lock_guard<SpinLock> guard(m_script_lock);
    std::swap(old, m_scripts);
    set_unusual(kScripts, false);
}

// `index` must already be masked. With two replies, a third read starts over under Repeat and
// otherwise falls through to the live register. `corrupt` is only ever raised here, so a fault
// drawn earlier stays.
bool AdcChip::scripted_read(u8 index, u8* value, bool* corrupt) {
    std::lock_guard<SpinLock> guard(m_script_lock);
    Script& script = m_scripts[index];
    if (script.replies.empty())
        return false;
    if (script.next >= script.replies.size() && script.end == ScriptEnd::Repeat)
        script.next = 0;
    if (script.next >= script.replies.size())
        return false;
    const ScriptedRead& reply = script.replies[script.next++];
    *value = reply.value;
    *corrupt = *corrupt || reply.corrupt_crc;
    return true;
}

u8 AdcChip::read_register(u8 index, bool* corrupt, u32 unusual) {
    u8 value;
    if ((unusual & kScripts) && scripted_read(index, &value, corrupt))
        return value;
    // Status is computed from the clock rather than stored, so peek() does not show it. With an
    // update at 1000 ns and a settling time of 500 ns, it reads settling up to 1499 and ready from
    // 1500.
    if (index == adc::kRegStatus)
        return m_clock.now_ns() < m_settle_until_ns.load(std::memory_order_relaxed) ? adc::kStatusSettling
                                                                                    : adc::kStatusReady;
    return reg(index);
}

void AdcChip::write_register(u8 index, u8 value) {
    if (is_read_only(index))
        return;
    if (index == adc::kRegRateUpdate) {
        // The update bit is a command: it clears itself once the ratio is taken.
        m_regs[index].store(value & ~adc::kRateUpdateTake, std::memory_order_relaxed);
        // Writing ratio bytes alone does not change the rate; this command takes them all
        // together, so a half-written ratio is not used. Write the bytes first, then the bit.
        if (value & adc::kRateUpdateTake) {
            const u64 r = ratio();
            // A zero ratio names no rate; the chip keeps running at the previous one.
            if (r != 0)
                m_active_ratio.store(r, std::memory_order_relaxed);
            // Settling restarts even when the ratio was zero and the old rate was kept.
            m_settle_until_ns.store(m_clock.now_ns() + m_settle_ns.load(std::memory_order_relaxed),
                                    std::memory_order_relaxed);
        }
        return;
    }
    m_regs[index].store(value, std::memory_order_relaxed);
    if (is_calibration(index))
        decode_calibration((index - adc::kRegCalFirst) / adc::kCalStride);
}

void AdcChip::journal(const u8* tx, const u8* rx) {
    // One writer at a time in practice (the driver holds its lock around register sequences); frames
    // that overlap from two threads may share a slot, which only thins the test journal.
    const u64 n = m_journal_count.load(std::memory_order_relaxed);
    m_journal[n % kFrameJournalSize].store(pack_frame(tx, rx), std::memory_order_relaxed);
    // Counted only after the slot is filled; the release store pairs with the acquire load in
    // frames().
    m_journal_count.store(n + 1, std::memory_order_release);
}

void AdcChip::run_frame(const u8* tx, u8* rx, u32 unusual) {
    const u8 b0 = tx[0];
    const u8 b1 = tx[1];
    const bool request_ok = crc8_pair(adc::kCrcInit, b0, b1) == tx[2];
    // Drawn once per frame, before the request is looked at, so damaged requests and writes
    // advance the fault sequence too.
    bool corrupt = (unusual & kCrcFault) && draw_crc_fault();
    if (b0 & adc::kReadFlag) {
        u8 data = 0;
        u8 crc;
        if (request_ok) {
            data = read_register(b0 & adc::kAddressMask, &corrupt, unusual);
            crc = crc8_pair(adc::kCrcInit, b0, data);
        } else {
            // A damaged request is not executed; the reply carries a CRC that cannot match.
            crc = static_cast<u8>(~crc8_pair(adc::kCrcInit, b0, data));
        }
        rx[0] = 0;
        rx[1] = data;
        rx[2] = corrupt ? static_cast<u8>(crc ^ 0xFF) : crc;
    } else {
        // A write to a read-only register is dropped silently: the echo below looks the same as
        // for an accepted write.
        if (request_ok)
            write_register(b0, b1);
        // The echo carries the CRC the chip computed, which differs from a damaged one.
        const u8 crc = crc8_pair(adc::kCrcInit, b0, b1);
        rx[0] = b0;
        rx[1] = b1;
        rx[2] = corrupt ? static_cast<u8>(crc ^ 0xFF) : crc;
    }
    journal(tx, rx);
}

int AdcChip::transfer(const kernel::SpiTransferView& xfer) {
    const u32 unusual = m_unusual.load(std::memory_order_acquire);
    int error = 0;
    // An injected error ends the whole transfer before its first frame: no register changes,
    // nothing is journalled and the receive buffer is left untouched.
    if ((unusual & kTransferError) && take_transfer_error(&error))
        return error;

    const bool silent = unusual & kSilent;
    const u8 idle = presence() == Presence::AbsentOnes ? 0xFF : 0x00;
    static constexpr u8 kZeros[adc::kFrameBytes] = {};

    std::size_t pos = 0;
    for (; pos + adc::kFrameBytes <= xfer.len; pos += adc::kFrameBytes) {
        // Without a transmit buffer the chip sees zero bytes, which are decoded like any other
        // frame.
        const u8* tx = xfer.tx ? xfer.tx + pos : kZeros;
        u8 rx[adc::kFrameBytes];
        if (silent) {
            std::memset(rx, idle, sizeof rx);
            journal(tx, rx);
        } else {
            run_frame(tx, rx, unusual);
        }
        // The reply is copied out only after the frame's request has been decoded and journalled,
        // so both pointers may name the same buffer.
        if (xfer.rx)
            std::memcpy(xfer.rx + pos, rx, sizeof rx);
    }
    // Trailing bytes that do not fill a frame are neither executed nor journalled. With three-byte
    // frames, a length of 8 runs two frames and fills the last 2 bytes.
    if (xfer.rx && pos < xfer.len)
        std::memset(xfer.rx + pos, silent ? idle : 0x00, xfer.len - pos);
    return 0;
}

std::vector<AdcFrame> AdcChip::frames() const {
    const u64 total = m_journal_count.load(std::memory_order_acquire);
    const u64 count = std::min<u64>(total, kFrameJournalSize);
    std::vector<AdcFrame> out;
    out.reserve(count);
    // Oldest first: once the total exceeds the journal size by 5, frames 0 to 4 have been
    // overwritten and the walk starts at 5.
    for (u64 i = total - count; i < total; ++i)
        out.push_back(unpack_frame(m_journal[i % kFrameJournalSize].load(std::memory_order_relaxed)));
    return out;
}

void AdcChip::clear_frames() {
    m_journal_count.store(0, std::memory_order_release);
}

// Counts frames since the last clear, including those sent to a silent chip, and may exceed what
// frames() returns.
u64 AdcChip::frame_count() const {
    return m_journal_count.load(std::memory_order_acquire);
}

} // namespace sim
