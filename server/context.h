// The served context: the devices in XML order, look-up of devices, channels and attributes by the
// names clients send, and the XML document that describes them.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "server/device.h"
#include "server/protocol.h"

namespace server {

struct ContextInfo {
    std::string description = "tm2658 simulated acquisition unit";
    std::vector<std::pair<std::string, std::string>> attributes; // context attributes, in order
};

// The context attribute that gives every attribute's mode, so that a client learns which files
// it may write from the core rather than from a list of its own: "ID=HEX" per device, separated by
// blanks, in XML order. HEX holds two bits per attribute (1: readable, 2: writable), two attributes
// to a hex digit, the earlier in the high bits, the attributes in the XML's order: each channel's
// in channel order, then the device's, the buffer's and the debug attributes.
constexpr std::string_view kAttrModesName = "attr_modes";
std::string attr_modes(const std::vector<const iio::DeviceView*>& devices);

// The XML context document for libiio clients: header with its internal DTD, then the devices.
std::string context_xml(const ContextInfo& info, const std::vector<const iio::DeviceView*>& devices);

class Context {
public:
    Context(ContextInfo info, std::vector<std::unique_ptr<ServedDevice>> devices);

    const std::string& xml() const { return m_xml; }
    std::size_t device_count() const { return m_devices.size(); }
    ServedDevice& device(std::size_t index) { return *m_devices[index]; }

    // By id, then name; null when none.
    ServedDevice* find_device(std::string_view key);

    // Position of a channel by id (or name) among the channels of one direction; -ENXIO when none.
    int find_channel(const ServedDevice& device, bool output, std::string_view channel) const;
    // The file a command addresses, through the device's own name index: 0, -ENXIO (no such
    // channel) or -ENOENT (no such attribute).
    int find_attr(const ServedDevice& device, AttrClass attr_class, bool output, std::string_view channel,
                  std::string_view attr, const iio::ViewFile** file) const;

private:
    ContextInfo m_info;
    std::vector<std::unique_ptr<ServedDevice>> m_devices;
    std::string m_xml;
};

} // namespace server
