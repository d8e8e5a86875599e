// The served context: device and attribute look-up and the XML document.
#include "server/context.h"

#include "kernel/errno.h"

namespace server {

namespace {

// The document type the clients validate against.
constexpr std::string_view kHeader = R"(<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE context [
<!ELEMENT context (device | context-attribute)*>
<!ATTLIST context name CDATA #REQUIRED version-major CDATA #REQUIRED version-minor CDATA #REQUIRED version-git CDATA #REQUIRED description CDATA #IMPLIED>
<!ELEMENT context-attribute EMPTY>
<!ATTLIST context-attribute name CDATA #REQUIRED value CDATA #REQUIRED>
<!ELEMENT device (channel | attribute | debug-attribute | buffer-attribute)*>
<!ATTLIST device id CDATA #REQUIRED name CDATA #IMPLIED label CDATA #IMPLIED>
<!ELEMENT channel (scan-element?, attribute*)>
<!ATTLIST channel id CDATA #REQUIRED type (input|output) #REQUIRED name CDATA #IMPLIED>
<!ELEMENT scan-element EMPTY>
<!ATTLIST scan-element index CDATA #REQUIRED format CDATA #REQUIRED scale CDATA #IMPLIED>
<!ELEMENT attribute EMPTY>
<!ATTLIST attribute name CDATA #REQUIRED filename CDATA #IMPLIED>
<!ELEMENT debug-attribute EMPTY>
<!ATTLIST debug-attribute name CDATA #REQUIRED>
<!ELEMENT buffer-attribute EMPTY>
<!ATTLIST buffer-attribute name CDATA #REQUIRED>
]>
)";

// Replaces the five characters XML reserves with entities, so text cannot end the quoted value it
// is placed in. Each input character is looked at once and the output is not rescanned, so the '&'
// of an entity just written is not escaped again: a<b becomes a&lt;b.
void append_escaped(std::string& out, std::string_view text) {
    for (char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&apos;";
            break;
        default:
            out += c;
        }
    }
}

// ` name="value"`
void append_xml_attr(std::string& out, std::string_view name, std::string_view value) {
    // Only the value is escaped. The name goes out as it is, so callers must pass a valid XML
    // name; here they pass literals.
    out += ' ';
    out += name;
    out += "=\"";
    append_escaped(out, value);
    out += '"';
}

void append_named(std::string& out, std::string_view element, const std::string& name) {
    out += "    <";
    out += element;
    append_xml_attr(out, "name", name);
    out += "/>\n";
}

void append_device(std::string& out, const DeviceDesc& dev) {
    out += "  <device";
    append_xml_attr(out, "id", dev.id);
    // Name and label are #IMPLIED in the document type, so an empty one is left out rather than
    // written as an empty value.
    if (!dev.name.empty())
        append_xml_attr(out, "name", dev.name);
    if (!dev.label.empty())
        append_xml_attr(out, "label", dev.label);
    out += ">\n";
    for (const ChannelDesc& ch : dev.channels) {
        out += "    <channel";
        append_xml_attr(out, "id", ch.id);
        append_xml_attr(out, "type", ch.output ? "output" : "input");
        if (!ch.name.empty())
            append_xml_attr(out, "name", ch.name);
        out += ">\n";
        // A negative scan_index marks a channel without a scan element. The document type wants
        // the scan-element ahead of the channel's attributes, so this block has to stay before the
        // loop below.
        if (ch.scan_index >= 0) {
            out += "      <scan-element";
            append_xml_attr(out, "index", std::to_string(ch.scan_index));
            append_xml_attr(out, "format", ch.format);
            out += "/>\n";
        }
        for (const AttrDesc& a : ch.attrs) {
            out += "      <attribute";
            append_xml_attr(out, "name", a.name);
            if (!a.filename.empty())
                append_xml_attr(out, "filename", a.filename);
            out += "/>\n";
        }
        out += "    </channel>\n";
    }
    for (const std::string& a : dev.attrs)
        append_named(out, "attribute", a);
    for (const std::string& a : dev.buffer_attrs)
        append_named(out, "buffer-attribute", a);
    for (const std::string& a : dev.debug_attrs)
        append_named(out, "debug-attribute", a);
    out += "  </device>\n";
}

// Maps each name to its position in the list. emplace keeps an existing entry, so a duplicated
// name resolves to its first position.
void index_names(std::unordered_map<std::string, int>& map, const std::vector<std::string>& names) {
    for (std::size_t i = 0; i < names.size(); ++i)
        map.emplace(names[i], static_cast<int>(i));
}

// Picks the index into Lookup::attrs and must agree with the order in which the Context
// constructor fills that array. find_attr handles AttrClass::Channel before it gets here, since
// channel attributes live in maps of their own.
int class_slot(AttrClass c) {
    switch (c) {
    case AttrClass::Buffer:
        return 1;
    case AttrClass::Debug:
        return 2;
    default:
        return 0;
    }
}

} // namespace

// Builds the sample layout text; the sign letter is a capital when the value fills its storage,
// and the repeat count appears only above 1. Signed little-endian 12 bits in 16 with shift 4 gives
// "le:s12/16>>4"; unsigned big-endian 16 in 16 repeated twice with shift 0 gives "be:U16/16X2>>0".
std::string scan_format(bool big_endian, bool is_signed, unsigned realbits, unsigned storagebits,
                        unsigned shift, unsigned repeat) {
    std::string f = big_endian ? "be:" : "le:";
    bool full = realbits == storagebits;
    f += is_signed ? (full ? 'S' : 's') : (full ? 'U' : 'u');
    f += std::to_string(realbits);
    f += '/';
    f += std::to_string(storagebits);
    if (repeat > 1) {
        f += 'X';
        f += std::to_string(repeat);
    }
    f += ">>";
    f += std::to_string(shift);
    return f;
}

std::string context_xml(const ContextInfo& info, const std::vector<const DeviceDesc*>& devices) {
    std::string out(kHeader);
    out += "<context";
    append_xml_attr(out, "name", "network");
    append_xml_attr(out, "version-major", "0");
    append_xml_attr(out, "version-minor", "24");
    append_xml_attr(out, "version-git", "v0.24");
    append_xml_attr(out, "description", info.description);
    out += ">\n";
    for (const auto& [name, value] : info.attributes) {
        out += "  <context-attribute";
        append_xml_attr(out, "name", name);
        append_xml_attr(out, "value", value);
        out += "/>\n";
    }
    for (const DeviceDesc* dev : devices)
        append_device(out, *dev);
    out += "</context>";
    return out;
}

// Builds the look-up tables and the XML once. The tables store positions in the descriptor vectors
// and raw pointers to devices owned by m_devices, so reordering those vectors or dropping a device
// later would leave stale entries, and the XML would not follow the change.
Context::Context(ContextInfo info, std::vector<std::unique_ptr<ServedDevice>> devices)
    : m_info(std::move(info)), m_devices(std::move(devices)) {
    std::vector<const DeviceDesc*> descs;
    for (auto& dev : m_devices) {
        const DeviceDesc& d = dev->desc();
        descs.push_back(&d);
        Lookup l;
        l.device = dev.get();
        // Ids first, so that a channel named like another channel's id still finds the id.
        for (int pass = 0; pass < 2; ++pass) {
            for (std::size_t i = 0; i < d.channels.size(); ++i) {
                const ChannelDesc& ch = d.channels[i];
                auto& map = ch.output ? l.output_channels : l.input_channels;
                const std::string& key = pass == 0 ? ch.id : ch.name;
                // emplace never replaces a key, which is what gives the first pass priority. If
                // input channel 0 has id "a" and name "b" while input channel 1 has id "b", the
                // first pass stores a=0 and b=1, and the second pass's b=0 is ignored.
                if (!key.empty())
                    map.emplace(key, static_cast<int>(i));
            }
        }
        index_names(l.attrs[0], d.attrs);
        index_names(l.attrs[1], d.buffer_attrs);
        index_names(l.attrs[2], d.debug_attrs);
        // A map is pushed even for a channel without attributes, so that channel_attrs stays
        // indexed by channel position.
        for (const ChannelDesc& ch : d.channels) {
            std::unordered_map<std::string, int> map;
            for (std::size_t i = 0; i < ch.attrs.size(); ++i)
                map.emplace(ch.attrs[i].name, static_cast<int>(i));
            l.channel_attrs.push_back(std::move(map));
        }
        m_entries.push_back(std::move(l));
    }
    m_xml = context_xml(m_info, descs);
}

// The field is the outer loop, so an id match on a later device beats a name match on an earlier
// one, and names beat labels. Empty fields are skipped, so an empty key finds nothing.
ServedDevice* Context::find_device(std::string_view key) {
    const std::string k(key);
    for (auto field : {&DeviceDesc::id, &DeviceDesc::name, &DeviceDesc::label})
        for (auto& e : m_entries)
            if (!(e.device->desc().*field).empty() && e.device->desc().*field == k)
                return e.device;
    return nullptr;
}

// Compares addresses, so a device that does not belong to this context gives null even if its
// descriptor is identical.
const Context::Lookup* Context::lookup_of(const ServedDevice& device) const {
    for (const Lookup& e : m_entries)
        if (e.device == &device)
            return &e;
    return nullptr;
}

// Returns the channel's position in the descriptor, or -ENODEV for a foreign device and -ENXIO for
// an unknown channel. Position 0 is a valid result, so callers must test for negative values.
int Context::find_channel(const ServedDevice& device, bool output, std::string_view channel) const {
    const Lookup* l = lookup_of(device);
    if (!l)
        return -ENODEV;
    const auto& channels = output ? l->output_channels : l->input_channels;
    auto ch = channels.find(std::string(channel));
    return ch == channels.end() ? -ENXIO : ch->second;
}

// Resolves an attribute name to positions in the descriptor. ref->index is set only on success,
// while the class and channel fields may already have been written when an error is returned, so
// ref is meaningful only after 0. The output and channel arguments matter only for
// AttrClass::Channel; other classes leave ref->channel at -1.
int Context::find_attr(ServedDevice& device, AttrClass attr_class, bool output, std::string_view channel,
                       std::string_view attr, AttrRef* ref) const {
    const Lookup* l = lookup_of(device);
    if (!l)
        return -ENODEV;
    const std::string name(attr);
    ref->attr_class = attr_class;
    ref->channel = -1;
    if (attr_class == AttrClass::Channel) {
        int ch = find_channel(device, output, channel);
        if (ch < 0)
            return ch;
        ref->channel = ch;
        const auto& attrs = l->channel_attrs[ch];
        auto a = attrs.find(name);
        if (a == attrs.end())
            return -ENOENT;
        ref->index = a->second;
        return 0;
    }
    const auto& attrs = l->attrs[class_slot(attr_class)];
    auto a = attrs.find(name);
    if (a == attrs.end())
        return -ENOENT;
    ref->index = a->second;
    return 0;
}

} // namespace server
