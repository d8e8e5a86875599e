// One-wire sensors published as hwmon devices of the unit root.
#include "sim/onewire.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace sim {

namespace {

// Keeps a list of sensors in step with directories under the unit root. Construction scans the
// root once to build the list; from then on the list is the reference and the files are written
// from it, not read back. Each public call that changes something holds m_mutex throughout,
// touches the files first and the list last. The list stays sorted by hwmon number, and failures
// come back as negative errno values.
constexpr const char* kHwmonDir = "/sys/class/hwmon";
constexpr std::string_view kHwmonPrefix = "hwmon";
constexpr std::string_view kMasterPrefix = "w1_bus_master";

std::string entry_dir(int hwmon) {
    return std::string(kHwmonDir) + "/" + std::string(kHwmonPrefix) + std::to_string(hwmon);
}

std::string master_name(int master) {
    return std::string(kMasterPrefix) + std::to_string(master);
}

bool valid_master(int master) {
    return master >= 1 && master <= kOneWireMasters;
}

bool valid_temperature(int millideg) {
    return millideg >= kOneWireMinMillideg && millideg <= kOneWireMaxMillideg;
}

// The number of "hwmonN", or -1 for any other name.
int hwmon_number(std::string_view name) {
    if (!name.starts_with(kHwmonPrefix) || name.size() == kHwmonPrefix.size())
        return -1;
    int n = -1;
    const char* first = name.data() + kHwmonPrefix.size();
    auto [end, ec] = std::from_chars(first, name.data() + name.size(), n);
    // The digits must run to the end of the name: "hwmon12" gives 12, "hwmon3x" stops at the x and
    // gives -1. "hwmon-3" parses as -3, so callers must test for any negative number.
    return ec == std::errc() && end == name.data() + name.size() ? n : -1;
}

// The file's text without one trailing newline.
bool read_line(const files::UnitRoot& root, const std::string& path, std::string* text) {
    if (root.read(path, *text, 4096) < 0)
        return false;
    // write_entry ends each file with a newline; left in place, it would fail the exact length and
    // full-parse checks in adopt_published.
    if (!text->empty() && text->back() == '\n')
        text->pop_back();
    return true;
}

} // namespace

OneWireSensors::OneWireSensors(const std::filesystem::path& root) : m_root(root) {
    adopt_published();
}

// Entries named after a bus master become sensors; one whose value file is missing or unreadable
// is taken as broken that way.
void OneWireSensors::adopt_published() {
    int fd = m_root.open(kHwmonDir, O_RDONLY | O_DIRECTORY);
    if (fd < 0)
        return;
    // On success the stream owns fd and closedir closes it; only the failure path closes it by
    // hand.
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
        ::close(fd);
        return;
    }
    while (struct dirent* entry = ::readdir(dir)) {
        const int hwmon = hwmon_number(entry->d_name);
        std::string name;
        if (hwmon < 0 || !read_line(m_root, entry_dir(hwmon) + "/name", &name))
            continue;
        if (!name.starts_with(kMasterPrefix) || name.size() != kMasterPrefix.size() + 1)
            continue;
        // One character follows the prefix here, so '3' gives 3. A non-digit lands outside 1..4
        // ('a' gives 49) and is dropped by the range check.
        const int master = name.back() - '0';
        if (!valid_master(master))
            continue;
        // Starts out as NoValue; only text that parses to its end replaces it. "21500" is
        // accepted, while "21.5" stops at the dot and leaves the fault.
        OneWireSensor sensor{hwmon, master, 0, SensorFault::NoValue};
        std::string value;
        int millideg = 0;
        if (read_line(m_root, entry_dir(hwmon) + "/temp1_input", &value)) {
            auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), millideg);
            if (ec == std::errc() && end == value.data() + value.size())
                sensor = {hwmon, master, millideg, SensorFault::None};
        }
        m_sensors.push_back(sensor);
    }
    ::closedir(dir);
    // readdir promises no order, and the binary search in add needs a sorted list.
    std::sort(m_sensors.begin(), m_sensors.end(),
              [](const OneWireSensor& a, const OneWireSensor& b) { return a.hwmon < b.hwmon; });
}

// Call with m_mutex held. The pointer goes into the vector, so an insert or erase invalidates it.
OneWireSensor* OneWireSensors::find(int hwmon) {
    for (OneWireSensor& s : m_sensors)
        if (s.hwmon == hwmon)
            return &s;
    return nullptr;
}

// Any entry of that number, a sensor's or another device's.
bool OneWireSensors::hwmon_used(int hwmon) const {
    struct stat st {};
    return m_root.status(entry_dir(hwmon), st, files::FollowLast::No) == 0;
}

// Writes the entry as the sensor stands: the files its fault leaves out are removed.
int OneWireSensors::write_entry(const OneWireSensor& sensor) const {
    const std::string dir = entry_dir(sensor.hwmon);
    int ret = m_root.make_dirs(dir);
    if (ret < 0)
        return ret;
    const std::pair<const char*, std::string> files[] = {
        {"name", master_name(sensor.master) + "\n"},
        {"temp1_input", std::to_string(sensor.millideg) + "\n"},
    };
    // Pairs with files[] by index: the fault at position i leaves out the file at position i.
    const SensorFault missing[] = {SensorFault::NoName, SensorFault::NoValue};
    for (std::size_t i = 0; i < std::size(files); ++i) {
        const std::string path = dir + "/" + files[i].first;
        if (sensor.fault == missing[i]) {
            ret = m_root.remove(path, false);
            // The file may already be gone, as when the same fault is set twice.
            if (ret < 0 && ret != -ENOENT)
                return ret;
            continue;
        }
        ret = m_root.write(path, files[i].second, files::WriteMode::Truncate);
        if (ret < 0)
            return ret;
    }
    return 0;
}

int OneWireSensors::add(int master, int millideg) {
    if (!valid_master(master) || !valid_temperature(millideg))
        return -EINVAL;
    std::lock_guard<std::mutex> guard(m_mutex);
    int hwmon = 1;
    while (hwmon_used(hwmon))
        ++hwmon;
    OneWireSensor sensor{hwmon, master, millideg, SensorFault::None};
    int ret = write_entry(sensor);
    if (ret < 0) {
        // A half-written entry would keep its number occupied. The caller gets the write error,
        // not the result of this cleanup.
        m_root.remove(entry_dir(hwmon), true);
        return ret;
    }
    m_sensors.insert(
        std::upper_bound(m_sensors.begin(), m_sensors.end(), sensor,
                         [](const OneWireSensor& a, const OneWireSensor& b) { return a.hwmon < b.hwmon; }),
        sensor);
    return hwmon;
}

int OneWireSensors::remove(int hwmon) {
    std::lock_guard<std::mutex> guard(m_mutex);
    OneWireSensor* sensor = find(hwmon);
    if (!sensor)
        return -ENOENT;
    // A directory that has already vanished still lets the sensor leave the list; any other error
    // keeps it listed.
    int ret = m_root.remove(entry_dir(hwmon), true);
    if (ret < 0 && ret != -ENOENT)
        return ret;
    m_sensors.erase(m_sensors.begin() + (sensor - m_sensors.data()));
    return 0;
}

int OneWireSensors::set_temperature(int hwmon, int millideg) {
    if (!valid_temperature(millideg))
        return -EINVAL;
    // A sensor with NoValue remembers the new temperature without a file; clearing the fault later
    // writes it out.
    return update(hwmon, [millideg](OneWireSensor& s) { s.millideg = millideg; });
}

int OneWireSensors::set_fault(int hwmon, SensorFault fault) {
    return update(hwmon, [fault](OneWireSensor& s) { s.fault = fault; });
}

// The sensor changes only once its entry has been written.
int OneWireSensors::update(int hwmon, const std::function<void(OneWireSensor&)>& edit) {
    std::lock_guard<std::mutex> guard(m_mutex);
    OneWireSensor* sensor = find(hwmon);
    if (!sensor)
        return -ENOENT;
    // Edits a copy, so a failed write leaves the listed sensor as it was.
    OneWireSensor changed = *sensor;
    edit(changed);
    int ret = write_entry(changed);
    if (ret < 0)
        return ret;
    *sensor = changed;
    return 0;
}

std::vector<OneWireSensor> OneWireSensors::sensors() const {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_sensors;
}

} // namespace sim
