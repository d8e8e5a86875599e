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

struct PowerOnValue {
    u8 reg;
    u8 value;
};

// Registers with a non-zero power-on value; every other register starts at 0. The ratio 24000
// (0x005DC0.00000000) gives a 1 kHz output rate.
constexpr PowerOnValue kPowerOn[] = {
    {adc::kRegId0, adc::kId0Value},
    {adc::kRegId1, adc::kId1Value},
    {adc::kRegRatioFirst + 0, 0xC0},
    {adc::kRegRatioFirst + 1, 0x5D},
    {adc::kRegRatioFirst + 2, 0x00},
};

constexpr bool is_read_only(u8 reg) {
    return reg == adc::kRegId0 || reg == adc::kRegId1 || reg == adc::kRegStatus;
}

constexpr s32 sign_extend(u32 value, int bits) {
    const u32 sign = 1u << (bits - 1);
    value &= (1u << bits) - 1;
    return static_cast<s32>((value ^ sign) - sign);
}

constexpr u32 word24(const std::array<u8, adc::kRegisterCount>& regs, u8 first) {
    return regs[first] | (u32(regs[first + 1]) << 8) | (u32(regs[first + 2]) << 16);
}

// Enable bits above each calibration field: with the bit clear the chip bypasses that correction.
constexpr u32 kGainEnable = 1u << adc::kGainFieldBits;
constexpr u32 kOffsetEnable = 1u << adc::kOffsetFieldBits;

} // namespace

AdcChip::AdcChip(kernel::Clock& clock, Presence presence) : m_clock(clock), m_presence(presence) {
    std::lock_guard<SpinLock> guard(m_lock);
    reset_locked();
}

void AdcChip::reset_locked() {
    m_regs.fill(0);
    for (const auto& [reg, value] : kPowerOn)
        m_regs[reg] = value;
    for (int k = 0; k < adc::kChannelsPerChip; ++k) {
        const u8 g = adc::gain_cal_reg(k);
        const u8 o = adc::offset_cal_reg(k);
        m_regs[g + 2] = static_cast<u8>(adc::kGainWordPowerOn >> 16);
        m_regs[o + 2] = static_cast<u8>(adc::kOffsetWordPowerOn >> 16);
        decode_calibration_locked(k);
    }
    m_active_ratio.store(ratio_locked(), std::memory_order_relaxed);
    m_settle_until_ns.store(0, std::memory_order_relaxed);
}

u64 AdcChip::ratio_locked() const {
    u64 integer = 0;
    for (int i = adc::kRatioIntegerBytes - 1; i >= 0; --i)
        integer = (integer << 8) | m_regs[adc::kRegRatioFirst + i];
    u64 fraction = 0;
    for (int i = adc::kRatioBytes - 1; i >= adc::kRatioIntegerBytes; --i)
        fraction = (fraction << 8) | m_regs[adc::kRegRatioFirst + i];
    return (integer << adc::kRatioFractionBits) | fraction;
}

void AdcChip::power_on_reset() {
    std::lock_guard<SpinLock> guard(m_lock);
    reset_locked();
}

void AdcChip::set_reset(bool asserted) {
    if (asserted)
        power_on_reset();
    m_reset.store(asserted, std::memory_order_release);
}

void AdcChip::set_power_down(bool asserted) {
    if (asserted)
        power_on_reset();
    m_power_down.store(asserted, std::memory_order_release);
}

bool AdcChip::in_reset() const { return m_reset.load(std::memory_order_acquire); }
bool AdcChip::powered_down() const { return m_power_down.load(std::memory_order_acquire); }

bool AdcChip::converting() const {
    return presence() == Presence::Present && !in_reset() && !powered_down();
}

u8 AdcChip::peek(u8 reg) const {
    std::lock_guard<SpinLock> guard(m_lock);
    return m_regs[reg & adc::kAddressMask];
}

void AdcChip::poke(u8 reg, u8 value) {
    reg &= adc::kAddressMask;
    std::lock_guard<SpinLock> guard(m_lock);
    m_regs[reg] = value;
    if (reg >= adc::kRegCalFirst && reg <= adc::kRegCalLast)
        decode_calibration_locked((reg - adc::kRegCalFirst) / adc::kCalStride);
}

u64 AdcChip::active_ratio() const { return m_active_ratio.load(std::memory_order_relaxed); }

u32 AdcChip::output_rate_mhz() const {
    const u64 ratio = active_ratio();
    if (ratio == 0)
        return 0;
    const unsigned __int128 numerator = static_cast<unsigned __int128>(adc::kModulatorHz * 1000)
                                        << adc::kRatioFractionBits;
    const unsigned __int128 rate = numerator / ratio;
    return rate > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<u32>(rate);
}

void AdcChip::set_settle_time_ns(u64 ns) { m_settle_ns.store(ns, std::memory_order_relaxed); }

void AdcChip::decode_calibration_locked(int k) {
    const u32 gain = word24(m_regs, adc::gain_cal_reg(k));
    const u32 offset = word24(m_regs, adc::offset_cal_reg(k));
    m_gain_g[k].store((gain & kGainEnable) ? sign_extend(gain, adc::kGainFieldBits) : 0,
                      std::memory_order_relaxed);
    m_offset_o[k].store((offset & kOffsetEnable) ? sign_extend(offset, adc::kOffsetFieldBits) : 0,
                        std::memory_order_relaxed);
}

s32 AdcChip::gain_field(int k) const { return m_gain_g[k & 3].load(std::memory_order_relaxed); }
s32 AdcChip::offset_field(int k) const { return m_offset_o[k & 3].load(std::memory_order_relaxed); }

s32 AdcChip::calibrate(int k, s64 code) const {
    const s64 product = code * gain_field(k);
    constexpr s64 half = s64(1) << (adc::kGainFieldBits - 1);
    const s64 correction = (product >= 0 ? product + half : product - half) / (s64(1) << adc::kGainFieldBits);
    const s64 result = code + correction + 2 * s64(offset_field(k));
    return static_cast<s32>(std::clamp<s64>(result, adc::kCodeMin, adc::kCodeMax));
}

void AdcChip::set_presence(Presence presence) { m_presence.store(presence, std::memory_order_release); }
Presence AdcChip::presence() const { return m_presence.load(std::memory_order_acquire); }

void AdcChip::set_reply_crc_corruption(double probability, u64 seed) {
    m_crc_seed.store(seed, std::memory_order_relaxed);
    m_crc_draws.store(0, std::memory_order_relaxed);
    if (!(probability > 0.0)) {
        m_crc_always.store(false, std::memory_order_relaxed);
        m_crc_threshold.store(0, std::memory_order_relaxed);
    } else if (probability >= 1.0) {
        m_crc_always.store(true, std::memory_order_relaxed);
    } else {
        m_crc_always.store(false, std::memory_order_relaxed);
        m_crc_threshold.store(static_cast<u64>(std::ldexp(probability, 64)), std::memory_order_relaxed);
    }
}

bool AdcChip::draw_crc_fault() {
    if (m_crc_always.load(std::memory_order_relaxed))
        return true;
    const u64 threshold = m_crc_threshold.load(std::memory_order_relaxed);
    if (threshold == 0)
        return false;
    const u64 n = m_crc_draws.fetch_add(1, std::memory_order_relaxed);
    return mix64(m_crc_seed.load(std::memory_order_relaxed) ^ mix64(n)) < threshold;
}

void AdcChip::set_transfer_error(int error, int count) {
    m_fail_count.store(error == 0 ? 0 : count, std::memory_order_relaxed);
    m_fail_error.store(error, std::memory_order_release);
}

bool AdcChip::take_transfer_error(int* error) {
    const int e = m_fail_error.load(std::memory_order_acquire);
    if (e == 0)
        return false;
    int count = m_fail_count.load(std::memory_order_relaxed);
    while (count != 0) {
        if (count < 0 || m_fail_count.compare_exchange_weak(count, count - 1, std::memory_order_relaxed)) {
            *error = e;
            return true;
        }
    }
    return false;
}

void AdcChip::set_read_script(u8 reg, std::vector<ScriptedRead> script, ScriptEnd end) {
    Script fresh{std::move(script), 0, end};
    {
        std::lock_guard<SpinLock> guard(m_lock);
        std::swap(m_scripts[reg & adc::kAddressMask], fresh);
        m_has_scripts.store(true, std::memory_order_relaxed);
    }
    // The replaced script is freed here, outside the lock.
}

void AdcChip::clear_read_scripts() {
    std::array<Script, adc::kRegisterCount> old;
    {
        std::lock_guard<SpinLock> guard(m_lock);
        std::swap(old, m_scripts);
        m_has_scripts.store(false, std::memory_order_relaxed);
    }
}

u8 AdcChip::read_register_locked(u8 reg, bool* corrupt) {
    if (m_has_scripts.load(std::memory_order_relaxed)) {
        Script& script = m_scripts[reg];
        if (!script.replies.empty()) {
            if (script.next >= script.replies.size() && script.end == ScriptEnd::Repeat)
                script.next = 0;
            if (script.next < script.replies.size()) {
                const ScriptedRead& reply = script.replies[script.next++];
                *corrupt = reply.corrupt_crc;
                return reply.value;
            }
        }
    }
    if (reg == adc::kRegStatus)
        return m_clock.now_ns() < m_settle_until_ns.load(std::memory_order_relaxed) ? adc::kStatusSettling
                                                                                    : adc::kStatusReady;
    return m_regs[reg];
}

void AdcChip::write_register_locked(u8 reg, u8 value) {
    if (is_read_only(reg))
        return;
    if (reg == adc::kRegRateUpdate) {
        // The update bit is a command: it clears itself once the ratio is taken.
        m_regs[reg] = value & ~adc::kRateUpdateTake;
        if (value & adc::kRateUpdateTake) {
            const u64 ratio = ratio_locked();
            // A zero ratio names no rate; the chip keeps running at the previous one.
            if (ratio != 0)
                m_active_ratio.store(ratio, std::memory_order_relaxed);
            m_settle_until_ns.store(m_clock.now_ns() + m_settle_ns.load(std::memory_order_relaxed),
                                    std::memory_order_relaxed);
        }
        return;
    }
    m_regs[reg] = value;
    if (reg >= adc::kRegCalFirst && reg <= adc::kRegCalLast)
        decode_calibration_locked((reg - adc::kRegCalFirst) / adc::kCalStride);
}

void AdcChip::journal_locked(const u8* tx, const u8* rx) {
    AdcFrame& slot = m_journal[m_journal_count % kFrameJournalSize];
    std::memcpy(slot.tx, tx, adc::kFrameBytes);
    std::memcpy(slot.rx, rx, adc::kFrameBytes);
    ++m_journal_count;
}

void AdcChip::run_frame(const u8* tx, u8* rx) {
    const bool damaged_reply = draw_crc_fault();
    const u8 b0 = tx[0];
    const u8 b1 = tx[1];
    const bool request_ok = crc8_pair(adc::kCrcInit, b0, b1) == tx[2];

    std::lock_guard<SpinLock> guard(m_lock);
    if (b0 & adc::kReadFlag) {
        bool corrupt = damaged_reply;
        u8 data = 0;
        u8 crc;
        if (request_ok) {
            data = read_register_locked(b0 & adc::kAddressMask, &corrupt);
            crc = crc8_pair(adc::kCrcInit, b0, data);
        } else {
            // A damaged request is not executed; the reply carries a CRC that cannot match.
            crc = static_cast<u8>(~crc8_pair(adc::kCrcInit, b0, data));
        }
        rx[0] = 0;
        rx[1] = data;
        rx[2] = corrupt ? static_cast<u8>(crc ^ 0xFF) : crc;
    } else {
        if (request_ok)
            write_register_locked(b0, b1);
        // The echo carries the CRC the chip computed, which differs from a damaged one.
        const u8 crc = crc8_pair(adc::kCrcInit, b0, b1);
        rx[0] = b0;
        rx[1] = b1;
        rx[2] = damaged_reply ? static_cast<u8>(crc ^ 0xFF) : crc;
    }
    journal_locked(tx, rx);
}

int AdcChip::transfer(const kernel::SpiTransferView& xfer) {
    int error = 0;
    if (take_transfer_error(&error))
        return error;

    const Presence present = presence();
    const bool silent = present != Presence::Present || in_reset() || powered_down();
    const u8 idle = present == Presence::AbsentOnes ? 0xFF : 0x00;
    static constexpr u8 kZeros[adc::kFrameBytes] = {};

    std::size_t pos = 0;
    for (; pos + adc::kFrameBytes <= xfer.len; pos += adc::kFrameBytes) {
        const u8* tx = xfer.tx ? xfer.tx + pos : kZeros;
        u8 rx[adc::kFrameBytes];
        if (silent) {
            std::memset(rx, idle, sizeof rx);
            std::lock_guard<SpinLock> guard(m_lock);
            journal_locked(tx, rx);
        } else {
            run_frame(tx, rx);
        }
        if (xfer.rx)
            std::memcpy(xfer.rx + pos, rx, sizeof rx);
    }
    if (xfer.rx && pos < xfer.len)
        std::memset(xfer.rx + pos, silent ? idle : 0x00, xfer.len - pos);
    return 0;
}

std::vector<AdcFrame> AdcChip::frames() const {
    std::lock_guard<SpinLock> guard(m_lock);
    const u64 count = std::min<u64>(m_journal_count, kFrameJournalSize);
    std::vector<AdcFrame> out;
    out.reserve(count);
    for (u64 i = m_journal_count - count; i < m_journal_count; ++i)
        out.push_back(m_journal[i % kFrameJournalSize]);
    return out;
}

void AdcChip::clear_frames() {
    std::lock_guard<SpinLock> guard(m_lock);
    m_journal_count = 0;
}

u64 AdcChip::frame_count() const {
    std::lock_guard<SpinLock> guard(m_lock);
    return m_journal_count;
}

} // namespace sim
