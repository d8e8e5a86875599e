// The control device "tm2658_sim": a table of named attributes over the simulated unit. Channel
// attributes set the analog input signals; device attributes set lines, counting inputs, SoC
// status bits, the IP button and ADC faults, and read back the journal, LEDs and services.
#include "server/control_device.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>

#include "kernel/errno.h"
#include "server/protocol.h"
#include "sim/adc_chip.h"
#include "sim/adc_regs.h"
#include "sim/fpga.h"
#include "sim/fpga_regs.h"
#include "sim/gpio_line.h"
#include "sim/signal.h"
#include "sim/soc.h"
#include "sim/stream_engine.h"
#include "sim/unit.h"
#include "sim/userland/userland.h"

namespace server {

namespace {

// The journal attribute holds the newest commands that fit the smallest client read buffer.
constexpr std::size_t kJournalBytes = 1000;
constexpr int kAdcChips = 2;

using Reader = std::function<ssize_t(std::string*)>;
// Returns 0 on success or -errno; the device answers the written length on success.
using Writer = std::function<int(const std::string&)>;

struct Entry {
    std::string name;
    Reader read;
    Writer write;
};

// The written text without surrounding blanks and line ends.
std::string trimmed(std::string_view text) {
    const char* blanks = " \t\r\n";
    std::size_t b = text.find_first_not_of(blanks);
    if (b == std::string_view::npos)
        return {};
    std::size_t e = text.find_last_not_of(blanks);
    return std::string(text.substr(b, e - b + 1));
}

std::vector<std::string> split_words(const std::string& text) {
    std::vector<std::string> words;
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t b = text.find_first_not_of(" \t", i);
        if (b == std::string::npos)
            break;
        std::size_t e = text.find_first_of(" \t", b);
        words.push_back(text.substr(b, e == std::string::npos ? std::string::npos : e - b));
        i = e == std::string::npos ? text.size() : e;
    }
    return words;
}

bool to_double(const std::string& s, double* value) {
    if (s.empty())
        return false;
    char* end = nullptr;
    errno = 0;
    double v = std::strtod(s.c_str(), &end);
    if (errno || *end || !std::isfinite(v))
        return false;
    *value = v;
    return true;
}

bool to_int64(const std::string& s, long long* value) {
    if (s.empty())
        return false;
    char* end = nullptr;
    errno = 0;
    long long v = std::strtoll(s.c_str(), &end, 0);
    if (errno || *end)
        return false;
    *value = v;
    return true;
}

bool to_uint32(const std::string& s, u32* value) {
    long long v = 0;
    if (!to_int64(s, &v) || v < 0 || v > 0xFFFFFFFFll)
        return false;
    *value = static_cast<u32>(v);
    return true;
}

ssize_t put(std::string* out, std::string text) {
    *out = std::move(text);
    return static_cast<ssize_t>(out->size());
}

std::string number_text(double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.9g\n", v);
    return buf;
}

std::string hex_text(u32 v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08X\n", v);
    return buf;
}

// An item list attribute: the written text must be one of `items`; its index, or -EINVAL.
template <class Items> int item_index(const std::string& text, const Items& items) {
    int i = 0;
    for (const char* item : items) {
        if (text == item)
            return i;
        ++i;
    }
    return -EINVAL;
}
int item_index(const std::string& text, std::initializer_list<const char*> items) {
    return item_index<std::initializer_list<const char*>>(text, items);
}

const char* const kKindNames[] = {"dc", "sine", "square", "noise"};
const char* const kPresenceNames[] = {"present", "absent_zeros", "absent_ones"};

std::string read_file_line(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

class ControlDevice final : public ServedDevice {
public:
    ControlDevice(sim::Unit& unit, std::string id) : m_unit(unit) {
        m_desc.id = std::move(id);
        m_desc.name = kControlDeviceName;
        build_channels();
        build_device_attrs();
        m_desc.debug_attrs.push_back("direct_reg_access");
    }

    const DeviceDesc& desc() const override { return m_desc; }

    ssize_t read(const AttrRef& ref, std::string* text) override {
        if (ref.attr_class == AttrClass::Debug)
            return read_register(text);
        const Entry* e = entry(ref);
        if (!e)
            return -ENOENT;
        if (!e->read)
            return -EACCES;
        return e->read(text);
    }

    ssize_t write(const AttrRef& ref, std::string_view text) override {
        if (ref.attr_class == AttrClass::Debug)
            return write_register(text);
        const Entry* e = entry(ref);
        if (!e)
            return -ENOENT;
        if (!e->write)
            return -EACCES;
        int ret = e->write(trimmed(text));
        return ret < 0 ? ret : static_cast<ssize_t>(text.size());
    }

private:
    const Entry* entry(const AttrRef& ref) const {
        if (ref.attr_class == AttrClass::Device)
            return &m_device_entries.at(static_cast<std::size_t>(ref.index));
        if (ref.attr_class == AttrClass::Channel)
            return &m_channel_entries.at(static_cast<std::size_t>(ref.channel))
                        .at(static_cast<std::size_t>(ref.index));
        return nullptr;
    }

    // Channel c's signal parameter through a field of SignalParams.
    Entry signal_number(int c, const char* name, double sim::SignalParams::*field) {
        sim::Signals& s = m_unit.signals();
        return {name, [&s, c, field](std::string* out) { return put(out, number_text(s.get(c).*field)); },
                [this, &s, c, field](const std::string& t) {
                    double v;
                    if (!to_double(t, &v))
                        return -EINVAL;
                    std::lock_guard<std::mutex> guard(m_signal_mutex);
                    sim::SignalParams p = s.get(c);
                    p.*field = v;
                    s.set(c, p);
                    return 0;
                }};
    }

    void build_channels() {
        sim::Signals& s = m_unit.signals();
        for (int c = 0; c < m_unit.channels(); ++c) {
            std::vector<Entry> entries;
            entries.push_back({"kind",
                               [&s, c](std::string* out) {
                                   return put(out, std::string(kKindNames[static_cast<int>(s.get(c).kind)]) +
                                                       "\n");
                               },
                               [this, &s, c](const std::string& t) {
                                   int k = item_index(t, kKindNames);
                                   if (k < 0)
                                       return k;
                                   std::lock_guard<std::mutex> guard(m_signal_mutex);
                                   sim::SignalParams p = s.get(c);
                                   p.kind = static_cast<sim::SignalKind>(k);
                                   s.set(c, p);
                                   return 0;
                               }});
            entries.push_back(signal_number(c, "amplitude", &sim::SignalParams::amplitude));
            entries.push_back(signal_number(c, "offset", &sim::SignalParams::offset));
            entries.push_back(signal_number(c, "frequency", &sim::SignalParams::frequency_hz));
            entries.push_back(signal_number(c, "noise", &sim::SignalParams::noise_amplitude));

            ChannelDesc ch;
            ch.id = "voltage" + std::to_string(c);
            ch.name = "AIN" + std::to_string(c + 1);
            for (const Entry& e : entries)
                ch.attrs.push_back({e.name, ""});
            m_desc.channels.push_back(std::move(ch));
            m_channel_entries.push_back(std::move(entries));
        }
    }

    // A setting the model offers no getter for: the control device remembers what it set.
    Entry remembered_number(std::string name, double initial, std::function<int(double)> apply) {
        auto value = std::make_shared<std::atomic<double>>(initial);
        return {std::move(name), [value](std::string* out) { return put(out, number_text(*value)); },
                [value, apply](const std::string& t) {
                    double v;
                    if (!to_double(t, &v))
                        return -EINVAL;
                    int ret = apply(v);
                    if (ret == 0)
                        *value = v;
                    return ret;
                }};
    }

    void add(Entry e) {
        m_desc.attrs.push_back(e.name);
        m_device_entries.push_back(std::move(e));
    }

    void build_device_attrs() {
        sim::Fpga& fpga = m_unit.fpga();
        sim::Soc& soc = m_unit.soc();
        sim::Userland& userland = m_unit.userland();

        // Digital input levels, as a word and per line.
        add({"din_inputs",
             [&fpga](std::string* out) { return put(out, std::to_string(fpga.din_inputs()) + "\n"); },
             [&fpga](const std::string& t) {
                 u32 v;
                 if (!to_uint32(t, &v) || v > sim::fpga::kDioLevelMask)
                     return -EINVAL;
                 fpga.set_din_inputs(v);
                 return 0;
             }});
        for (int line = 0; line < sim::fpga::kDioLines; ++line) {
            add({"din" + std::to_string(line + 1),
                 [&fpga, line](std::string* out) {
                     return put(out, std::to_string((fpga.din_inputs() >> line) & 1) + "\n");
                 },
                 [&fpga, line](const std::string& t) {
                     int level = item_index(t, {"0", "1"});
                     if (level < 0)
                         return level;
                     fpga.set_din_input(line, level);
                     return 0;
                 }});
        }

        // Counting inputs.
        for (int n = 1; n <= sim::fpga::kCounters; ++n) {
            std::string prefix = "counter" + std::to_string(n);
            add(remembered_number(prefix + "_input_hz", 0, [&fpga, n](double hz) {
                if (hz < 0)
                    return -EINVAL;
                fpga.set_counter_input_hz(n, hz);
                return 0;
            }));
            // Reads the events added through it so far.
            auto added = std::make_shared<std::atomic<u64>>(0);
            add({prefix + "_add_events",
                 [added](std::string* out) { return put(out, std::to_string(added->load()) + "\n"); },
                 [&fpga, n, added](const std::string& t) {
                     long long v;
                     if (!to_int64(t, &v) || v < 0)
                         return -EINVAL;
                     fpga.add_counter_events(n, static_cast<u64>(v));
                     *added += static_cast<u64>(v);
                     return 0;
                 }});
        }
        add(remembered_number("virtual_counter_rate_hz", 0, [&fpga](double hz) {
            if (hz < 0)
                return -EINVAL;
            fpga.set_virtual_counter_rate_hz(hz);
            return 0;
        }));
        for (int e = 1; e <= sim::fpga::kEncoders; ++e) {
            std::string prefix = "encoder" + std::to_string(e);
            add(remembered_number(prefix + "_position", 0, [&fpga, e](double pos) {
                if (pos != std::floor(pos) || pos < -2147483648.0 || pos > 2147483647.0)
                    return -EINVAL;
                fpga.set_encoder_position(e, static_cast<s32>(pos));
                return 0;
            }));
            add(remembered_number(prefix + "_velocity", 0, [&fpga, e](double v) {
                fpga.set_encoder_velocity(e, v);
                return 0;
            }));
        }
        add(remembered_number("meter_gate_ns", 100000000, [&fpga](double ns) {
            if (ns < 1 || ns > 1e15)
                return -EINVAL;
            fpga.set_meter_gate_ns(static_cast<u64>(ns));
            return 0;
        }));

        // Hardware-side FPGA values.
        add({"fpga_version",
             [&fpga](std::string* out) { return put(out, hex_text(fpga.read(sim::fpga::kVersion))); },
             [&fpga](const std::string& t) {
                 u32 v;
                 if (!to_uint32(t, &v))
                     return -EINVAL;
                 fpga.set_version(v);
                 return 0;
             }});
        add({"timebase_hz",
             [&fpga](std::string* out) { return put(out, std::to_string(fpga.timebase_hz()) + "\n"); },
             [&fpga](const std::string& t) {
                 u32 v;
                 if (!to_uint32(t, &v) || v == 0)
                     return -EINVAL;
                 fpga.set_timebase_hz(v);
                 return 0;
             }});
        add({"trigger_level_valid",
             [&fpga](std::string* out) {
                 return put(out, std::to_string(fpga.read(sim::fpga::kTriggerLevelValid)) + "\n");
             },
             [&fpga](const std::string& t) {
                 u32 v;
                 if (!to_uint32(t, &v))
                     return -EINVAL;
                 fpga.set_trigger_level_valid(v);
                 return 0;
             }});

        // SoC status registers: friendly forms and the raw words.
        add({"usb_role",
             [&soc](std::string* out) {
                 return put(out, soc.usb_otg_status().value() & sim::kUsbOtgIdDevice ? "device\n" : "host\n");
             },
             [&soc](const std::string& t) {
                 int r = item_index(t, {"host", "device"});
                 if (r < 0)
                     return r;
                 soc.set_usb_role(r == 0 ? sim::UsbRole::Host : sim::UsbRole::Device);
                 return 0;
             }});
        add({"sd_card",
             [&soc](std::string* out) {
                 return put(out, soc.sd_present_state().value() & sim::kSdCardInserted ? "inserted\n"
                                                                                       : "removed\n");
             },
             [&soc](const std::string& t) {
                 int r = item_index(t, {"removed", "inserted"});
                 if (r < 0)
                     return r;
                 soc.set_sd_card(r == 0 ? sim::SdCard::Removed : sim::SdCard::Inserted);
                 return 0;
             }});
        for (const auto& word : {std::pair{"usb_otg_status", &sim::Soc::usb_otg_status},
                                 std::pair{"sd_present_state", &sim::Soc::sd_present_state}}) {
            const char* name = word.first;
            auto reg = word.second;
            add({name, [&soc, reg](std::string* out) { return put(out, hex_text((soc.*reg)().value())); },
                 [&soc, reg](const std::string& t) {
                     u32 v;
                     if (!to_uint32(t, &v))
                         return -EINVAL;
                     (soc.*reg)().set_value(v);
                     return 0;
                 }});
        }

        // The IP-recovery button: the line reads 1 while it is pressed.
        add({"ip_button",
             [this](std::string* out) {
                 sim::GpioLineModel* ip = m_unit.line("ip");
                 if (!ip)
                     return static_cast<ssize_t>(-ENODEV);
                 return put(out, ip->get_value() ? "pressed\n" : "released\n");
             },
             [this](const std::string& t) {
                 sim::GpioLineModel* ip = m_unit.line("ip");
                 if (!ip)
                     return -ENODEV;
                 int r = item_index(t, {"released", "pressed"});
                 if (r < 0)
                     return r;
                 ip->set_input_level(r);
                 return 0;
             }});

        // ADC chip faults, per chip.
        for (int chip = 0; chip < kAdcChips; ++chip)
            add_adc_attrs(chip);

        // The stream engine.
        add({"stream_pacing",
             [this](std::string* out) { return put(out, m_unpaced ? "unpaced\n" : "paced\n"); },
             [this](const std::string& t) {
                 int r = item_index(t, {"paced", "unpaced"});
                 if (r < 0)
                     return r;
                 m_unit.stream_engine().set_pacing(r == 0 ? sim::Pacing::Paced : sim::Pacing::Unpaced);
                 m_unpaced = r == 1;
                 return 0;
             }});
        add({"stream_overruns",
             [this](std::string* out) {
                 return put(out, std::to_string(m_unit.stream_engine().overruns()) + "\n");
             },
             nullptr});
        add({"stream_scans",
             [this](std::string* out) {
                 return put(out, std::to_string(m_unit.stream_engine().scans_produced()) + "\n");
             },
             nullptr});

        // Read-back of the unit's user space.
        add({"journal", [&userland](std::string* out) { return put(out, journal_tail(userland)); },
             [&userland](const std::string& t) {
                 if (t != "clear")
                     return -EINVAL;
                 userland.clear_journal();
                 return 0;
             }});
        add({"journal_count",
             [&userland](std::string* out) {
                 return put(out,
                            std::to_string(userland.journal().size() + userland.journal_dropped()) + "\n");
             },
             nullptr});
        add({"led_states", [this](std::string* out) { return put(out, led_states()); }, nullptr});
        add({"service_states", [&userland](std::string* out) { return put(out, service_states(userland)); },
             nullptr});
    }

    void add_adc_attrs(int chip) {
        sim::AdcChip& adc = m_unit.adc(chip);
        const std::string prefix = "adc" + std::to_string(chip + 1);
        add({prefix + "_presence",
             [&adc](std::string* out) {
                 return put(out, std::string(kPresenceNames[static_cast<int>(adc.presence())]) + "\n");
             },
             [&adc](const std::string& t) {
                 int r = item_index(t, kPresenceNames);
                 if (r < 0)
                     return r;
                 adc.set_presence(static_cast<sim::Presence>(r));
                 return 0;
             }});
        add(remembered_number(prefix + "_crc_corruption", 0, [&adc](double p) {
            if (p < 0 || p > 1)
                return -EINVAL;
            adc.set_reply_crc_corruption(p);
            return 0;
        }));
        // "ERRNO [COUNT]": the next COUNT transfers (all when omitted) fail with -ERRNO; "0" clears.
        auto failing = std::make_shared<std::mutex>();
        auto failing_text = std::make_shared<std::string>("0");
        add({prefix + "_transfer_error",
             [failing, failing_text](std::string* out) {
                 std::lock_guard<std::mutex> g(*failing);
                 return put(out, *failing_text + "\n");
             },
             [&adc, failing, failing_text](const std::string& t) {
                 std::size_t space = t.find_first_of(" \t");
                 long long err = 0;
                 long long count = -1;
                 if (!to_int64(t.substr(0, space), &err) || err > 4095 || err < -4095)
                     return -EINVAL;
                 if (space != std::string::npos && (!to_int64(trimmed(t.substr(space)), &count) || count < 0))
                     return -EINVAL;
                 int error = static_cast<int>(err > 0 ? -err : err);
                 adc.set_transfer_error(error, static_cast<int>(count));
                 std::lock_guard<std::mutex> g(*failing);
                 *failing_text = t;
                 return 0;
             }});
        add(remembered_number(prefix + "_settle_ns", 5000000, [&adc](double ns) {
            if (ns < 0 || ns > 1e15)
                return -EINVAL;
            adc.set_settle_time_ns(static_cast<u64>(ns));
            return 0;
        }));
        // "REG V1 V2 ...": successive reads of chip register REG answer V1, V2, ... over and over
        // (an unstable register; a value ending in "!" arrives with a damaged CRC); "clear" ends
        // every script of the chip, the readiness one included.
        auto script_text = std::make_shared<std::string>("clear");
        auto script_mutex = std::make_shared<std::mutex>();
        add({prefix + "_read_script",
             [script_text, script_mutex](std::string* out) {
                 std::lock_guard<std::mutex> g(*script_mutex);
                 return put(out, *script_text + "\n");
             },
             [&adc, script_text, script_mutex](const std::string& t) {
                 if (t == "clear") {
                     adc.clear_read_scripts();
                 } else {
                     std::vector<std::string> words = split_words(t);
                     u32 reg = 0;
                     if (words.size() < 2 || !to_uint32(words[0], &reg) || reg >= sim::adc::kRegisterCount)
                         return -EINVAL;
                     std::vector<sim::ScriptedRead> script;
                     for (std::size_t i = 1; i < words.size(); ++i) {
                         std::string w = words[i];
                         bool corrupt = !w.empty() && w.back() == '!';
                         if (corrupt)
                             w.pop_back();
                         u32 v = 0;
                         if (!to_uint32(w, &v) || v > 0xFF)
                             return -EINVAL;
                         script.push_back({static_cast<u8>(v), corrupt});
                     }
                     adc.set_read_script(static_cast<u8>(reg), std::move(script), sim::ScriptEnd::Repeat);
                 }
                 std::lock_guard<std::mutex> g(*script_mutex);
                 *script_text = t;
                 return 0;
             }});
        // "0" makes the status register report settling until "1" is written: a rate change
        // then waits for readiness as long as it is willing to.
        auto ready = std::make_shared<std::atomic<int>>(1);
        add({prefix + "_ready",
             [ready](std::string* out) { return put(out, std::to_string(ready->load()) + "\n"); },
             [&adc, ready](const std::string& t) {
                 int r = item_index(t, {"0", "1"});
                 if (r < 0)
                     return r;
                 if (r == 0)
                     adc.set_read_script(sim::adc::kRegStatus, {{sim::adc::kStatusSettling}},
                                         sim::ScriptEnd::Repeat);
                 else
                     adc.clear_read_scripts();
                 *ready = r;
                 return 0;
             }});
    }

    static std::string journal_tail(sim::Userland& userland) {
        std::vector<sim::JournalEntry> entries = userland.journal();
        std::vector<std::string> lines;
        std::size_t total = 0;
        for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
            std::string line;
            for (const std::string& a : it->argv) {
                if (!line.empty())
                    line += ' ';
                line += a;
            }
            line += " -> " + std::to_string(it->result) + "\n";
            if (total + line.size() > kJournalBytes)
                break;
            total += line.size();
            lines.push_back(std::move(line));
        }
        std::string out;
        for (auto it = lines.rbegin(); it != lines.rend(); ++it)
            out += *it;
        return out;
    }

    std::string led_states() const {
        std::string out;
        for (const char* led : {"ps-led4", "ps-led5", "ps-led6"}) {
            std::filesystem::path dir = m_unit.root() / "sys/class/leds" / led;
            out += std::string(led) + " trigger=" + read_file_line(dir / "trigger") +
                   " brightness=" + read_file_line(dir / "brightness") + "\n";
        }
        return out;
    }

    static std::string service_states(sim::Userland& userland) {
        std::string out;
        for (const char* name : {sim::kOfflineService, sim::kModbusService}) {
            out += name;
            out += userland.service_state(name) == sim::ServiceState::Active ? " active" : " inactive";
            out += userland.service_enablement(name) == sim::ServiceEnablement::Enabled ? " enabled"
                                                                                        : " disabled";
            out += "\n";
        }
        return out;
    }

    // Hardware-side register access: a write sets the register without the effects a driver
    // write has (sim::Fpga::poke); a read gives what the driver would read.
    ssize_t read_register(std::string* text) {
        *text = register_text(m_unit.fpga().read(m_selected_reg));
        return static_cast<ssize_t>(text->size());
    }

    ssize_t write_register(std::string_view text) {
        std::uint32_t reg = 0;
        std::uint32_t value = 0;
        int numbers = parse_register_access(text, &reg, &value);
        if (numbers < 0 || !sim::fpga::in_file(reg))
            return -EINVAL;
        m_selected_reg = reg;
        if (numbers == 2)
            m_unit.fpga().poke(reg, value);
        return static_cast<ssize_t>(text.size());
    }

    sim::Unit& m_unit;
    DeviceDesc m_desc;
    std::vector<Entry> m_device_entries;
    std::vector<std::vector<Entry>> m_channel_entries;
    // Serialises the read-modify-write of one signal's parameters by concurrent clients.
    std::mutex m_signal_mutex;
    std::atomic<u32> m_selected_reg{sim::fpga::kVersion};
    std::atomic<bool> m_unpaced{false};
};

} // namespace

std::unique_ptr<ServedDevice> make_control_device(sim::Unit& unit, std::string id) {
    return std::make_unique<ControlDevice>(unit, std::move(id));
}

} // namespace server
