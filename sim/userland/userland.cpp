// The userland as the unit's command runner: hands each command to the simulated programs,
// turns their exit status into what call_usermodehelper returns, and journals it.
#include "sim/userland/userland.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>

#include "sim/userland/files.h"
#include "sim/userland/programs.h"
#include "sim/userland/state.h"
#include "sim/userland/text.h"

namespace sim {

namespace fs = std::filesystem;

// The host clock and the unit clock are sampled back to back here, and the pair anchors every
// later wall-clock reading. The two services are seeded under full unit names, because lookups add
// ".service" before searching. The Modbus server begins Active with no start counted and
// listen_port 0, so its port is read from the factory file until a first start records one.
Userland::State::State(const fs::path& root_path, kernel::Clock& unit_clock)
    : root(root_path), clock(unit_clock) {
    host_epoch_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    unit_epoch_ns = clock.now_ns();
    services[kOfflineService] =
        Service{"offline_daq", ServiceState::Inactive, ServiceEnablement::Disabled, 0};
    services[kModbusService] = Service{"Vuvuvu_riz_64", ServiceState::Active, ServiceEnablement::Enabled, 0};
    dpkg_line = "ii  sysupgrade      2.4.0            armhf        tm2658 unit system upgrade";
}

// The host clock is not read again: only elapsed unit time moves the result. With the host at 1000
// s when the unit clock stood at 5 s, a unit clock of 8 s and an offset of 2 s give 1005 s. The
// offset is a parameter so that the system clock and the hardware clock can share the sum.
std::int64_t Userland::State::wall_ns(std::int64_t offset_ns) const {
    return host_epoch_ns + static_cast<std::int64_t>(clock.now_ns() - unit_epoch_ns) + offset_ns;
}

// Accepts the name with or without its suffix and never adds an entry. The pointer leads into the
// map, so use it only while the mutex is still held.
Service* Userland::State::find_service(std::string_view name) {
    auto it = services.find(service_unit_name(name));
    return it == services.end() ? nullptr : &it->second;
}

// "offline_daq" becomes "offline_daq.service", while a name already ending that way is returned
// unchanged. The size test comes first because size() - 8 would wrap around for a shorter name.
std::string service_unit_name(std::string_view name) {
    std::string unit(name);
    if (unit.size() < 8 || unit.compare(unit.size() - 8, 8, ".service") != 0)
        unit += ".service";
    return unit;
}

NetworkConfig parse_network_conf(std::string_view conf) {
    NetworkConfig config;
    for (std::string_view line : text::split(conf, '\n')) {
        // Cutting at the first "=" leaves further ones in the value.
        std::size_t eq = line.find('=');
        if (eq == std::string_view::npos)
            continue;
        std::string_view key = line.substr(0, eq);
        std::string value(line.substr(eq + 1));
        // Any mode other than exactly "static" reads as DHCP.
        if (key == "mode")
            config.mode = value == "static" ? AddressMode::Static : AddressMode::Dhcp;
        else if (key == "ip")
            config.ip = value;
        else if (key == "gateway")
            config.gateway = value;
        else if (key == "netmask")
            config.netmask = value;
        else if (key == "mac")
            config.mac = value;
    }
    return config;
}

// Writes the same five keys parse_network_conf reads, so a configuration survives the round trip
// as long as no value holds a newline. A key added to one function must be added to the other.
std::string format_network_conf(const NetworkConfig& config) {
    return std::string("mode=") + (config.mode == AddressMode::Static ? "static" : "dhcp") +
           "\nip=" + config.ip + "\ngateway=" + config.gateway + "\nnetmask=" + config.netmask +
           "\nmac=" + config.mac + "\n";
}

// State keeps a reference to the kernel's clock, so the kernel has to outlive this object.
Userland::Userland(kernel::Kernel& kernel)
    : m_state(std::make_unique<State>(kernel.root(), kernel.clock())) {}

// Defaulted here rather than in the header because unique_ptr needs the complete State type to
// delete it.
Userland::~Userland() = default;

// Builds the journal entry in a local variable and takes the mutex only to append it, so the lock
// is free while the program runs. Entries therefore stand in order of completion: if two commands
// overlap, a later entry can carry an earlier unit_ns.
int Userland::run(const kernel::UmhCommand& command) {
    JournalEntry entry;
    entry.unit_ns = m_state->clock.now_ns();
    entry.path = command.path;
    entry.argv = command.argv;
    entry.envp = command.envp;
    entry.wait = command.wait;

    // The loop does not stop at the first match, so the last PATH= in the environment takes
    // effect; 5 is the length of "PATH=".
    std::string path_env = programs::kDefaultPath;
    for (const auto& var : command.envp)
        if (var.rfind("PATH=", 0) == 0)
            path_env = var.substr(5);

    // The kernel executes the path it is given; argv[0] is only what the program sees.
    programs::Program program = programs::find(command.path, path_env);
    // A relative path is refused even if the lookup found a program for it. The journal records
    // status 127 in each case, but a no-wait caller gets 0 and so never learns of the failure,
    // while the other callers get -ENOENT.
    if (command.path.empty() || command.path[0] != '/' || !program) {
        entry.exit_code = 127;
        entry.error = command.path + ": No such file or directory\n";
        entry.result = command.wait == UMH_NO_WAIT ? 0 : -ENOENT;
    } else {
        std::vector<std::string> argv = command.argv;
        if (argv.empty())
            argv.push_back(command.path);
        programs::Context ctx{*m_state, entry.programs, path_env};
        programs::Io io;
        // An exit status is one byte wide: 256 becomes 0 and -1 becomes 255.
        entry.exit_code = program(ctx, argv, io) & 0xff;
        entry.output = std::move(io.out);
        entry.error = std::move(io.err);
        // A caller waiting for the process gets the status in wait-status form, with the exit code
        // in the second byte: exit 1 returns 256. The other wait modes return 0 whatever the
        // program's status was.
        entry.result = command.wait == UMH_WAIT_PROC ? entry.exit_code << 8 : 0;
    }
    // Copied out now because the entry is moved into the journal below.
    const int result = entry.result;

    std::lock_guard<std::mutex> guard(m_state->mutex);
    m_state->journal.push_back(std::move(entry));
    // With a capacity of 0 even the entry just added is dropped and counted.
    while (m_state->journal.size() > m_state->journal_capacity) {
        m_state->journal.pop_front();
        ++m_state->journal_dropped;
    }
    return result;
}

// Returns a copy, so the caller can walk the entries without the lock while further commands run.
std::vector<JournalEntry> Userland::journal() const {
    std::lock_guard<std::mutex> guard(m_state->mutex);
    return {m_state->journal.begin(), m_state->journal.end()};
}

namespace {

// Renders a word so that a shell would read it back as one word. An empty word becomes '' and
// stays visible. Inside single quotes nothing can be escaped, so an embedded quote closes the
// quoting, adds \' and reopens it: it's becomes 'it'\''s'.
std::string quoted(const std::string& word) {
    if (!word.empty() && word.find_first_of(" \t\n\"'\\;&|<>$`*?#()") == std::string::npos)
        return word;
    std::string out = "'";
    for (char c : word)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// An empty result marks the first word. This works even for empty words, because quoted() gives at
// least two characters for them.
std::string joined(const std::vector<std::string>& words) {
    std::string out;
    for (const auto& w : words)
        out += (out.empty() ? "" : " ") + quoted(w);
    return out;
}

const char* wait_name(int wait) {
    switch (wait) {
    case UMH_NO_WAIT:
        return "no-wait";
    case UMH_WAIT_EXEC:
        return "wait-exec";
    case UMH_WAIT_PROC:
        return "wait-proc";
    }
    return "wait-?";
}

// The split drops the final newline, so "a\nb\n" yields two labelled lines and empty output yields
// none. Blank lines in between keep their label.
void indent_lines(std::string& out, const char* label, const std::string& lines) {
    for (std::string_view line : text::split(lines, '\n'))
        out += std::string("    ") + label + std::string(line) + "\n";
}

} // namespace

// Formats a snapshot from journal(), which takes and releases the mutex itself. The lock must not
// be held around that call, since std::mutex is not recursive.
std::string Userland::journal_text() const {
    std::vector<JournalEntry> entries = journal();
    std::string out;
    char stamp[32];
    for (const auto& e : entries) {
        // Seconds and microseconds of unit time: 12345678900 ns prints as "[   12.345678] ", with
        // the remaining nanoseconds cut off. The largest 64-bit time needs 22 bytes with its
        // terminator, so the buffer suffices.
        std::snprintf(stamp, sizeof stamp, "[%5llu.%06llu] ",
                      static_cast<unsigned long long>(e.unit_ns / 1000000000),
                      static_cast<unsigned long long>(e.unit_ns / 1000 % 1000000));
        out += stamp + quoted(e.path) + ": " + joined(e.argv) + " (" + wait_name(e.wait) + ") -> " +
               std::to_string(e.result) + ", exit " + std::to_string(e.exit_code) + "\n";
        if (!e.envp.empty())
            out += "    env: " + joined(e.envp) + "\n";
        for (const auto& p : e.programs)
            out += "    " + std::string(p.background ? "& " : "") + joined(p.argv) + " -> " +
                   std::to_string(p.exit_code) + "\n";
        indent_lines(out, "stdout: ", e.output);
        indent_lines(out, "stderr: ", e.error);
    }
    // Locked a second time for the counter alone, so the count may include entries dropped after
    // the snapshot was taken.
    std::lock_guard<std::mutex> guard(m_state->mutex);
    if (m_state->journal_dropped > 0)
        out += "(" + std::to_string(m_state->journal_dropped) + " older commands dropped)\n";
    return out;
}

std::size_t Userland::journal_dropped() const {
    std::lock_guard<std::mutex> guard(m_state->mutex);
    return m_state->journal_dropped;
}

void Userland::clear_journal() {
    std::lock_guard<std::mutex> guard(m_state->mutex);
    m_state->journal.clear();
    m_state->journal_dropped = 0;
}

// A smaller capacity takes effect at once, and the oldest entries it pushes out count as dropped
// just as in run().
void Userland::set_journal_capacity(std::size_t capacity) {
    std::lock_guard<std::mutex> guard(m_state->mutex);
    m_state->journal_capacity = capacity;
    while (m_state->journal.size() > capacity) {
        m_state->journal.pop_front();
        ++m_state->journal_dropped;
    }
}

int Userland::set_link(LinkState state, int speed_mbps) {
    if (speed_mbps != 10 && speed_mbps != 100 && speed_mbps != 1000)
        return -EINVAL;
    std::lock_guard<std::mutex> guard(m_state->mutex);
    m_state->link = state;
    m_state->link_speed = speed_mbps;
    return 0;
}

LinkState Userland::link_state() const {
    std::lock_guard<std::mutex> guard(m_state->mutex);
    return m_state->link;
}

int Userland::link_speed() const {
    std::lock_guard<std::mutex> guard(m_state->mutex);
    return m_state->link_speed;
}

namespace {

// Caller holds the mutex. An existing service is returned untouched; a new one starts Inactive and
// Disabled, and its process name is the unit name without the 8 characters of ".service": "foo"
// adds "foo.service" with process "foo".
Service& service_or_add(Userland::State& state, const std::string& name) {
    std::string unit = service_unit_name(name);
    auto [it, added] = state.services.try_emplace(unit);
    if (added)
        it->second.process = unit.substr(0, unit.size() - 8);
    return it->second;
}

// ModbusPort of [Device] in the factory configuration, as the Modbus server reads it: 15502 when
// the file, the key or a valid port is missing.
int factory_modbus_port(const Userland::State& state) {
    constexpr int kDefaultPort = 15502;
    std::string text;
    if (state.root.read("/etc/daq/adc/factory.ini", text, 1u << 20) < 0)
        return kDefaultPort;
    std::string_view section;
    for (std::string_view rest = text; !rest.empty();) {
        // Without a final newline find() gives npos, and the minimum turns that into the end of
        // the text. The same bound below keeps remove_prefix from going past the end, and the loop
        // then stops.
        const std::size_t end = std::min(rest.find('\n'), rest.size());
        std::string_view line = rest.substr(0, end);
        rest.remove_prefix(std::min(end + 1, rest.size()));
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        if (line.size() >= 2 && line.front() == '[' && line.back() == ']')
            section = line.substr(1, line.size() - 2);
        else if (section == "Device" && line.starts_with("ModbusPort=")) {
            // 11 is the length of "ModbusPort=". The first such line in the section decides, even
            // if its value is unusable; later ones are not looked at.
            const std::string_view value = line.substr(11);
            int port = 0;
            const auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), port);
            // The whole value must be a number in range: "502" gives 502, while "502x", " 502" and
            // "70000" all give 15502.
            return ec == std::errc() && ptr == value.data() + value.size() && port >= 1 && port <= 65535
                       ? port
                       : kDefaultPort;
        }
    }
    return kDefaultPort;
}

} // namespace

// Counts the attempt before testing for failure, so failed starts count too. The port is stored at
// the start, so a later edit of the factory file changes nothing until the next one. Pass the full
// unit name: "Vuvuvu_riz_64" without its suffix would not match, and the port would not be taken.
bool start_service(Userland::State& state, const std::string& unit, Service& service) {
    ++service.starts;
    if (service.start_fails) {
        service.state = ServiceState::Inactive;
        return false;
    }
    service.state = ServiceState::Active;
    if (unit == kModbusService)
        service.listen_port = factory_modbus_port(state);
    return true;
}

// Sets the state directly without going through start_service, so neither the start count nor the
// stored port changes. It also lifts a forced start failure.
void Userland::set_service_state(const std::string& name, ServiceState state) {
    std::lock_guard<std::mutex> guard(m_state->mutex);
    Service& service = service_or_add(*m_state, name);
    service.state = state;
    service.start_fails = false;
}

// Changes only what the next start does; a service that is running stays Active.
void Userland::set_service_start_fails(const std::string& name, bool fails) {
    std::lock_guard<std::mutex> guard(m_state->mutex);
    service_or_add(*m_state, name).start_fails = fails;
}

bool Userland::service_start_fails(const std::string& name) const {
    std::lock_guard<std::mutex> guard(m_state->mutex);
    const Service* s = m_state->find_service(name);
    return s && s->start_fails;
}

// A stored port of 0 means active but not started here, as after construction, and then the file
// is read on each call.
int Userland::modbus_listen_port() const {
    std::lock_guard<std::mutex> guard(m_state->mutex);
    const Service* s = m_state->find_service(kModbusService);
    if (!s || s->state != ServiceState::Active)
        return 0;
    return s->listen_port ? s->listen_port : factory_modbus_port(*m_state);
}

// An unknown service reads as Inactive and is not added by asking.
ServiceState Userland::service_state(const std::string& name) const {
    std::lock_guard<std::mutex> guard(m_state->mutex);
    const Service* s = m_state->find_service(name);
    return s ? s->state : ServiceState::Inactive;
}

void Userland::set_service_enablement(const std::string& name, ServiceEnablement enablement) {
    std::lock_guard<std::mutex> guard(m_state->mutex);
    service_or_add(*m_state, name).enablement = enablement;
}

ServiceEnablement Userland::service_enablement(const std::string& name) const {
    std::lock_guard<std::mutex> guard(m_state->mutex);
    const Service* s = m_state->find_service(name);
    return s ? s->enablement : ServiceEnablement::Disabled;
}

int Userland::service_start_count(const std::string& name) const {
    std::lock_guard<std::mutex> guard(m_state->mutex);
    const Service* s = m_state->find_service(name);
    return s ? s->starts : 0;
}

int Userland::set_network(const NetworkConfig& config) {
    std::lock_guard<std::mutex> guard(m_state->mutex);
    return m_state->root.write("/etc/daq/network.conf", format_network_conf(config),
                               files::WriteMode::Truncate);
}

NetworkConfig Userland::network() const {
    std::lock_guard<std::mutex> guard(m_state->mutex);
    std::string text;
    return m_state->root.read("/etc/daq/network.conf", text) == 0 ? parse_network_conf(text)
                                                                  : NetworkConfig{};
}

int Userland::set_clock_offset_s(std::int64_t offset_s) {
    // About two centuries either way: the unit clock's nanoseconds stay within 64 bits.
    constexpr std::int64_t kMaxOffset = 6'000'000'000;
    if (offset_s > kMaxOffset || offset_s < -kMaxOffset)
        return -ERANGE;
    std::lock_guard<std::mutex> guard(m_state->mutex);
    m_state->clock_offset_ns = offset_s * 1000000000;
    return 0;
}

std::int64_t Userland::clock_offset_s() const {
    std::lock_guard<std::mutex> guard(m_state->mutex);
    return m_state->clock_offset_ns / 1000000000;
}

std::int64_t Userland::unit_time_s() const {
    std::lock_guard<std::mutex> guard(m_state->mutex);
    std::int64_t ns = m_state->wall_ns(m_state->clock_offset_ns);
    // Rounds down for times before the epoch too, where plain division would round towards zero:
    // -1 ns gives -1 s, -1000000000 ns gives -1 s and -1000000001 ns gives -2 s.
    return ns >= 0 ? ns / 1000000000 : -((-ns + 999999999) / 1000000000);
}

void Userland::set_dpkg_package_line(const std::string& line) {
    std::lock_guard<std::mutex> guard(m_state->mutex);
    m_state->dpkg_line = line;
}

std::string Userland::dpkg_package_line() const {
    std::lock_guard<std::mutex> guard(m_state->mutex);
    return m_state->dpkg_line;
}

namespace {

int write_unit_file(const Userland::State& state, const std::string& unit_path, const std::string& text) {
    int err = state.root.make_dirs(fs::path(unit_path).parent_path().string());
    if (err == 0)
        err = state.root.write(unit_path, text, files::WriteMode::Truncate);
    return err;
}

// The mount table escapes blanks and backslashes as three octal digits.
std::string mount_escaped(const std::string& text) {
    std::string out;
    char buf[8];
    for (char c : text) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\\') {
            // A blank comes out as \040, so "My Disk" is written "My\040Disk" and the table's
            // blank-separated fields stay aligned.
            std::snprintf(buf, sizeof buf, "\\%03o", static_cast<unsigned char>(c));
            out += buf;
        } else {
            out += c;
        }
    }
    return out;
}

bool plain_name(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

} // namespace

int Userland::set_soc_temperature_mdeg(int mdeg) {
    std::lock_guard<std::mutex> guard(m_state->mutex);
    return write_unit_file(*m_state, "/sys/class/hwmon/hwmon0/temp1_input", std::to_string(mdeg) + "\n");
}

int Userland::set_usb_device_state(const std::string& state) {
    std::lock_guard<std::mutex> guard(m_state->mutex);
    return write_unit_file(*m_state, "/sys/devices/soc0/amba/e0002000.usb/ci_hdrc.0/udc/ci_hdrc.0/state",
                           state + "\n");
}

int Userland::mount_media(const std::string& device, const std::string& dir) {
    if (!plain_name(device) || !plain_name(dir))
        return -EINVAL;
    std::lock_guard<std::mutex> guard(m_state->mutex);
    int err = m_state->root.make_dirs("/media/root/" + dir);
    std::string line = "/dev/" + mount_escaped(device) + " /media/root/" + mount_escaped(dir) +
                       " vfat rw,relatime,fmask=0022,dmask=0022 0 0\n";
    if (err == 0)
        err = m_state->root.write("/proc/mounts", line, files::WriteMode::Append);
    return err;
}

int Userland::unmount_media(const std::string& dir) {
    if (!plain_name(dir))
        return -EINVAL;
    std::lock_guard<std::mutex> guard(m_state->mutex);
    std::string table;
    m_state->root.read("/proc/mounts", table);
    const std::string point = " /media/root/" + mount_escaped(dir) + " ";
    std::string kept;
    for (std::string_view line : text::split(table, '\n'))
        if (line.find(point) == std::string_view::npos)
            kept += std::string(line) + "\n";
    return write_unit_file(*m_state, "/proc/mounts", kept); // the mount point directory stays
}

} // namespace sim
