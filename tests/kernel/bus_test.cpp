// The SPI core (registration, probe, failed probe, remove, spi_sync), managed resources, bus
// look-ups, GPIO descriptors and DMA channel look-ups.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "kernel/device.h"
#include "kernel/dma.h"
#include "kernel/errno.h"
#include "kernel/gpio.h"
#include "kernel/of.h"
#include "kernel/spi.h"
#include "unit_fixture.h"

namespace {

// Records the order in which managed resources and callbacks run.
std::vector<std::string>* g_events = nullptr;
// Value that test_probe returns. The probe is a plain function pointer with no captured state, so
// tests pass the outcome through this global. SetUp resets it to 0, so a test sets it in its body,
// before the driver or device registration that triggers the probe.
int g_probe_result = 0;

// Managed-release action: the pointer is the C string to record, so it must stay alive until the
// release runs, and g_events must be set by then. The string literals passed here need a
// const_cast because the action takes void*.
void note(void* what) {
    g_events->push_back(static_cast<const char*>(what));
}

// Acquires its managed resources before returning the chosen result, so a failing probe still
// leaves something to clean up. "release first" is the first action registered, not the first to
// run: releases go in reverse, so it is the last event of a detach.
int test_probe(spi_device* spi) {
    g_events->push_back("probe " + std::string(dev_name(&spi->dev)));
    EXPECT_NE(devm_kzalloc(&spi->dev, 64, 0), nullptr);
    devm_add_action(&spi->dev, note, const_cast<char*>("release first"));
    devm_add_action(&spi->dev, note, const_cast<char*>("release second"));
    spi_set_drvdata(spi, spi);
    return g_probe_result;
}

int test_remove(spi_device* spi) {
    g_events->push_back("remove " + std::string(dev_name(&spi->dev)));
    return 0;
}

module g_module{"test_module"};
const spi_device_id g_ids[] = {{"tm2658_adc", 0}, {"", 0}};

// Fixture with one device whose modalias matches the driver and one whose modalias does not.
// Nothing is registered in SetUp, so each test picks the order of device and driver registration.
// A test that registers the driver also unregisters it before it ends.
class Spi : public ktest::UnitTest {
protected:
    void SetUp() override {
        ktest::UnitTest::SetUp();
        g_events = &m_events;
        g_probe_result = 0;
        m_driver.id_table = g_ids;
        m_driver.probe = test_probe;
        m_driver.remove = test_remove;
        m_driver.driver.name = "tm2658_adc";
        m_adc.dev.init_name = "spi1.0";
        m_adc.modalias = "tm2658_adc";
        m_other.dev.init_name = "spi1.1";
        m_other.modalias = "other_chip";
    }
    void TearDown() override {
        // From here on test_probe, test_remove and note would dereference null, so no callback of
        // theirs may run during the base teardown.
        g_events = nullptr;
        ktest::UnitTest::TearDown();
    }

    std::vector<std::string> m_events;
    spi_driver m_driver{};
    spi_device m_adc;
    spi_device m_other;
};

TEST_F(Spi, RegistrationProbesMatchingDevicesOnly) {
    // Both devices join the bus before the driver exists, so the probe seen below must come from
    // driver registration going over devices already present.
    ASSERT_EQ(spi_add_device(&m_adc), 0);
    ASSERT_EQ(spi_add_device(&m_other), 0);
    EXPECT_EQ(m_adc.dev.bus, &spi_bus_type);
    EXPECT_EQ(m_adc.dev.kernel, &unit());
    ASSERT_EQ(__spi_register_driver(&g_module, &m_driver), 0);
    EXPECT_EQ(m_events, (std::vector<std::string>{"probe spi1.0"}));
    EXPECT_EQ(m_adc.dev.driver, &m_driver.driver);
    EXPECT_EQ(m_other.dev.driver, nullptr);
    EXPECT_EQ(m_driver.driver.owner, &g_module);
    // The refused second registration must not probe again; the full event list compared after
    // unregistering would show an extra "probe spi1.0".
    EXPECT_EQ(__spi_register_driver(&g_module, &m_driver), -EBUSY);

    // Remove runs before the managed resources, which go newest first.
    spi_unregister_driver(&m_driver);
    EXPECT_EQ(m_events,
              (std::vector<std::string>{"probe spi1.0", "remove spi1.0", "release second", "release first"}));
    EXPECT_EQ(m_adc.dev.driver, nullptr);
    EXPECT_EQ(m_adc.dev.driver_data, nullptr);
    EXPECT_TRUE(m_adc.dev.devres.empty());
    EXPECT_EQ(driver_unregister(&m_driver.driver), -ENODEV) << "already gone";
}

TEST_F(Spi, FailedProbeReleasesResourcesNewestFirstAndUnbinds) {
    ASSERT_EQ(spi_add_device(&m_adc), 0);
    g_probe_result = -EIO;
    // Registration succeeds although the probe fails: the error belongs to the device, and the
    // driver stays registered until it is unregistered below.
    ASSERT_EQ(__spi_register_driver(&g_module, &m_driver), 0);
    EXPECT_EQ(m_events, (std::vector<std::string>{"probe spi1.0", "release second", "release first"}));
    EXPECT_EQ(m_adc.dev.driver, nullptr);
    EXPECT_EQ(m_adc.dev.driver_data, nullptr);
    // EIO is 5 on Linux, hence the literal "error -5" in the expected message.
    EXPECT_TRUE(
        unit().log().contains(kernel::LogLevel::Warning, "tm2658_adc: probe of spi1.0 failed with error -5"));
    m_events.clear();
    spi_unregister_driver(&m_driver);
    EXPECT_TRUE(m_events.empty()) << "no remove for a device that never bound";
}

TEST_F(Spi, DeviceAddedAfterTheDriverBindsAtOnce) {
    ASSERT_EQ(__spi_register_driver(&g_module, &m_driver), 0);
    EXPECT_TRUE(m_events.empty());
    ASSERT_EQ(spi_add_device(&m_adc), 0);
    EXPECT_EQ(m_events, (std::vector<std::string>{"probe spi1.0"}));
    // A device already on the bus is refused. It is still bound to the driver at this point, and
    // the unregister that follows detaches it.
    EXPECT_EQ(spi_add_device(&m_adc), -EBUSY);
    spi_unregister_device(&m_adc);
    // "release first" is the oldest action and so the last one released; finding it at the back
    // shows that the whole release chain has finished when spi_unregister_device returns.
    EXPECT_EQ(m_events.back(), "release first");
    EXPECT_EQ(m_adc.dev.driver, nullptr);
    spi_unregister_driver(&m_driver);
}

// Nonzero means a match. The comparison is by address, so data must be the device_node pointer
// itself and two distinct nodes never match, whatever they hold.
int match_node(device* dev, const void* data) {
    return dev->of_node == data;
}

TEST_F(Spi, BusFindDeviceWalksInOrderFromStart) {
    device_node node_a, node_b;
    m_adc.dev.of_node = &node_a;
    m_other.dev.of_node = &node_b;
    spi_device third;
    third.dev.init_name = "spi1.2";
    third.dev.of_node = &node_a;
    ASSERT_EQ(spi_add_device(&m_adc), 0);
    ASSERT_EQ(spi_add_device(&m_other), 0);
    ASSERT_EQ(spi_add_device(&third), 0);
    EXPECT_EQ(bus_find_device(&spi_bus_type, nullptr, &node_b, match_node), &m_other.dev);
    EXPECT_EQ(bus_find_device(&spi_bus_type, nullptr, &node_a, match_node), &m_adc.dev);
    // The start device is excluded from the search. m_adc itself carries node_a, yet starting from
    // it yields third, the next device with that node; starting from third yields nothing.
    EXPECT_EQ(bus_find_device(&spi_bus_type, &m_adc.dev, &node_a, match_node), &third.dev);
    EXPECT_EQ(bus_find_device(&spi_bus_type, &third.dev, &node_a, match_node), nullptr);
    device_node nowhere;
    EXPECT_EQ(bus_find_device(&spi_bus_type, nullptr, &nowhere, match_node), nullptr);
}

TEST_F(Spi, UnnamedDeviceGetsABusName) {
    spi_device dev;
    // With no init_name, the name is built when the device is added, from the bus number and this
    // chip select: bus 0 and chip select 3 give "spi0.3".
    dev.chip_select = 3;
    ASSERT_EQ(spi_add_device(&dev), 0);
    EXPECT_STREQ(dev_name(&dev.dev), "spi0.3");
}

// Echoes the previous transfer's first byte, and remembers what it saw.
class FakePeripheral : public kernel::SpiPeripheral {
public:
    // Stores the view, copies the sent bytes and fills the receive buffer with 0xa0, 0xa1, 0xa2
    // and so on. A null tx leaves the recorded bytes at zero, and a null rx is skipped. Both
    // buffers are handled even for a transfer that then reports failure.
    int transfer(const kernel::SpiTransferView& x) override {
        views.push_back(x);
        tx.emplace_back(x.len, 0);
        if (x.tx)
            std::memcpy(tx.back().data(), x.tx, x.len);
        if (x.rx)
            for (size_t i = 0; i < x.len; ++i)
                x.rx[i] = static_cast<u8>(0xa0 + i);
        // fail_at counts transfers from one, because the view has already been pushed: 1 fails the
        // first transfer. The default 0 never matches, since the size is at least 1 here.
        return fail_at == static_cast<int>(views.size()) ? -EAGAIN : 0;
    }
    // Views keep the caller's raw buffer pointers; the bytes sent are copied into tx so they can
    // be compared after the call.
    std::vector<kernel::SpiTransferView> views;
    std::vector<std::vector<u8>> tx;
    int fail_at = 0;
};

TEST_F(Spi, SyncRunsEachTransferWithDefaults) {
    FakePeripheral chip;
    m_adc.peripheral = &chip;
    m_adc.max_speed_hz = 1000000;
    u8 out[3] = {0x81, 0x02, 0x7f};
    u8 in[3] = {};
    // The first transfer leaves speed and word size at zero, which selects the device's 1000000 Hz
    // and 8 bits. The second sets both and has no buffers, only a length.
    spi_transfer first{};
    first.tx_buf = out;
    first.rx_buf = in;
    first.len = 3;
    spi_transfer second{};
    second.len = 2;
    second.speed_hz = 250000;
    second.bits_per_word = 16;
    spi_message m;
    spi_message_init(&m);
    spi_message_add_tail(&first, &m);
    spi_message_add_tail(&second, &m);
    ASSERT_EQ(spi_sync(&m_adc, &m), 0);
    ASSERT_EQ(chip.views.size(), 2u);
    EXPECT_EQ(chip.views[0].speed_hz, 1000000u);
    EXPECT_EQ(chip.views[0].bits_per_word, 8);
    EXPECT_EQ(chip.tx[0], (std::vector<u8>{0x81, 0x02, 0x7f}));
    EXPECT_EQ(in[0], 0xa0);
    EXPECT_EQ(in[2], 0xa2);
    EXPECT_EQ(chip.views[1].tx, nullptr) << "no tx buffer: the peripheral clocks out zeros";
    EXPECT_EQ(chip.views[1].rx, nullptr);
    EXPECT_EQ(chip.views[1].speed_hz, 250000u);
    EXPECT_EQ(chip.views[1].bits_per_word, 16);
    // The sum over both transfers, 3 + 2, so a transfer without buffers counts too.
    EXPECT_EQ(m.actual_length, 5u);
    EXPECT_EQ(m.status, 0);
}

TEST_F(Spi, SyncStopsAtTheFirstError) {
    FakePeripheral chip;
    chip.fail_at = 1;
    m_adc.peripheral = &chip;
    spi_transfer a{}, b{};
    a.len = b.len = 1;
    spi_message m;
    spi_message_init(&m);
    spi_message_add_tail(&a, &m);
    spi_message_add_tail(&b, &m);
    EXPECT_EQ(spi_sync(&m_adc, &m), -EAGAIN);
    // With fail_at at 1 the first transfer returns -EAGAIN, so b must never reach the peripheral.
    EXPECT_EQ(chip.views.size(), 1u);
    EXPECT_EQ(m.status, -EAGAIN);

    spi_device silent;
    EXPECT_EQ(spi_sync(&silent, &m), -EIO) << "nothing at that chip select";
}

// Line double whose calls list holds direction changes only; set_value alters the level without an
// entry. The level starts at 1, so driving the line low is a visible change.
class FakeLine : public kernel::GpioLine {
public:
    void set_direction_output(int value) override {
        output = true;
        level = value;
        calls.push_back("out" + std::to_string(value));
    }
    void set_direction_input() override {
        output = false;
        calls.push_back("in");
    }
    void set_value(int value) override { level = value; }
    int get_value() const override { return level; }
    bool output = false;
    int level = 1;
    std::vector<std::string> calls;
};

TEST_F(Spi, GpioAbsentErrorAndPresentLines) {
    FakeLine reset, button;
    gpiod_add_lookup("spi1.0", "reset", &reset);
    gpiod_add_lookup("spi1.0", "ip", &button);
    gpiod_add_lookup("spi1.0", "broken", nullptr, -EBUSY);
    gpiod_add_lookup("spi1.1", "reset", &button);
    device& dev = m_adc.dev;
    // This device is never added to the bus, which is what would otherwise set its unit, so the
    // test sets it by hand.
    dev.kernel = &unit();

    // An optional line with no look-up entry is null, not an error, and the descriptor calls
    // accept null: setting does nothing, and direction and value return 0. Drivers can therefore
    // use an absent line without checking.
    gpio_desc* absent = devm_gpiod_get_optional(&dev, "pdn", GPIOD_OUT_LOW);
    EXPECT_EQ(absent, nullptr);
    EXPECT_EQ(gpiod_direction_output(absent, 1), 0);
    EXPECT_EQ(gpiod_get_value(absent), 0);
    gpiod_set_value(absent, 1);

    gpio_desc* broken = devm_gpiod_get_optional(&dev, "broken", GPIOD_IN);
    ASSERT_TRUE(IS_ERR(broken));
    EXPECT_EQ(PTR_ERR(broken), -EBUSY);

    gpio_desc* r = devm_gpiod_get_optional(&dev, "reset", GPIOD_OUT_LOW);
    ASSERT_FALSE(IS_ERR_OR_NULL(r));
    EXPECT_EQ(reset.calls, (std::vector<std::string>{"out0"}));
    EXPECT_TRUE(reset.output);
    EXPECT_EQ(gpiod_direction_output(r, 1), 0);
    EXPECT_EQ(reset.level, 1);

    gpio_desc* b = devm_gpiod_get_optional(&dev, "ip", GPIOD_IN);
    ASSERT_FALSE(IS_ERR_OR_NULL(b));
    EXPECT_EQ(button.calls, (std::vector<std::string>{"in"}));
    button.level = 0;
    EXPECT_EQ(gpiod_get_value(b), 0);
    button.level = 1;
    EXPECT_EQ(gpiod_get_value(b), 1);

    // Only "reset" and "ip" registered a release; the absent and the broken look-ups left nothing
    // behind.
    EXPECT_EQ(dev.devres.size(), 2u) << "the two descriptors are released at detach";
    devres_release_all(&dev);

    // A later entry for the same device and name replaces the earlier one, and a null line with no
    // error makes it absent.
    gpiod_add_lookup("spi1.0", "reset", nullptr);
    EXPECT_EQ(devm_gpiod_get_optional(&dev, "reset", GPIOD_OUT_LOW), nullptr) << "unwired again";
}

// Only its address matters to the look-up test. It accepts a transfer without ever signalling the
// completion, so nothing may wait on it.
class NullChannel : public kernel::DmaChannel {
public:
    int submit(const kernel::DmaTransfer&, kernel::DmaCompletion*) override { return 0; }
    void terminate_all() override {}
};

// The look-up goes by device name and channel name together. The devices need not be on the bus:
// init_name from SetUp is enough.
TEST_F(Spi, DmaChannelsByDeviceAndName) {
    NullChannel rx;
    dma_add_channel("spi1.0", "rx", &rx);
    EXPECT_EQ(dma_find_channel(&m_adc.dev, "rx"), &rx);
    EXPECT_EQ(dma_find_channel(&m_adc.dev, "tx"), nullptr);
    EXPECT_EQ(dma_find_channel(&m_other.dev, "rx"), nullptr);
}

// Runs without the unit fixture, so it points g_events at a local vector and must clear it again
// before that vector is destroyed. The zero-size allocation sits between the two actions and must
// not disturb their reverse order.
TEST(Devres, AddActionOrResetAndNesting) {
    std::vector<std::string> events;
    g_events = &events;
    device dev;
    EXPECT_EQ(devm_add_action_or_reset(&dev, note, const_cast<char*>("a")), 0);
    EXPECT_TRUE(events.empty());
    EXPECT_NE(devm_kmalloc(&dev, 0, 0), nullptr);
    devm_add_action(&dev, note, const_cast<char*>("b"));
    devres_release_all(&dev);
    EXPECT_EQ(events, (std::vector<std::string>{"b", "a"}));
    EXPECT_EQ(devm_add_action(&dev, nullptr, nullptr), -EINVAL);
    g_events = nullptr;
}

} // namespace
