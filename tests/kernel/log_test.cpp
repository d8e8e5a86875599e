// printk level prefixes, dev_* prefixes and the bounded log ring.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kernel/device.h"
#include "kernel/log.h"
#include "unit_fixture.h"

namespace {

using kernel::LogLevel;
using Log = ktest::UnitTest;

TEST_F(Log, PrintkLevelsAndNewline) {
    struct Row {
        std::string fmt;
        LogLevel level;
        std::string text;
    };
    // Only one trailing newline is removed, so "two\n\n" keeps the other. KERN_CONT alone falls
    // back to Warning, while a level after it takes effect. An unknown level character is not a
    // prefix, so it stays in the text.
    const std::vector<Row> rows = {
        {"plain\n", LogLevel::Warning, "plain"},
        {KERN_ERR "failed %d\n", LogLevel::Err, "failed -22"},
        {KERN_INFO "two\n\n", LogLevel::Info, "two\n"},
        {KERN_DEBUG "no newline", LogLevel::Debug, "no newline"},
        {KERN_EMERG "e\n", LogLevel::Emerg, "e"},
        {KERN_CONT "more\n", LogLevel::Warning, "more"},
        {KERN_CONT KERN_NOTICE "n\n", LogLevel::Notice, "n"},
        {"\001"
         "9bad\n",
         LogLevel::Warning,
         "\001"
         "9bad"},
    };
    for (const Row& r : rows) {
        unit().log().clear();
        // The same argument goes to each format; those without a conversion ignore it.
        const int n = printk(r.fmt.c_str(), -22);
        const auto lines = unit().log().lines();
        ASSERT_EQ(lines.size(), 1u) << r.fmt;
        EXPECT_EQ(lines[0].level, r.level) << r.fmt;
        EXPECT_EQ(lines[0].text, r.text) << r.fmt;
        // Only a lower bound, since the returned length may also count characters that are not
        // stored, such as the newline.
        EXPECT_GE(n, static_cast<int>(r.text.size()));
    }
}

// Adds the bus and then the driver between messages to show the three prefixes: the device name
// alone, then "spi spi1.0", then "tm2658_adc spi1.0" once a driver takes the place of the bus.
TEST_F(Log, DevicePrefixNamesDriverOrBus) {
    bus_type bus{"spi"};
    device_driver drv{"tm2658_adc", &bus, nullptr};
    device dev;
    dev.init_name = "spi1.0";
    dev.kernel = &unit();

    dev_info(&dev, "bare\n");
    dev.bus = &bus;
    dev_err(&dev, "on bus %d\n", 1);
    dev.driver = &drv;
    dev_warn(&dev, "bound\n");

    const auto lines = unit().log().lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].text, "spi1.0: bare");
    EXPECT_EQ(lines[0].level, LogLevel::Info);
    EXPECT_EQ(lines[1].text, "spi spi1.0: on bus 1");
    EXPECT_EQ(lines[1].level, LogLevel::Err);
    EXPECT_EQ(lines[2].text, "tm2658_adc spi1.0: bound");
    EXPECT_TRUE(unit().log().contains(LogLevel::Warning, "tm2658_adc spi1.0: bound"));
    // The level must match exactly: a search at Info does not find the Warning line with the same
    // text.
    EXPECT_FALSE(unit().log().contains(LogLevel::Info, "tm2658_adc spi1.0: bound"));
}

TEST_F(Log, DeviceMessagesGoToTheDevicesUnit) {
    auto other = make_kernel(root());
    device dev;
    dev.init_name = "iio:device0";
    // The fixture's unit is still the current one, so only this pointer can send the message to
    // the other log.
    dev.kernel = other.get();
    dev_info(&dev, "elsewhere\n");
    EXPECT_TRUE(other->log().contains("iio:device0: elsewhere"));
    EXPECT_EQ(unit().log().size(), 0u);
}

TEST_F(Log, LongMessagesAreKeptWhole) {
    // Long enough that a shorter fixed formatting buffer would clip the text and fail the match.
    const std::string big(3000, 'x');
    printk(KERN_INFO "%s\n", big.c_str());
    EXPECT_TRUE(unit().log().contains(big));
}

TEST_F(Log, RecordTimeComesFromTheUnitClock) {
    // Readings on both sides bracket the record's time. The bounds are inclusive, as the clock may
    // show the same value twice.
    const u64 before = unit().clock().now_ns();
    printk("t\n");
    const u64 after = unit().clock().now_ns();
    const auto lines = unit().log().lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_GE(lines[0].time_ns, before);
    EXPECT_LE(lines[0].time_ns, after);
}

TEST(LogRing, DropsOldestAndCountsThem) {
    kernel::KernelLog log(3);
    for (int i = 0; i < 5; ++i)
        log.append(LogLevel::Info, "line " + std::to_string(i), static_cast<u64>(i));
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines.front().text, "line 2");
    EXPECT_EQ(lines.back().text, "line 4");
    EXPECT_EQ(log.dropped(), 2u);
    log.clear();
    EXPECT_EQ(log.size(), 0u);
    EXPECT_EQ(log.dropped(), 0u);
}

TEST(LogRing, SinkSeesEveryRecordEvenWhenDropped) {
    kernel::KernelLog log(1);
    std::vector<std::string> seen;
    // The sink runs after the line is stored and calls back into the log, so append must not hold
    // a non-recursive lock that size() also takes. With capacity 1, the second append has already
    // pushed out "a" when the sink sees "b", which keeps the size at 1 both times.
    log.set_sink([&](const kernel::LogLine& line) {
        seen.push_back(line.text);
        EXPECT_EQ(log.size(), 1u) << "a sink may read the log";
    });
    log.append(LogLevel::Err, "a", 0);
    log.append(LogLevel::Err, "b", 1);
    EXPECT_EQ(seen, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(log.dropped(), 1u);
}

TEST(LogRing, LevelNames) {
    EXPECT_STREQ(kernel::log_level_name(LogLevel::Err), "err");
    EXPECT_STREQ(kernel::log_level_name(LogLevel::Debug), "debug");
}

} // namespace
