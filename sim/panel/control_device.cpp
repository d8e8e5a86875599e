// The control device "tm2658_sim": a table of named attributes over the simulated unit, one row per
// attribute, each made by a factory for its kind (a number or word setting with its check, a choice
// among items, a read-only value, a log, a remembered text), published as the attribute files of an
// IIO device. Channel attributes set the analog input signals; device attributes set lines,
// counting inputs, one-wire sensors, SoC status bits, the IP button and ADC faults, and read back
// the lines, the PWM generators, the trigger output's pulses, the journal, the FPGA's driver
// writes, LEDs and services.
#include "sim/panel/control_device.h"

#include <fcntl.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "iio/attr.h"
#include "iio/iio.h"
#include "kernel/errno.h"
#include "kernel/fs.h"
#include "kernel/kernel.h"
#include "kernel/slab.h"
#include "sim/adc_chip.h"
#include "sim/adc_regs.h"
#include "sim/fpga.h"
#include "sim/fpga_regs.h"
#include "sim/gpio_line.h"
#include "sim/onewire.h"
#include "sim/signal.h"
#include "sim/signal_file.h"
#include "sim/soc.h"
#include "sim/stream_engine.h"
#include "sim/unit.h"
#include "sim/userland/userland.h"

namespace sim {

namespace {

// The log attributes hold the newest lines that fit the smallest client read buffer.
constexpr std::size_t kLogBytes = 1000;
constexpr int kAdcChips = 2;
constexpr u64 kNsPerSecond = 1000000000;

using Reader = std::function<ssize_t(std::string*)>;
// Returns 0 on success or -errno; the device answers the written length on success.
using Writer = std::function<int(const std::string&)>;

struct Entry {
    std::string name;
    Reader read;
    Writer write; // null: read only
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

std::string line_of(u64 v) {
    return std::to_string(v) + "\n";
}

// The newest of `lines` (oldest first) that fit together in kLogBytes, oldest first.
std::string newest_that_fit(const std::vector<std::string>& lines) {
    std::size_t total = 0;
    auto first = lines.end();
    while (first != lines.begin() && total + (first - 1)->size() <= kLogBytes)
        total += (--first)->size();
    std::string out;
    out.reserve(total);
    for (auto it = first; it != lines.end(); ++it)
        out += *it;
    return out;
}

// ---- Row factories.

// What a number setting accepts: a finite number within [min, max], whole if `whole`.
struct Range {
    double min = -std::numeric_limits<double>::infinity();
    double max = std::numeric_limits<double>::infinity();
    bool whole = false;
    bool admits(double v) const { return v >= min && v <= max && (!whole || v == std::floor(v)); }
};
constexpr Range kAnyNumber{};
constexpr Range kNonNegative{.min = 0};
constexpr Range kNanoseconds{.min = 0, .max = 1e15};

// A number setting the model reads back through `get`.
Entry number(std::string name, Range range, std::function<double()> get, std::function<void(double)> set) {
    return {std::move(name), [get](std::string* out) { return put(out, number_text(get())); },
            [range, set](const std::string& t) {
                double v;
                if (!to_double(t, &v) || !range.admits(v))
                    return -EINVAL;
                set(v);
                return 0;
            }};
}

// A number setting the model offers no getter for: the row remembers what it set.
Entry remembered_number(std::string name, double initial, Range range, std::function<void(double)> set) {
    auto value = std::make_shared<std::atomic<double>>(initial);
    return number(
        std::move(name), range, [value] { return value->load(); },
        [value, set](double v) {
            set(v);
            *value = v;
        });
}

enum class Base { Decimal, Hex };

// A 32-bit word setting (decimal or 0x hex text), within [min, max].
Entry word(std::string name, Base base, u32 min, u32 max, std::function<u32()> get,
           std::function<void(u32)> set) {
    return {std::move(name),
            [base, get](std::string* out) {
                char buf[16];
                std::snprintf(buf, sizeof buf, base == Base::Hex ? "0x%08X\n" : "%u\n", get());
                return put(out, buf);
            },
            [min, max, set](const std::string& t) {
                u32 v;
                if (!to_uint32(t, &v) || v < min || v > max)
                    return -EINVAL;
                set(v);
                return 0;
            }};
}
Entry word(std::string name, Base base, std::function<u32()> get, std::function<void(u32)> set) {
    return word(std::move(name), base, 0, 0xFFFFFFFFu, std::move(get), std::move(set));
}

using Items = std::vector<const char*>;

// A choice among items: reads the present item (`get` gives its index or -errno); a write must name
// one, whose index goes to `set` (0 or -errno).
Entry choice(std::string name, Items items, std::function<int()> get, std::function<int(int)> set) {
    return {std::move(name),
            [items, get](std::string* out) -> ssize_t {
                const int i = get();
                if (i < 0)
                    return i;
                if (static_cast<std::size_t>(i) >= items.size())
                    return -EIO;
                return put(out, std::string(items[static_cast<std::size_t>(i)]) + "\n");
            },
            [items, set](const std::string& t) {
                for (std::size_t i = 0; i < items.size(); ++i)
                    if (t == items[i])
                        return set(static_cast<int>(i));
                return -EINVAL;
            }};
}

// A choice the model offers no getter for: the row remembers the item it set.
Entry remembered_choice(std::string name, Items items, int initial, std::function<void(int)> set) {
    auto index = std::make_shared<std::atomic<int>>(initial);
    return choice(
        std::move(name), std::move(items), [index] { return index->load(); },
        [index, set](int i) {
            set(i);
            *index = i;
            return 0;
        });
}

// A read-only value.
Entry read_only(std::string name, std::function<std::string()> get) {
    return {std::move(name), [get](std::string* out) { return put(out, get()); }, nullptr};
}

// A choice row followed by its "NAME_available" row, which lists the items (space-separated, as
// the IIO core's enumerations list theirs), so that clients learn the choices from the device.
std::string items_text(const Items& items) {
    std::string text;
    for (const char* item : items) {
        if (!text.empty())
            text.push_back(' ');
        text.append(item);
    }
    text.push_back('\n');
    return text;
}
void add_available(std::vector<Entry>& rows, const Items& items) {
    std::string text = items_text(items);
    rows.push_back(
        {rows.back().name + "_available", [text](std::string* out) { return put(out, text); }, nullptr});
}
void add_choice(std::vector<Entry>& rows, std::string name, Items items, std::function<int()> get,
                std::function<int(int)> set) {
    rows.push_back(choice(std::move(name), items, std::move(get), std::move(set)));
    add_available(rows, items);
}
void add_remembered_choice(std::vector<Entry>& rows, std::string name, Items items, int initial,
                           std::function<void(int)> set) {
    rows.push_back(remembered_choice(std::move(name), items, initial, std::move(set)));
    add_available(rows, items);
}

// A log: reads its newest lines; "clear" empties it.
Entry log_lines(std::string name, std::function<std::string()> text, std::function<void()> clear) {
    return {std::move(name), [text](std::string* out) { return put(out, text()); },
            [clear](const std::string& t) {
                if (t != "clear")
                    return -EINVAL;
                clear();
                return 0;
            }};
}

// A setting written as text whose effect the model cannot show: reads the last accepted text.
Entry remembered_text(std::string name, std::string initial, std::function<int(const std::string&)> apply) {
    struct Text {
        std::mutex m;
        std::string text;
    };
    auto last = std::make_shared<Text>();
    last->text = std::move(initial);
    return {std::move(name),
            [last](std::string* out) {
                std::lock_guard<std::mutex> guard(last->m);
                return put(out, last->text + "\n");
            },
            [last, apply](const std::string& t) {
                int ret = apply(t);
                if (ret < 0)
                    return ret;
                std::lock_guard<std::mutex> guard(last->m);
                last->text = t;
                return 0;
            }};
}

// Events added one write at a time; reads the total added so far.
Entry added_events(std::string name, std::function<void(u64)> add) {
    auto total = std::make_shared<std::atomic<u64>>(0);
    return {std::move(name), [total](std::string* out) { return put(out, line_of(total->load())); },
            [total, add](const std::string& t) {
                long long v;
                if (!to_int64(t, &v) || v < 0)
                    return -EINVAL;
                add(static_cast<u64>(v));
                *total += static_cast<u64>(v);
                return 0;
            }};
}

const Items kKindNames = {"dc", "sine", "square", "noise", "file"};
const Items kPresenceNames = {"present", "absent_zeros", "absent_ones"};
const Items kLevels = {"0", "1"};

// "ERRNO [COUNT]": the next COUNT transfers (all when omitted) fail with -ERRNO; "0" clears.
int set_transfer_error(sim::AdcChip& adc, const std::string& t) {
    std::size_t space = t.find_first_of(" \t");
    long long err = 0;
    long long count = -1;
    if (!to_int64(t.substr(0, space), &err) || err > 4095 || err < -4095)
        return -EINVAL;
    if (space != std::string::npos && (!to_int64(trimmed(t.substr(space)), &count) || count < 0))
        return -EINVAL;
    adc.set_transfer_error(static_cast<int>(err > 0 ? -err : err), static_cast<int>(count));
    return 0;
}

// "REG V1 V2 ...": successive reads of chip register REG answer V1, V2, ... over and over (an
// unstable register; a value ending in "!" arrives with a damaged CRC); "clear" ends every script
// of the chip, the readiness one included.
int set_read_script(sim::AdcChip& adc, const std::string& t) {
    if (t == "clear") {
        adc.clear_read_scripts();
        return 0;
    }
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
    return 0;
}

// ---- The digital and auxiliary outputs as a person watches them.

const Items kLineFunctions = {"input", "output", "onewire", "pwm", "trigger_output"};

// "FUNCTION LEVEL": what the line does and the level it shows now.
std::string line_state_text(const sim::Fpga& fpga, int line) {
    const sim::Fpga::LineState state = fpga.line_state(line);
    return std::string(kLineFunctions[static_cast<std::size_t>(state.function)]) + " " +
           std::to_string(state.level) + "\n";
}

std::string seconds_text(u64 ticks, u32 timebase_hz) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.9g", timebase_hz ? static_cast<double>(ticks) / timebase_hz : 0.0);
    return buf;
}

// "period P s high H s duty D": one period of the generator's waveform and its high part.
std::string pwm_output_text(const sim::Fpga& fpga, int n) {
    const sim::Fpga::PwmOutput out = fpga.pwm_output(n);
    char duty[32];
    std::snprintf(duty, sizeof duty, "%.9g",
                  out.period_ticks ? static_cast<double>(out.high_ticks) / out.period_ticks : 0.0);
    return "period " + seconds_text(out.period_ticks, out.timebase_hz) + " s high " +
           seconds_text(out.high_ticks, out.timebase_hz) + " s duty " + duty + "\n";
}

// Trigger output pulses: reads their count; "fire" starts one now, "clear" sets the count to 0.
Entry trigger_output_pulses(sim::Unit& unit) {
    sim::Fpga& fpga = unit.fpga();
    return {"trigger_output_pulses",
            [&fpga](std::string* out) { return put(out, line_of(fpga.trigger_output_pulses().count)); },
            [&unit, &fpga](const std::string& t) {
                if (t == "fire")
                    fpga.fire_trigger_output(unit.kernel().clock().now_ns());
                else if (t == "clear")
                    fpga.clear_trigger_output_pulses();
                else
                    return -EINVAL;
                return 0;
            }};
}

// Millidegrees as degrees Celsius with three decimals.
std::string celsius_text(int millideg) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "%s%d.%03d", millideg < 0 ? "-" : "", std::abs(millideg) / 1000,
                  std::abs(millideg) % 1000);
    return buf;
}

const Items kSensorFaults = {"", "no_name", "no_value"};

std::string onewire_text(const sim::OneWireSensors& sensors) {
    std::string out;
    for (const sim::OneWireSensor& s : sensors.sensors()) {
        out += "hwmon" + std::to_string(s.hwmon) + " w1_bus_master" + std::to_string(s.master) + " " +
               celsius_text(s.millideg);
        if (s.fault != sim::SensorFault::None)
            out += std::string(" ") + kSensorFaults[static_cast<std::size_t>(s.fault)];
        out += "\n";
    }
    return out;
}

// A sensor named by its hwmon number, with or without the "hwmon" in front.
bool to_hwmon(const std::string& word, int* hwmon) {
    const std::string digits = word.rfind("hwmon", 0) == 0 ? word.substr(5) : word;
    long long v;
    if (digits.empty() || digits[0] < '0' || digits[0] > '9' || !to_int64(digits, &v) || v < 0 || v > 1000000)
        return false;
    *hwmon = static_cast<int>(v);
    return true;
}

bool to_millideg(const std::string& word, int* millideg) {
    double celsius;
    if (!to_double(word, &celsius) || std::fabs(celsius) > 1e6)
        return false;
    *millideg = static_cast<int>(std::lround(celsius * 1000));
    return true;
}

// "add MASTER CELSIUS", "set N CELSIUS", "break N name|value", "repair N", "remove N".
int onewire_command(sim::OneWireSensors& sensors, const std::string& t) {
    const std::vector<std::string> w = split_words(t);
    int hwmon = 0;
    int millideg = 0;
    if (w.size() == 3 && w[0] == "add") {
        long long master;
        if (!to_int64(w[1], &master) || master < 1 || master > sim::kOneWireMasters ||
            !to_millideg(w[2], &millideg))
            return -EINVAL;
        const int ret = sensors.add(static_cast<int>(master), millideg);
        return ret < 0 ? ret : 0;
    }
    if (w.size() < 2 || !to_hwmon(w[1], &hwmon))
        return -EINVAL;
    if (w.size() == 3 && w[0] == "set")
        return to_millideg(w[2], &millideg) ? sensors.set_temperature(hwmon, millideg) : -EINVAL;
    if (w.size() == 3 && w[0] == "break" && (w[2] == "name" || w[2] == "value"))
        return sensors.set_fault(hwmon,
                                 w[2] == "name" ? sim::SensorFault::NoName : sim::SensorFault::NoValue);
    if (w.size() == 2 && w[0] == "repair")
        return sensors.set_fault(hwmon, sim::SensorFault::None);
    if (w.size() == 2 && w[0] == "remove")
        return sensors.remove(hwmon);
    return -EINVAL;
}

std::string journal_tail(const sim::Userland& userland) {
    std::vector<std::string> lines;
    for (const sim::JournalEntry& entry : userland.journal()) {
        std::string line;
        for (const std::string& a : entry.argv) {
            if (!line.empty())
                line += ' ';
            line += a;
        }
        char stamp[32];
        std::snprintf(stamp, sizeof stamp, "%llu.%06llu ",
                      static_cast<unsigned long long>(entry.unit_ns / 1000000000),
                      static_cast<unsigned long long>(entry.unit_ns / 1000 % 1000000));
        lines.push_back(stamp + line + " -> " + std::to_string(entry.result) + "\n");
    }
    return newest_that_fit(lines);
}

// One line per driver write: unit time in seconds (as the kernel log prints it), register, value.
std::string fpga_writes(const sim::Fpga& fpga) {
    std::vector<std::string> lines;
    for (const sim::Fpga::WriteRecord& w : fpga.write_log()) {
        char line[64];
        std::snprintf(line, sizeof line, "%llu.%06llu 0x%04X 0x%08X\n",
                      static_cast<unsigned long long>(w.time_ns / 1000000000),
                      static_cast<unsigned long long>(w.time_ns / 1000 % 1000000), w.reg, w.value);
        lines.emplace_back(line);
    }
    return newest_that_fit(lines);
}

// The first line of a file of the unit root, read as the unit's own kernel would: resolved beneath
// the root (a link leading out of it is refused), one page at most, without waiting on a FIFO.
// Empty when the file cannot be read.
std::string unit_file_line(sim::Unit& unit, const char* path) {
    kernel::Scope scope(unit.kernel());
    struct file* f = filp_open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY, 0);
    if (IS_ERR(f))
        return {};
    std::string page(PAGE_SIZE, '\0');
    loff_t pos = 0;
    const ssize_t n = kernel_read(f, page.data(), page.size(), &pos);
    filp_close(f, nullptr);
    page.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return page.substr(0, page.find('\n'));
}

std::string led_states(sim::Unit& unit) {
    std::string out;
    for (const char* led : {"ps-led4", "ps-led5", "ps-led6"}) {
        const std::string dir = std::string("/sys/class/leds/") + led;
        const std::string trigger = unit_file_line(unit, (dir + "/trigger").c_str());
        out += std::string(led) + " trigger=" + trigger +
               " brightness=" + unit_file_line(unit, (dir + "/brightness").c_str());
        // A blinking LED shows its on and off times.
        if (trigger == "timer")
            out += " delay_on=" + unit_file_line(unit, (dir + "/delay_on").c_str()) +
                   " delay_off=" + unit_file_line(unit, (dir + "/delay_off").c_str());
        out += "\n";
    }
    return out;
}

std::string service_states(sim::Userland& userland) {
    std::string out;
    for (const char* name : {sim::kOfflineService, sim::kModbusService}) {
        out += name;
        out += userland.service_state(name) == sim::ServiceState::Active ? " active"
               : userland.service_start_fails(name)                      ? " failed"
                                                                         : " inactive";
        out +=
            userland.service_enablement(name) == sim::ServiceEnablement::Enabled ? " enabled" : " disabled";
        out += "\n";
    }
    return out;
}

// "NAME STATE [ENABLEMENT]" for one of the unit's services: what a person does by hand with the
// service manager (or a service that stops by itself).
int set_service(sim::Userland& userland, const std::string& text) {
    const std::vector<std::string> w = split_words(text);
    if (w.size() < 2 || w.size() > 3)
        return -EINVAL;
    const std::string unit = w[0].ends_with(".service") ? w[0] : w[0] + ".service";
    if (unit != sim::kOfflineService && unit != sim::kModbusService)
        return -EINVAL;
    if (w[1] != "active" && w[1] != "inactive" && w[1] != "failed")
        return -EINVAL;
    if (w.size() == 3 && w[2] != "enabled" && w[2] != "disabled")
        return -EINVAL;
    userland.set_service_state(unit,
                               w[1] == "active" ? sim::ServiceState::Active : sim::ServiceState::Inactive);
    if (w[1] == "failed")
        userland.set_service_start_fails(unit, true);
    if (w.size() == 3)
        userland.set_service_enablement(unit, w[2] == "enabled" ? sim::ServiceEnablement::Enabled
                                                                : sim::ServiceEnablement::Disabled);
    return 0;
}

// Whether the unit's mount table mounts something on "/media/root/DIR" (read beneath the root).
bool media_mounted(sim::Unit& unit, const std::string& dir) {
    kernel::Scope scope(unit.kernel());
    struct file* f = filp_open("/proc/mounts", O_RDONLY | O_NONBLOCK | O_NOCTTY, 0);
    if (IS_ERR(f))
        return false;
    std::string table(64 * 1024, '\0');
    loff_t pos = 0;
    const ssize_t n = kernel_read(f, table.data(), table.size(), &pos);
    filp_close(f, nullptr);
    table.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return ("\n" + table).find(" /media/root/" + dir + " ") != std::string::npos;
}

// Puts a medium in or takes it out: the mount table and the media directory follow.
int set_medium(sim::Unit& unit, const char* device, const char* dir, bool inserted) {
    int ret = 0;
    if (inserted && !media_mounted(unit, dir))
        ret = unit.userland().mount_media(device, dir);
    else if (!inserted)
        ret = unit.userland().unmount_media(dir);
    return ret < 0 ? -EIO : 0;
}

// The states of the USB device controller, as its state file names them.
const Items kUsbDeviceStates = {"not attached", "attached",  "powered",    "reconnecting", "unauthenticated",
                                "default",      "addressed", "configured", "suspended"};
constexpr const char* kUsbDeviceStateFile =
    "/sys/devices/soc0/amba/e0002000.usb/ci_hdrc.0/udc/ci_hdrc.0/state";

// The rows' text through the IIO core: a row is a descriptor's private data.
ssize_t row_read(iio_dev*, uintptr_t priv, const iio_chan_spec*, char* buf) {
    const Entry& row = *reinterpret_cast<const Entry*>(priv);
    std::string text;
    const ssize_t ret = row.read(&text);
    if (ret < 0)
        return ret;
    const std::size_t n = std::min(text.size(), static_cast<std::size_t>(PAGE_SIZE));
    std::memcpy(buf, text.data(), n);
    return static_cast<ssize_t>(n);
}

ssize_t row_write(iio_dev*, uintptr_t priv, const iio_chan_spec*, const char* buf, size_t len) {
    const Entry& row = *reinterpret_cast<const Entry*>(priv);
    const int ret = row.write(trimmed(std::string_view(buf, len)));
    return ret < 0 ? ret : static_cast<ssize_t>(len);
}

} // namespace

struct ControlDevice::Impl {
    explicit Impl(sim::Unit& unit) : m_unit(unit) {}

    // The rows, then the channel table and the descriptor lists that point into them. The rows
    // never move once made (a deque keeps its elements in place), so descriptors can point at them.
    void build() {
        const int channels = m_unit.channels();
        for (int c = 0; c < channels; ++c)
            m_channel_rows.push_back(channel_rows(c));
        for (Entry& e : device_rows())
            m_device_rows.push_back(std::move(e));
        for (int c = 0; c < channels; ++c) {
            std::vector<iio_chan_spec_ext_info> list;
            for (const Entry& e : m_channel_rows[static_cast<std::size_t>(c)])
                list.push_back(descriptor(e, IIO_SEPARATE));
            // The device-wide rows ride on the first channel, as shared attributes do.
            if (c == 0)
                for (const Entry& e : m_device_rows)
                    list.push_back(descriptor(e, IIO_SHARED_BY_ALL));
            list.push_back({});
            m_lists.push_back(std::move(list));
            m_names.push_back("AIN" + std::to_string(c + 1));
        }
        for (int c = 0; c < channels; ++c) {
            iio_chan_spec spec{};
            spec.type = IIO_VOLTAGE;
            spec.channel = c;
            spec.indexed = 1;
            spec.scan_index = -1;
            spec.extend_name = m_names[static_cast<std::size_t>(c)].c_str();
            spec.ext_info = m_lists[static_cast<std::size_t>(c)].data();
            m_specs.push_back(spec);
        }
    }

    static iio_chan_spec_ext_info descriptor(const Entry& e, iio_shared_by shared) {
        return {e.name.c_str(), shared, e.read ? row_read : nullptr, e.write ? row_write : nullptr,
                reinterpret_cast<uintptr_t>(&e)};
    }

    // Hardware-side register access: a write sets the register without the effects a driver
    // write has (sim::Fpga::poke); a read gives what the driver would read.
    int reg_access(unsigned reg, unsigned writeval, unsigned* readval) {
        if (!sim::fpga::in_file(reg))
            return -EINVAL;
        if (readval)
            *readval = m_unit.fpga().read(reg);
        else
            m_unit.fpga().poke(reg, writeval);
        return 0;
    }

    // Channel c's signal parameter through a field of SignalParams.
    Entry signal_number(int c, const char* name, double sim::SignalParams::*field) {
        sim::Signals& s = m_unit.signals();
        return number(
            name, kAnyNumber, [&s, c, field] { return s.get(c).*field; },
            [this, c, field](double v) { change_signal(c, [&](sim::SignalParams& p) { p.*field = v; }); });
    }

    // Read-modify-write of one signal's parameters, serialised among clients.
    void change_signal(int c, const std::function<void(sim::SignalParams&)>& change) {
        std::lock_guard<std::mutex> guard(m_signal_mutex);
        sim::SignalParams p = m_unit.signals().get(c);
        change(p);
        m_unit.signals().set(c, p);
    }

    // The reason the channel's last `file` or `kind file` write was refused ("" after a success).
    void set_file_error(int c, std::string text) {
        std::lock_guard<std::mutex> guard(m_file_error_mutex);
        std::string& kept = m_file_errors[static_cast<std::size_t>(c)];
        kept = std::move(text);
        kept.shrink_to_fit(); // an empty reason gives back what a long one took
    }
    std::string file_error(int c) {
        std::lock_guard<std::mutex> guard(m_file_error_mutex);
        const std::string& text = m_file_errors[static_cast<std::size_t>(c)];
        return text.empty() ? text : text + "\n";
    }

    // Loads "NAME[:COLUMN]" from signals/ (outside the signal lock: a long file takes a while) and
    // plays it from its first sample now; a refusal leaves the channel as it was.
    int play_file(int c, const std::string& spec) {
        const std::string channel = "AIN" + std::to_string(c + 1);
        sim::SignalFileResult r = sim::load_signal_file(m_unit.root(), spec, channel);
        if (!r.file) {
            set_file_error(c, r.message);
            return r.error;
        }
        const u64 now = m_unit.kernel().clock().now_ns();
        change_signal(c, [&](sim::SignalParams& p) {
            p.kind = sim::SignalKind::File;
            p.file = r.file;
            p.file_start_ns = now;
        });
        set_file_error(c, "");
        return 0;
    }

    int set_kind(int c, int k) {
        const auto kind = static_cast<sim::SignalKind>(k);
        bool refused = false;
        const u64 now = m_unit.kernel().clock().now_ns();
        change_signal(c, [&](sim::SignalParams& p) {
            if (kind == sim::SignalKind::File && !p.file) {
                refused = true;
                return;
            }
            // A file starts from its first sample whenever it starts playing.
            if (kind == sim::SignalKind::File && p.kind != kind)
                p.file_start_ns = now;
            p.kind = kind;
        });
        if (refused) {
            set_file_error(c, "no file to play: write the channel's file attribute");
            return -EINVAL;
        }
        if (kind == sim::SignalKind::File)
            set_file_error(c, "");
        return 0;
    }

    std::vector<Entry> channel_rows(int c) {
        sim::Signals& s = m_unit.signals();
        std::vector<Entry> rows;
        add_choice(
            rows, "kind", kKindNames, [&s, c] { return static_cast<int>(s.get(c).kind); },
            [this, c](int k) { return set_kind(c, k); });
        rows.push_back(signal_number(c, "amplitude", &sim::SignalParams::amplitude));
        rows.push_back(signal_number(c, "offset", &sim::SignalParams::offset));
        rows.push_back(signal_number(c, "frequency", &sim::SignalParams::frequency_hz));
        rows.push_back(signal_number(c, "noise", &sim::SignalParams::noise_amplitude));
        rows.push_back({"file",
                        [&s, c](std::string* out) {
                            const sim::SignalParams p = s.get(c);
                            return put(out, p.file ? p.file->source() + "\n" : std::string());
                        },
                        [this, c](const std::string& t) { return play_file(c, t); }});
        add_choice(
            rows, "file_loop", kLevels, [&s, c] { return s.get(c).file_loop ? 1 : 0; },
            [this, c](int loop) {
                change_signal(c, [loop](sim::SignalParams& p) { p.file_loop = loop != 0; });
                return 0;
            });
        rows.push_back(signal_number(c, "file_scale", &sim::SignalParams::file_scale));
        rows.push_back(read_only("file_error", [this, c] { return file_error(c); }));
        return rows;
    }

    std::vector<Entry> device_rows() {
        sim::Fpga& fpga = m_unit.fpga();
        sim::Soc& soc = m_unit.soc();
        sim::Userland& userland = m_unit.userland();
        sim::StreamEngine& engine = m_unit.stream_engine();
        std::vector<Entry> rows;

        // Digital input levels, as a word and per line.
        rows.push_back(word(
            "din_inputs", Base::Decimal, 0, sim::fpga::kDioLevelMask, [&fpga] { return fpga.din_inputs(); },
            [&fpga](u32 v) { fpga.set_din_inputs(v); }));
        for (int line = 0; line < sim::fpga::kDioLines; ++line)
            add_choice(
                rows, "din" + std::to_string(line + 1), kLevels,
                [&fpga, line] { return static_cast<int>((fpga.din_inputs() >> line) & 1); },
                [&fpga, line](int level) {
                    fpga.set_din_input(line, level);
                    return 0;
                });

        // What each digital line does, and the level it shows.
        for (int line = 0; line < sim::fpga::kDioLines; ++line)
            rows.push_back(read_only("dio" + std::to_string(line + 1) + "_state",
                                     [&fpga, line] { return line_state_text(fpga, line); }));

        // Counting inputs.
        for (int n = 1; n <= sim::fpga::kCounters; ++n) {
            const std::string counter = "counter" + std::to_string(n);
            rows.push_back(remembered_number(counter + "_input_hz", 0, kNonNegative,
                                             [&fpga, n](double hz) { fpga.set_counter_input_hz(n, hz); }));
            rows.push_back(added_events(counter + "_add_events",
                                        [&fpga, n](u64 events) { fpga.add_counter_events(n, events); }));
        }
        rows.push_back(remembered_number("virtual_counter_rate_hz", 0, kNonNegative,
                                         [&fpga](double hz) { fpga.set_virtual_counter_rate_hz(hz); }));
        for (int e = 1; e <= sim::fpga::kEncoders; ++e) {
            const std::string encoder = "encoder" + std::to_string(e);
            rows.push_back(remembered_number(
                encoder + "_position", 0, {.min = -2147483648.0, .max = 2147483647.0, .whole = true},
                [&fpga, e](double pos) { fpga.set_encoder_position(e, static_cast<s32>(pos)); }));
            rows.push_back(remembered_number(encoder + "_velocity", 0, kAnyNumber,
                                             [&fpga, e](double v) { fpga.set_encoder_velocity(e, v); }));
        }
        rows.push_back(
            remembered_number("meter_gate_ns", 100000000, {.min = 1, .max = 1e15},
                              [&fpga](double ns) { fpga.set_meter_gate_ns(static_cast<u64>(ns)); }));

        // The generators' waveforms, the trigger output's pulses and the one-wire sensors.
        for (int n = 1; n <= sim::fpga::kCounters; ++n)
            rows.push_back(read_only("pwm" + std::to_string(n) + "_output",
                                     [&fpga, n] { return pwm_output_text(fpga, n); }));
        rows.push_back(trigger_output_pulses(m_unit));
        rows.push_back(read_only("trigger_output_last_width", [&fpga] {
            const sim::Fpga::TriggerPulses pulses = fpga.trigger_output_pulses();
            return number_text(static_cast<double>(pulses.last_width_ns) / 1e9);
        }));
        sim::OneWireSensors& onewire = m_unit.onewire();
        rows.push_back({"onewire_sensors",
                        [&onewire](std::string* out) { return put(out, onewire_text(onewire)); },
                        [&onewire](const std::string& t) { return onewire_command(onewire, t); }});

        // Hardware-side FPGA values.
        rows.push_back(word(
            "fpga_version", Base::Hex, [&fpga] { return fpga.read(sim::fpga::kVersion); },
            [&fpga](u32 v) { fpga.set_version(v); }));
        rows.push_back(word(
            "timebase_hz", Base::Decimal, 1, 0xFFFFFFFFu, [&fpga] { return fpga.timebase_hz(); },
            [&fpga](u32 v) { fpga.set_timebase_hz(v); }));
        rows.push_back(word(
            "trigger_level_valid", Base::Decimal,
            [&fpga] { return fpga.read(sim::fpga::kTriggerLevelValid); },
            [&fpga](u32 v) { fpga.set_trigger_level_valid(v); }));

        // SoC status registers: friendly forms and the raw words.
        add_choice(
            rows, "usb_role", {"host", "device"},
            [&soc] { return (soc.usb_otg_status().value() & sim::kUsbOtgIdDevice) ? 1 : 0; },
            [&soc](int r) {
                soc.set_usb_role(r == 0 ? sim::UsbRole::Host : sim::UsbRole::Device);
                return 0;
            });
        add_choice(
            rows, "sd_card", {"removed", "inserted"},
            [&soc] { return (soc.sd_present_state().value() & sim::kSdCardInserted) ? 1 : 0; },
            [&soc](int r) {
                soc.set_sd_card(r == 0 ? sim::SdCard::Removed : sim::SdCard::Inserted);
                return 0;
            });
        rows.push_back(word(
            "usb_otg_status", Base::Hex, [&soc] { return soc.usb_otg_status().value(); },
            [&soc](u32 v) { soc.usb_otg_status().set_value(v); }));
        rows.push_back(word(
            "sd_present_state", Base::Hex, [&soc] { return soc.sd_present_state().value(); },
            [&soc](u32 v) { soc.sd_present_state().set_value(v); }));

        // The IP-recovery button: the line reads 1 while it is pressed.
        add_choice(
            rows, "ip_button", {"released", "pressed"},
            [this] {
                sim::GpioLineModel* ip = m_unit.line("ip");
                return ip ? (ip->get_value() ? 1 : 0) : -ENODEV;
            },
            [this](int r) {
                sim::GpioLineModel* ip = m_unit.line("ip");
                if (!ip || !m_unit.board().ip_line_wired())
                    return -ENODEV;
                ip->set_input_level(r);
                return 0;
            });
        // Whether the button's line is wired to the driver's device: absent, a driver probed
        // afterwards finds no button, and pressing it reaches nothing.
        add_choice(
            rows, "ip_button_line", {"absent", "present"},
            [this] { return m_unit.board().ip_line_wired() ? 1 : 0; },
            [this](int r) {
                m_unit.board().set_ip_line_wired(r == 1);
                return 0;
            });

        // What a person changes by hand on the unit: the Ethernet cable, the USB device port, the
        // memory card and a USB stick (mounted on /media/root/SD and /media/root/USB).
        add_choice(
            rows, "ethernet_link", {"down", "up"},
            [&userland] { return userland.link_state() == sim::LinkState::Up ? 1 : 0; },
            [&userland](int r) {
                return userland.set_link(r == 1 ? sim::LinkState::Up : sim::LinkState::Down,
                                         userland.link_speed());
            });
        add_choice(
            rows, "ethernet_speed", {"10", "100", "1000"},
            [&userland] { return userland.link_speed() == 10    ? 0
                                 : userland.link_speed() == 100 ? 1
                                                                : 2; },
            [&userland](int r) {
                return userland.set_link(userland.link_state(), r == 0 ? 10 : r == 1 ? 100 : 1000);
            });
        rows.push_back({"usb_device_state",
                        [this](std::string* out) {
                            return put(out, unit_file_line(m_unit, kUsbDeviceStateFile) + "\n");
                        },
                        [&userland](const std::string& t) {
                            for (const char* state : kUsbDeviceStates)
                                if (t == state)
                                    return userland.set_usb_device_state(state) < 0 ? -EIO : 0;
                            return -EINVAL;
                        }});
        add_choice(
            rows, "memory_card", {"removed", "inserted"},
            [this] { return media_mounted(m_unit, "SD") ? 1 : 0; },
            [this, &soc](int r) {
                soc.set_sd_card(r == 1 ? sim::SdCard::Inserted : sim::SdCard::Removed);
                return set_medium(m_unit, "mmcblk0", "SD", r == 1);
            });
        // A stick on the OTG port makes the port the host.
        add_choice(
            rows, "usb_stick", {"removed", "inserted"},
            [this] { return media_mounted(m_unit, "USB") ? 1 : 0; },
            [this, &soc](int r) {
                soc.set_usb_role(r == 1 ? sim::UsbRole::Host : sim::UsbRole::Device);
                return set_medium(m_unit, "sda1", "USB", r == 1);
            });

        // ADC chip faults, per chip.
        for (int chip = 0; chip < kAdcChips; ++chip) {
            sim::AdcChip& adc = m_unit.adc(chip);
            const std::string prefix = "adc" + std::to_string(chip + 1);
            add_choice(
                rows, prefix + "_presence", kPresenceNames,
                [&adc] { return static_cast<int>(adc.presence()); },
                [&adc](int r) {
                    adc.set_presence(static_cast<sim::Presence>(r));
                    return 0;
                });
            rows.push_back(remembered_number(prefix + "_crc_corruption", 0, {.min = 0, .max = 1},
                                             [&adc](double p) { adc.set_reply_crc_corruption(p); }));
            rows.push_back(remembered_text(prefix + "_transfer_error", "0", [&adc](const std::string& t) {
                return set_transfer_error(adc, t);
            }));
            rows.push_back(remembered_number(prefix + "_settle_ns", 5000000, kNanoseconds, [&adc](double ns) {
                adc.set_settle_time_ns(static_cast<u64>(ns));
            }));
            rows.push_back(remembered_text(prefix + "_read_script", "clear",
                                           [&adc](const std::string& t) { return set_read_script(adc, t); }));
            // "0" makes the status register report settling until "1" is written: a rate change
            // then waits for readiness as long as it is willing to.
            add_remembered_choice(rows, prefix + "_ready", kLevels, 1, [&adc](int r) {
                if (r == 0)
                    adc.set_read_script(sim::adc::kRegStatus, {{sim::adc::kStatusSettling}},
                                        sim::ScriptEnd::Repeat);
                else
                    adc.clear_read_scripts();
            });
        }

        // The stream engine.
        add_remembered_choice(rows, "stream_pacing", {"paced", "unpaced"}, 0, [&engine](int r) {
            engine.set_pacing(r == 0 ? sim::Pacing::Paced : sim::Pacing::Unpaced);
        });
        rows.push_back(read_only("stream_overruns", [&engine] { return line_of(engine.overruns()); }));
        rows.push_back(read_only("stream_scans", [&engine] { return line_of(engine.scans_produced()); }));
        // How many times faster than real time the unit's clock runs (the daemon's --time-scale),
        // so that a client can tell the unit's time from its own.
        rows.push_back(read_only("time_scale", [this] {
            const u64 host = m_unit.kernel().clock().host_ns(kNsPerSecond);
            char text[32];
            snprintf(text, sizeof text, "%.6g\n", host == 0 ? 0.0 : double(kNsPerSecond) / double(host));
            return std::string(text);
        }));

        // Read-back of what the driver did and of the unit's user space.
        rows.push_back(log_lines(
            "journal", [&userland] { return journal_tail(userland); },
            [&userland] { userland.clear_journal(); }));
        rows.push_back(read_only("journal_count", [&userland] {
            return line_of(userland.journal().size() + userland.journal_dropped());
        }));
        rows.push_back(log_lines(
            "fpga_writes", [&fpga] { return fpga_writes(fpga); }, [&fpga] { fpga.clear_write_log(); }));
        rows.push_back(read_only("fpga_write_count", [&fpga] { return line_of(fpga.write_count()); }));
        rows.push_back(read_only("led_states", [this] { return led_states(m_unit); }));
        rows.push_back(
            read_only("modbus_listen_port", [&userland] { return line_of(userland.modbus_listen_port()); }));
        rows.push_back({"service_states",
                        [&userland](std::string* out) { return put(out, service_states(userland)); },
                        [&userland](const std::string& t) { return set_service(userland, t); }});
        return rows;
    }

    sim::Unit& m_unit;
    std::deque<std::vector<Entry>> m_channel_rows;
    std::mutex m_file_error_mutex; // guards m_file_errors
    std::array<std::string, sim::Signals::kChannels> m_file_errors;
    std::deque<Entry> m_device_rows;
    std::deque<std::string> m_names;
    std::vector<std::vector<iio_chan_spec_ext_info>> m_lists;
    std::vector<iio_chan_spec> m_specs;
    iio_info m_info{};
    // Serialises the read-modify-write of one signal's parameters by concurrent clients.
    std::mutex m_signal_mutex;
};

namespace {

int control_reg_access(iio_dev* indio_dev, unsigned reg, unsigned writeval, unsigned* readval) {
    auto* impl = *static_cast<ControlDevice::Impl**>(iio_priv(indio_dev));
    return impl->reg_access(reg, writeval, readval);
}

} // namespace

std::unique_ptr<ControlDevice> ControlDevice::create(Unit& unit, int* error) {
    std::unique_ptr<ControlDevice> panel(new ControlDevice());
    panel->m_impl = std::make_unique<Impl>(unit);
    Impl& impl = *panel->m_impl;
    impl.build();
    impl.m_info.debugfs_reg_access = control_reg_access;

    panel->m_parent.init_name = kControlDeviceName;
    panel->m_parent.kernel = &unit.kernel();
    kernel::Scope scope(unit.kernel());
    iio_dev* dev = devm_iio_device_alloc(&panel->m_parent, sizeof(Impl*));
    if (!dev) {
        *error = -ENOMEM;
        return nullptr;
    }
    *static_cast<Impl**>(iio_priv(dev)) = &impl;
    dev->name = kControlDeviceName;
    dev->channels = impl.m_specs.data();
    dev->num_channels = static_cast<int>(impl.m_specs.size());
    dev->info = &impl.m_info;
    dev->modes = INDIO_DIRECT_MODE;
    const int ret = __devm_iio_device_register(&panel->m_parent, dev, nullptr);
    if (ret < 0) {
        *error = ret;
        return nullptr; // the destructor releases what was allocated
    }
    // The register a read gives before any selection: the FPGA's version.
    iio::debug_reg_select(dev, sim::fpga::kVersion);
    panel->m_dev = dev;
    return panel;
}

ControlDevice::~ControlDevice() {
    if (m_parent.kernel) {
        kernel::Scope scope(*m_parent.kernel);
        devres_release_all(&m_parent);
    }
}

} // namespace sim
