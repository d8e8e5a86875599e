// The two SoC controller registers the driver reads: the USB controller's OTG status (ID input in
// bit 8) and the SD host controller's present state (card inserted, bit 16; card-detect pin, bit
// 18). Each is a one-word region with bits the simulation sets.
#pragma once

#include <atomic>

#include "kernel/io.h"
#include "kernel/types.h"

namespace sim {

inline constexpr phys_addr_t kUsbOtgStatusAddress = 0xE00021A4;
inline constexpr phys_addr_t kSdPresentStateAddress = 0xE0100024;

inline constexpr u32 kUsbOtgIdDevice = 1u << 8; // ID pin high: B side (device)
inline constexpr u32 kSdCardInserted = 1u << 16;
inline constexpr u32 kSdCardDetectPin = 1u << 18;

// A read-only status word: the controller owns its bits, so writes from the bus are dropped.
class StatusRegister final : public kernel::MmioRegion {
public:
    explicit StatusRegister(u32 value = 0) : m_value(value) {}
    u32 read32(u32 offset) override { return offset == 0 ? value() : 0; }
    void write32(u32, u32) override {}

    u32 value() const { return m_value.load(std::memory_order_acquire); }
    void set_value(u32 value) { m_value.store(value, std::memory_order_release); }
    void set_bits(u32 bits) { m_value.fetch_or(bits, std::memory_order_acq_rel); }
    void clear_bits(u32 bits) { m_value.fetch_and(~bits, std::memory_order_acq_rel); }

private:
    std::atomic<u32> m_value;
};

enum class UsbRole { Host, Device };
enum class SdCard { Removed, Inserted };

class Soc {
public:
    // Power-on: no OTG cable (device side), a card in the slot.
    Soc();

    void set_usb_role(UsbRole role);
    void set_sd_card(SdCard card);

    StatusRegister& usb_otg_status() { return m_usb_otg_status; }
    StatusRegister& sd_present_state() { return m_sd_present_state; }

private:
    StatusRegister m_usb_otg_status;
    StatusRegister m_sd_present_state;
};

} // namespace sim
