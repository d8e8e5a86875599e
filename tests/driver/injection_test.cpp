// Outside text in every writable text attribute of unit administration: shell syntax, line breaks,
// path climbing and over-long texts never reach a command line as anything but data, and nothing
// appears outside the unit root or under any unexpected name inside it.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "sim/userland/userland.h"
#include "tests/support/booted_unit.h"
#include "tests/support/temp_dir.h"

namespace {

using tmtest::BootedUnit;
namespace fs = std::filesystem;

// Every name below `dir`, relative to it.
std::set<std::string> tree(const fs::path& dir) {
    std::set<std::string> names;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); it != fs::recursive_directory_iterator();
         it.increment(ec))
        names.insert(fs::relative(it->path(), dir).string());
    return names;
}

const char* const kTextAttributes[] = {
    "Network",    "Hostname", "SystemTime", "DisplayName",  "ModbusPort",   "Connection",  "client_status",
    "Encryption", "Model",    "led_status", "UsbOtgStatus", "TfCardStatus", "InternalTemp"};

std::vector<std::string> payloads() {
    std::vector<std::string> p;
    for (const std::string attack : {"; touch pwned", "$(touch pwned)", "`touch pwned`", "\ntouch pwned",
                                     "\r\ntouch pwned", "| touch pwned", "&& touch pwned", " > pwned",
                                     "../../../../pwned", "\"; touch pwned; \"", "' ; touch pwned ; '"}) {
        for (const std::string prefix :
             {"", "dhcp", "static,ip=10.0.0.5,gateway=10.0.0.1,netmask=255.255.255.0", "unit",
              "2031-07-04 10:20:30", "502", "Usb", "aGVsbG8="})
            p.push_back(prefix + attack);
    }
    p.push_back(std::string(5000, 'a'));
    p.push_back("dhcp" + std::string(5000, ';'));
    return p;
}

TEST(Injection, NoTextAttributeRunsOrCreatesAnythingItWasNotMeantTo) {
    BootedUnit u;
    const fs::path outside = u.root().parent_path();
    const std::set<std::string> outside_before = tree(outside);
    u.unit().userland().clear_journal();

    for (const char* attr : kTextAttributes)
        for (const std::string& text : payloads())
            u.write_attr(attr, text);

    std::size_t dhcp = 0;
    // The only commands that ran are the network script's plain dhcp (texts that begin with "dhcp"
    // and match no other form) and the status LEDs.
    for (const sim::JournalEntry& e : u.unit().userland().journal()) {
        ASSERT_EQ(e.argv.size(), 3u);
        const std::string& line = e.argv[2];
        if (line.find("/sys/class/leds/") != std::string::npos)
            continue;
        EXPECT_EQ(line, "/usr/sbin/network dhcp");
        ++dhcp;
        for (const sim::ProgramRun& run : e.programs)
            EXPECT_EQ(run.argv, (std::vector<std::string>{"/usr/sbin/network", "dhcp"}));
    }
    EXPECT_GT(dhcp, 0u);
    std::set<std::string> created;
    for (const std::string& name : tree(outside))
        if (!outside_before.count(name) && name.find("pwned") != std::string::npos)
            created.insert(name);
    EXPECT_TRUE(created.empty()) << *created.begin();
    EXPECT_FALSE(fs::exists("/tmp/pwned"));
    // The factory file keeps one DisplayName line and gains no other key or section.
    const std::string factory = tmtest::read_file(u.root() / "etc/daq/adc/factory.ini");
    for (const char* line : {"\ntouch", "\n[Device]\n[", "\npwned", "\n'", "\n\""})
        EXPECT_EQ(factory.find(line), std::string::npos) << line;
    EXPECT_EQ(factory.find("\nDisplayName="), factory.rfind("\nDisplayName="));
}

} // namespace
