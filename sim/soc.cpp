// SoC status registers: the bits the USB and SD host controllers show for the cable and the card.
#include "sim/soc.h"

namespace sim {

Soc::Soc() : m_usb_otg_status(kUsbOtgIdDevice), m_sd_present_state(kSdCardInserted | kSdCardDetectPin) {}

void Soc::set_usb_role(UsbRole role) {
    if (role == UsbRole::Device)
        m_usb_otg_status.set_bits(kUsbOtgIdDevice);
    else
        m_usb_otg_status.clear_bits(kUsbOtgIdDevice);
}

void Soc::set_sd_card(SdCard card) {
    constexpr u32 bits = kSdCardInserted | kSdCardDetectPin;
    if (card == SdCard::Inserted)
        m_sd_present_state.set_bits(bits);
    else
        m_sd_present_state.clear_bits(bits);
}

} // namespace sim
