// One-wire sensors in the unit root: the factory sensor taken over, sensors added under the
// lowest free hwmon number, temperatures, broken entries and their repair, a later unit taking
// over what an earlier one left, and the root's confinement.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>

#include "sim/onewire.h"
#include "sim/unit_root.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using tmtest::read_file;
using tmtest::write_file;

class OneWireTest : public ::testing::Test {
protected:
    void SetUp() override {
        write_file(root() / "etc/daq/keys/platform_public.pem", "stand-in\n");
        sim::populate_unit_root(root(), 8);
    }
    fs::path root() const { return m_dir.path() / "unit"; }
    fs::path hwmon(int n) const { return root() / "sys/class/hwmon" / ("hwmon" + std::to_string(n)); }

private:
    tmtest::TempDir m_dir{"onewire"};
};

bool same(const sim::OneWireSensor& a, const sim::OneWireSensor& b) {
    return a.hwmon == b.hwmon && a.master == b.master && a.millideg == b.millideg && a.fault == b.fault;
}

TEST_F(OneWireTest, TakesOverTheFactorySensorAndNotTheSocSensor) {
    sim::OneWireSensors sensors(root());
    ASSERT_EQ(sensors.sensors().size(), 1u);
    EXPECT_TRUE(same(sensors.sensors()[0], {1, 1, 23125, sim::SensorFault::None}));
}

TEST_F(OneWireTest, AddedSensorsTakeTheLowestFreeNumber) {
    sim::OneWireSensors sensors(root());
    EXPECT_EQ(sensors.add(2, -1500), 2);
    EXPECT_EQ(read_file(hwmon(2) / "name"), "w1_bus_master2\n");
    EXPECT_EQ(read_file(hwmon(2) / "temp1_input"), "-1500\n");
    EXPECT_EQ(sensors.add(4, 125000), 3);
    ASSERT_EQ(sensors.remove(1), 0);
    EXPECT_FALSE(fs::exists(hwmon(1)));
    EXPECT_EQ(sensors.add(1, -55000), 1);
    EXPECT_EQ(sensors.remove(1), 0);
    EXPECT_EQ(sensors.remove(1), -ENOENT);
    // Another device's entry is never taken.
    fs::create_directories(hwmon(1));
    EXPECT_EQ(sensors.add(3, 0), 4);
    ASSERT_EQ(sensors.sensors().size(), 3u);
    EXPECT_EQ(sensors.sensors()[0].hwmon, 2);
    EXPECT_EQ(sensors.sensors()[2].hwmon, 4);
}

TEST_F(OneWireTest, RefusesMastersAndTemperaturesOutOfRange) {
    sim::OneWireSensors sensors(root());
    EXPECT_EQ(sensors.add(0, 0), -EINVAL);
    EXPECT_EQ(sensors.add(5, 0), -EINVAL);
    EXPECT_EQ(sensors.add(1, 125001), -EINVAL);
    EXPECT_EQ(sensors.add(1, -55001), -EINVAL);
    EXPECT_EQ(sensors.set_temperature(1, 125001), -EINVAL);
    EXPECT_EQ(sensors.set_temperature(9, 0), -ENOENT);
    EXPECT_EQ(sensors.set_fault(9, sim::SensorFault::NoName), -ENOENT);
    EXPECT_EQ(read_file(hwmon(1) / "temp1_input"), "23125\n");
}

// A broken entry lacks its name or value file; a temperature set meanwhile is what the repaired
// entry shows.
TEST_F(OneWireTest, BrokenEntriesLoseAFileAndARepairWritesBoth) {
    sim::OneWireSensors sensors(root());
    ASSERT_EQ(sensors.set_fault(1, sim::SensorFault::NoName), 0);
    EXPECT_FALSE(fs::exists(hwmon(1) / "name"));
    EXPECT_EQ(read_file(hwmon(1) / "temp1_input"), "23125\n");
    ASSERT_EQ(sensors.set_fault(1, sim::SensorFault::NoValue), 0);
    EXPECT_EQ(read_file(hwmon(1) / "name"), "w1_bus_master1\n");
    EXPECT_FALSE(fs::exists(hwmon(1) / "temp1_input"));
    ASSERT_EQ(sensors.set_temperature(1, 30500), 0);
    EXPECT_FALSE(fs::exists(hwmon(1) / "temp1_input"));
    ASSERT_EQ(sensors.set_fault(1, sim::SensorFault::None), 0);
    EXPECT_EQ(read_file(hwmon(1) / "temp1_input"), "30500\n");
    EXPECT_TRUE(same(sensors.sensors()[0], {1, 1, 30500, sim::SensorFault::None}));
}

TEST_F(OneWireTest, ALaterUnitTakesOverWhatTheRootHolds) {
    {
        sim::OneWireSensors sensors(root());
        ASSERT_EQ(sensors.add(3, 21000), 2);
        ASSERT_EQ(sensors.set_fault(2, sim::SensorFault::NoValue), 0);
        ASSERT_EQ(sensors.set_temperature(1, -7250), 0);
    }
    write_file(hwmon(7) / "name", "w1_bus_master9\n"); // no master of this unit
    write_file(hwmon(8) / "name", "w1_bus_master2\n");
    write_file(hwmon(8) / "temp1_input", "25C\n"); // not a value: taken as missing
    sim::OneWireSensors later(root());
    const std::vector<sim::OneWireSensor> found = later.sensors();
    ASSERT_EQ(found.size(), 3u);
    EXPECT_TRUE(same(found[0], {1, 1, -7250, sim::SensorFault::None}));
    EXPECT_TRUE(same(found[1], {2, 3, 0, sim::SensorFault::NoValue}));
    EXPECT_TRUE(same(found[2], {8, 2, 0, sim::SensorFault::NoValue}));
}

// The sensor files go through the root's confinement: a class directory that links out of the
// root is refused, and nothing appears where it points.
TEST_F(OneWireTest, NothingIsWrittenThroughALinkOutOfTheRoot) {
    const fs::path outside = root().parent_path() / "outside";
    fs::create_directories(outside);
    fs::remove_all(root() / "sys/class/hwmon");
    fs::create_directory_symlink(outside, root() / "sys/class/hwmon");
    sim::OneWireSensors sensors(root());
    EXPECT_TRUE(sensors.sensors().empty());
    EXPECT_EQ(sensors.add(1, 20000), -EXDEV);
    EXPECT_TRUE(fs::is_empty(outside));
}

} // namespace
