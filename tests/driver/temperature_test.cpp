// One-wire temperatures on the booted unit: the hwmon directory of the unit root scanned per
// master, prefix matching, the value check, an entry that stops the scan, a missing directory,
// a list longer than a page, and reads of all four masters at once.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "sim/onewire.h"
#include "tests/support/booted_unit.h"

namespace {

namespace fs = std::filesystem;
using tmtest::BootedUnit;

// The unit root's hwmon class directory, emptied, with entries made as a test needs them.
class Hwmon {
public:
    explicit Hwmon(BootedUnit& u) : m_dir(u.root() / "sys/class/hwmon") {
        fs::remove_all(m_dir);
        fs::create_directories(m_dir);
    }
    // An entry with the given file contents; nullopt leaves the file out.
    void add(const std::string& entry, std::optional<std::string> name, std::optional<std::string> value) {
        fs::create_directories(m_dir / entry);
        if (name)
            std::ofstream(m_dir / entry / "name") << *name;
        if (value)
            std::ofstream(m_dir / entry / "temp1_input") << *value;
    }
    void remove_file(const std::string& entry, const char* file) { fs::remove(m_dir / entry / file); }
    // Entries in the order a directory walk delivers them.
    std::vector<std::string> order() const {
        std::vector<std::string> names;
        for (const fs::directory_entry& e : fs::directory_iterator(m_dir))
            names.push_back(e.path().filename().string());
        return names;
    }
    const fs::path& dir() const { return m_dir; }

private:
    fs::path m_dir;
};

std::set<std::string> split(const std::string& line) {
    std::set<std::string> items;
    std::size_t start = 0;
    const std::string body = line.substr(0, line.size() - 1);
    while (start <= body.size() && !body.empty()) {
        std::size_t end = body.find(',', start);
        if (end == std::string::npos)
            end = body.size();
        items.insert(body.substr(start, end - start));
        start = end + 1;
    }
    return items;
}

// The simulated sensors are what the driver finds: a sensor added, warmed, broken and repaired on
// the hardware side shows at the next read.
TEST(Temperature, FollowsTheSimulatedSensors) {
    BootedUnit u;
    sim::OneWireSensors& sensors = u.unit().onewire();
    EXPECT_EQ(u.read_attr("Temp1"), "w1_bus_master1_23125\n");
    const int second = sensors.add(2, 21500);
    ASSERT_GT(second, 0);
    EXPECT_EQ(u.read_attr("Temp2"), "w1_bus_master2_21500\n");
    ASSERT_EQ(sensors.set_temperature(second, -3125), 0);
    EXPECT_EQ(u.read_attr("Temp2"), "w1_bus_master2_-3125\n");
    ASSERT_EQ(sensors.set_fault(second, sim::SensorFault::NoValue), 0);
    EXPECT_EQ(u.read_attr("Temp2"), "\n");
    ASSERT_EQ(sensors.set_fault(second, sim::SensorFault::None), 0);
    EXPECT_EQ(u.read_attr("Temp2"), "w1_bus_master2_-3125\n");
    ASSERT_EQ(sensors.remove(second), 0);
    EXPECT_EQ(u.read_attr("Temp2"), "\n");
}

TEST(Temperature, EachMasterReadsItsOwnSensors) {
    BootedUnit u;
    Hwmon hw(u);
    hw.add("hwmon0", "soc_temp\n", "45012\n");
    hw.add("hwmon1", "w1_bus_master1\n", "23125\n");
    hw.add("hwmon2", "w1_bus_master2\n", "-1500\n");
    EXPECT_EQ(u.read_attr("Temp1"), "w1_bus_master1_23125\n");
    EXPECT_EQ(u.read_attr("Temp2"), "w1_bus_master2_-1500\n");
    EXPECT_EQ(u.read_attr("Temp3"), "\n");
    EXPECT_EQ(u.read_attr("Temp4"), "\n");
    EXPECT_EQ(u.read_attr("TempList"), "Temp1,Temp2,Temp3,Temp4\n");
}

// Only the beginning of the name is compared; the value must be an integer, sign allowed.
TEST(Temperature, MatchesByNamePrefixAndSkipsValuesThatAreNotIntegers) {
    BootedUnit u;
    Hwmon hw(u);
    hw.add("hwmon1", "w1_bus_master1\n", "23125\n");
    hw.add("hwmon2", "w1_bus_master10", "-0");
    hw.add("hwmon3", "x_w1_bus_master1\n", "1000\n");
    hw.add("hwmon4", "w1_bus_master1\n", "23.5\n");
    hw.add("hwmon5", "w1_bus_master1\n", "25C\n");
    hw.add("hwmon6", "w1_bus_master1\n", "");
    hw.add("hwmon7", "", "5\n");
    hw.add("hwmon8", "w1_bus_master1\n", "\n");
    hw.add("hwmon9", "w1_bus_master1\n\n", "7\n");
    const std::string line = *u.read_attr("Temp1");
    ASSERT_EQ(line.back(), '\n');
    EXPECT_NE(line[line.size() - 2], ',');
    EXPECT_EQ(split(line), (std::set<std::string>{"w1_bus_master1_23125", "w1_bus_master10_-0",
                                                  "w1_bus_master1_", "w1_bus_master1\n_7"}));
}

TEST(Temperature, EntriesFollowTheDirectoryOrder) {
    BootedUnit u;
    Hwmon hw(u);
    for (int k = 0; k < 8; ++k)
        hw.add("hwmon" + std::to_string(k + 1), "w1_bus_master3\n", std::to_string(20000 + k) + "\n");
    std::string expected;
    for (const std::string& entry : hw.order())
        expected += "w1_bus_master3_" + std::to_string(20000 + std::stoi(entry.substr(5)) - 1) + ",";
    expected.back() = '\n';
    EXPECT_EQ(u.read_attr("Temp3"), expected);
}

// An entry whose name or value file cannot be opened ends the scan: the entries before it are
// reported, those after it are not.
TEST(Temperature, AnEntryWithoutItsFilesStopsTheScan) {
    for (const char* missing : {"name", "temp1_input"}) {
        SCOPED_TRACE(missing);
        BootedUnit u;
        Hwmon hw(u);
        for (int k = 1; k <= 5; ++k)
            hw.add("hwmon" + std::to_string(k), "w1_bus_master4\n", std::to_string(k) + "\n");
        const std::vector<std::string> order = hw.order();
        hw.remove_file(order[2], missing);
        const std::string expected =
            "w1_bus_master4_" + order[0].substr(5) + ",w1_bus_master4_" + order[1].substr(5) + "\n";
        EXPECT_EQ(u.read_attr("Temp4"), expected);
    }
}

TEST(Temperature, WithoutTheHwmonDirectoryEveryMasterReadsAnEmptyLine) {
    BootedUnit u;
    Hwmon hw(u);
    fs::remove_all(hw.dir());
    for (const char* attr : {"Temp1", "Temp2", "Temp3", "Temp4"})
        EXPECT_EQ(u.read_attr(attr), "\n");
}

// More sensors than a page holds: the line keeps whole entries only, ends in a newline with no
// comma before it, and never reaches past the page.
TEST(Temperature, AListLongerThanAPageEndsAtTheLastWholeEntry) {
    BootedUnit u;
    Hwmon hw(u);
    const std::string long_name = "w1_bus_master2" + std::string(300, 'x');
    for (int k = 0; k < 40; ++k)
        hw.add("hwmon" + std::to_string(k), long_name + "\n", std::to_string(-10000 - k) + "\n");
    const std::string line = *u.read_attr("Temp2");
    EXPECT_LE(line.size(), 4095u);
    EXPECT_GT(line.size(), 4095u - 322);
    ASSERT_EQ(line.back(), '\n');
    EXPECT_NE(line[line.size() - 2], ',');
    const std::set<std::string> items = split(line);
    EXPECT_EQ(items.size(), 12u); // 12 entries of 322 characters (with the separators) fit
    for (const std::string& item : items) {
        ASSERT_EQ(item.size(), long_name.size() + 7) << item;
        EXPECT_EQ(item.substr(0, long_name.size() + 1), long_name + "_");
    }
}

// A single name as long as a page: the value files are read up to a page less one byte, and an
// entry that cannot fit is left out.
TEST(Temperature, AnEntryLongerThanThePageIsLeftOut) {
    BootedUnit u;
    Hwmon hw(u);
    hw.add("hwmon1", "w1_bus_master1" + std::string(5000, 'y'), "1\n");
    EXPECT_EQ(u.read_attr("Temp1"), "\n");
}

TEST(Temperature, ReadsOfAllMastersAtOnceKeepTheirOwnTexts) {
    BootedUnit u;
    Hwmon hw(u);
    for (int m = 1; m <= 4; ++m)
        hw.add("hwmon" + std::to_string(m), "w1_bus_master" + std::to_string(m) + "\n",
               std::to_string(m * 1000) + "\n");
    std::vector<std::thread> readers;
    std::vector<int> wrong(4, 0);
    for (int m = 1; m <= 4; ++m) {
        readers.emplace_back([&u, &wrong, m] {
            const std::string expected =
                "w1_bus_master" + std::to_string(m) + "_" + std::to_string(m * 1000) + "\n";
            for (int i = 0; i < 100; ++i)
                wrong[m - 1] += u.read_attr("Temp" + std::to_string(m)) != expected;
        });
    }
    for (std::thread& t : readers)
        t.join();
    EXPECT_EQ(wrong, std::vector<int>(4, 0));
}

} // namespace
