// Model of one 4-channel ADC chip behind its SPI chip select: 128 eight-bit registers reached by
// CRC-checked three-byte frames, reset and power-down lines, the rate ratio with its ready status,
// the per-channel calibration words, and fault injection for the driver's error paths.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <vector>

#include "kernel/clock.h"
#include "kernel/spi.h"
#include "kernel/types.h"
#include "sim/adc_regs.h"
#include "sim/spinlock.h"

namespace sim {

// Whether a chip sits at the chip select. An absent chip leaves the data line idle: the transfer
// completes, but every received byte is 0x00 or 0xFF.
enum class Presence { Present, AbsentZeros, AbsentOnes };

// One scripted answer to a read of a register.
struct ScriptedRead {
    u8 value;
    bool corrupt_crc = false; // the reply's CRC byte arrives damaged
};

// What a register answers once its script has been used up.
enum class ScriptEnd { Register, Repeat };

// One frame as the bus saw it.
struct AdcFrame {
    u8 tx[adc::kFrameBytes];
    u8 rx[adc::kFrameBytes];
};

class AdcChip final : public kernel::SpiPeripheral {
public:
    explicit AdcChip(kernel::Clock& clock, Presence presence = Presence::Present);
    AdcChip(const AdcChip&) = delete;
    AdcChip& operator=(const AdcChip&) = delete;

    // Runs every complete three-byte frame of the transfer in order; bytes of a trailing partial
    // frame are answered with zeros and not acted upon. Returns 0, or the injected error.
    int transfer(const kernel::SpiTransferView& xfer) override;

    // Control lines (the board drives them from the "reset" and "pdn" GPIO levels). Entering reset
    // or power-down returns every register to its power-on value; while either is asserted the
    // chip does not answer (all received bytes 0x00) and does not convert.
    void set_reset(bool asserted);
    void set_power_down(bool asserted);
    bool in_reset() const;
    bool powered_down() const;
    // Present, out of reset and powered up: the chip answers frames and converts.
    bool converting() const;

    // Hardware side: register contents without a frame (poke ignores read-only semantics, so a test
    // can give the identification registers other values).
    u8 peek(u8 reg) const;
    void poke(u8 reg, u8 value);
    void power_on_reset();

    // The ratio taken at the last rate update (24.32 fixed point) and the output rate it gives.
    u64 active_ratio() const;
    u32 output_rate_mhz() const;
    // How long the status register reports "settling" after a rate update (unit time).
    void set_settle_time_ns(u64 ns);

    // Calibration of in-chip channel k (0..3) applied to a raw conversion: code x (1 + G / 2^20)
    // + 2 x O, saturated to the 24-bit code range.
    s32 calibrate(int k, s64 code) const;
    s32 gain_field(int k) const;
    s32 offset_field(int k) const;

    // Fault injection; every setter is safe while frames run.
    void set_presence(Presence presence);
    Presence presence() const;
    // Damages the CRC byte of a reply with the given probability (0 off, 1 always), drawn from a
    // deterministic generator seeded with `seed`.
    void set_reply_crc_corruption(double probability, u64 seed = 1);
    // Fails transfers with `error` (negative errno; 0 clears): the next `count` transfers, or all of
    // them when count is negative. Received bytes are left as they were.
    void set_transfer_error(int error, int count = -1);
    // Successive reads of `reg` answer the script in order; afterwards the register answers its
    // contents (ScriptEnd::Register) or the script starts over (ScriptEnd::Repeat).
    void set_read_script(u8 reg, std::vector<ScriptedRead> script, ScriptEnd end = ScriptEnd::Register);
    void clear_read_scripts();

    // Observation: the most recent frames (up to kFrameJournalSize), oldest first. The journal
    // follows one bus: frames sent to the chip from several threads at once may overwrite entries.
    static constexpr std::size_t kFrameJournalSize = 4096;
    std::vector<AdcFrame> frames() const;
    void clear_frames();
    u64 frame_count() const;

private:
    struct Script {
        std::vector<ScriptedRead> replies;
        std::size_t next = 0;
        ScriptEnd end = ScriptEnd::Register;
    };

    // Bits of m_unusual: anything that takes a frame off its plain path.
    static constexpr u32 kTransferError = 1u << 0;
    static constexpr u32 kCrcFault = 1u << 1;
    static constexpr u32 kScripts = 1u << 2;
    static constexpr u32 kSilent = 1u << 3; // absent, in reset or powered down
    void set_unusual(u32 bit, bool on);
    void update_silence();

    u8 reg(u8 index) const;
    void run_frame(const u8* tx, u8* rx, u32 unusual);
    void write_register(u8 reg, u8 value);
    u8 read_register(u8 reg, bool* corrupt, u32 unusual);
    bool scripted_read(u8 reg, u8* value, bool* corrupt);
    void reset_registers();
    u64 ratio() const;
    u32 word24(u8 first) const;
    void decode_calibration(int k);
    bool draw_crc_fault();
    bool take_transfer_error(int* error);
    void journal(const u8* tx, const u8* rx);

    kernel::Clock& m_clock;

    // Registers are single bytes read and written whole, so each is an atomic of its own and a
    // frame needs no lock. Frames to one chip are serialised by its bus; the control device's
    // peek and poke may run beside them.
    std::array<std::atomic<u8>, adc::kRegisterCount> m_regs{};

    // Guards the read scripts (taken only while some script is set).
    mutable SpinLock m_script_lock;
    std::array<Script, adc::kRegisterCount> m_scripts{};

    // Frame journal: each entry packs tx and rx into one word. Entries are written by the transfer
    // in progress only, so the count needs no read-modify-write.
    std::array<std::atomic<u64>, kFrameJournalSize> m_journal{};
    std::atomic<u64> m_journal_count{0};

    std::atomic<u32> m_unusual{0};
    std::atomic<bool> m_reset{false};
    std::atomic<bool> m_power_down{false};
    std::atomic<Presence> m_presence;
    std::atomic<u64> m_active_ratio{0};
    std::atomic<u64> m_settle_until_ns{0};
    std::atomic<u64> m_settle_ns{5000000};
    std::array<std::atomic<s32>, adc::kChannelsPerChip> m_gain_g{};
    std::array<std::atomic<s32>, adc::kChannelsPerChip> m_offset_o{};
    std::atomic<u64> m_crc_threshold{0}; // corrupt when draw < threshold
    std::atomic<bool> m_crc_always{false};
    std::atomic<u64> m_crc_seed{1};
    std::atomic<u64> m_crc_draws{0};

    std::atomic<int> m_fail_error{0};
    std::atomic<int> m_fail_count{0};
};

} // namespace sim
