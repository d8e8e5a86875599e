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

// Where the document goes: only counted at first, so that its text is sized once, then written.
// The document is kept for every PRINT of the unit's life; it is built without growing.
class XmlOut {
public:
    explicit XmlOut(std::string* text) : m_text(text) {}
    XmlOut& operator+=(std::string_view s) {
        if (m_text)
            m_text->append(s);
        m_size += s.size();
        return *this;
    }
    XmlOut& operator+=(char c) { return *this += std::string_view(&c, 1); }
    std::size_t size() const { return m_size; }

private:
    std::string* m_text;
    std::size_t m_size = 0;
};

void append_escaped(XmlOut& out, std::string_view text) {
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
void append_xml_attr(XmlOut& out, std::string_view name, std::string_view value) {
    out += ' ';
    out += name;
    out += "=\"";
    append_escaped(out, value);
    out += '"';
}

void append_named(XmlOut& out, std::string_view element, std::string_view name) {
    out += "    <";
    out += element;
    append_xml_attr(out, "name", name);
    out += "/>\n";
}

void append_device(XmlOut& out, const iio::DeviceView& dev) {
    out += "  <device";
    append_xml_attr(out, "id", dev.id);
    if (!dev.name.empty())
        append_xml_attr(out, "name", dev.name);
    out += ">\n";
    for (const iio::ViewChannel& ch : dev.channels) {
        out += "    <channel";
        append_xml_attr(out, "id", ch.id);
        append_xml_attr(out, "type", ch.output ? "output" : "input");
        if (!ch.name.empty())
            append_xml_attr(out, "name", ch.name);
        out += ">\n";
        if (ch.scan_index >= 0) {
            out += "      <scan-element";
            append_xml_attr(out, "index", std::to_string(ch.scan_index));
            append_xml_attr(out, "format", ch.format);
            out += "/>\n";
        }
        for (int k : ch.attrs) {
            const iio::ViewFile& f = dev.files[static_cast<std::size_t>(k)];
            out += "      <attribute";
            append_xml_attr(out, "name", f.name);
            if (!f.path.empty())
                append_xml_attr(out, "filename", f.path);
            out += "/>\n";
        }
        out += "    </channel>\n";
    }
    const std::pair<std::string_view, const std::vector<int>*> classes[] = {
        {"attribute", &dev.device_attrs},
        {"buffer-attribute", &dev.buffer_attrs},
        {"debug-attribute", &dev.debug_attrs}};
    for (const auto& [element, list] : classes)
        for (int k : *list)
            append_named(out, element, dev.files[static_cast<std::size_t>(k)].name);
    out += "  </device>\n";
}

iio::FileClass file_class(AttrClass c) {
    switch (c) {
    case AttrClass::Device:
        return iio::FileClass::Device;
    case AttrClass::Channel:
        return iio::FileClass::Channel;
    case AttrClass::Buffer:
        return iio::FileClass::Buffer;
    case AttrClass::Debug:
        break;
    }
    return iio::FileClass::Debug;
}

void write_context(XmlOut& out, const ContextInfo& info, const std::vector<const iio::DeviceView*>& devices) {
    out += kHeader;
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
    for (const iio::DeviceView* dev : devices)
        append_device(out, *dev);
    out += "</context>";
}

} // namespace

std::string attr_modes(const std::vector<const iio::DeviceView*>& devices) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text;
    for (const iio::DeviceView* dev : devices) {
        std::vector<int> order;
        for (const iio::ViewChannel& ch : dev->channels)
            order.insert(order.end(), ch.attrs.begin(), ch.attrs.end());
        for (const std::vector<int>* list : {&dev->device_attrs, &dev->buffer_attrs, &dev->debug_attrs})
            order.insert(order.end(), list->begin(), list->end());
        if (!text.empty())
            text += ' ';
        text += dev->id;
        text += '=';
        for (std::size_t i = 0; i < order.size(); i += 2) {
            unsigned digit = 0;
            for (std::size_t j = i; j < i + 2; ++j) {
                const umode_t mode =
                    j < order.size() ? dev->files[static_cast<std::size_t>(order[j])].mode : 0;
                digit = digit << 2 | ((mode & 0444) ? 1u : 0u) | ((mode & 0222) ? 2u : 0u);
            }
            text += kHex[digit];
        }
    }
    return text;
}

std::string context_xml(const ContextInfo& info, const std::vector<const iio::DeviceView*>& devices) {
    XmlOut count(nullptr);
    write_context(count, info, devices);
    std::string text;
    text.reserve(count.size());
    XmlOut out(&text);
    write_context(out, info, devices);
    return text;
}

Context::Context(ContextInfo info, std::vector<std::unique_ptr<ServedDevice>> devices)
    : m_info(std::move(info)), m_devices(std::move(devices)) {
    std::vector<const iio::DeviceView*> views;
    for (auto& dev : m_devices)
        views.push_back(&dev->view());
    m_info.attributes.emplace_back(kAttrModesName, attr_modes(views));
    m_xml = context_xml(m_info, views);
}

ServedDevice* Context::find_device(std::string_view key) {
    for (auto field : {&iio::DeviceView::id, &iio::DeviceView::name})
        for (auto& dev : m_devices)
            if (!(dev->view().*field).empty() && dev->view().*field == key)
                return dev.get();
    return nullptr;
}

int Context::find_channel(const ServedDevice& device, bool output, std::string_view channel) const {
    return iio::view_find_channel(device.iio_device(), output, channel);
}

int Context::find_attr(const ServedDevice& device, AttrClass attr_class, bool output,
                       std::string_view channel, std::string_view attr, const iio::ViewFile** file) const {
    int ch = -1;
    if (attr_class == AttrClass::Channel) {
        ch = find_channel(device, output, channel);
        if (ch < 0)
            return ch;
    }
    *file = iio::view_find(device.iio_device(), file_class(attr_class), ch, attr);
    return *file ? 0 : -ENOENT;
}

} // namespace server
