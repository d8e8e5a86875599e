// The stream keeps the rate the unit reports: with the driver setting SamplingFrequency, the scans
// the control device counts over an interval of unit time are that rate times the interval, from
// rates whose divider does not divide the timebase evenly to the slow ones the tick paces alone.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "iio/view.h"
#include "kernel/kernel.h"
#include "sim/fpga_regs.h"
#include "sim/panel/control_device.h"
#include "sim/stream_engine.h"
#include "tests/support/booted_unit.h"
#include "tests/support/manual_clock.h"

namespace {

using namespace sim::fpga;

constexpr u32 kRun = 1u << 24;
constexpr u64 kSecond = 1000000000;

struct RateCase {
    const char* name;
    const char* rate; // as written to SamplingFrequency
    u64 interval_ns;  // of unit time, an awkward length
};

class StreamRate : public ::testing::TestWithParam<RateCase> {
protected:
    StreamRate() {
        tmtest::BootOptions options;
        options.clock = [this] {
            auto clock = std::make_unique<tmtest::ManualClock>(1000);
            m_clock = clock.get();
            m_clock->set(5000000);
            return clock;
        };
        m_unit = std::make_unique<tmtest::BootedUnit>(std::move(options));
        int error = 0;
        m_panel = sim::ControlDevice::create(**m_unit, &error);
        EXPECT_EQ(error, 0);
    }
    ~StreamRate() override {
        m_panel.reset();
        m_unit.reset();
    }

    static std::string access(iio_dev* dev, const std::string& name, const std::string* text) {
        const iio::ViewFile* f = iio::view_find(dev, iio::FileClass::Device, -1, name);
        if (!f)
            return "no " + name;
        if (text) {
            const ssize_t n = iio::view_write(dev, *f, text->data(), text->size());
            return n < 0 ? std::to_string(n) : "";
        }
        char page[iio::kPageSize];
        const ssize_t n = iio::view_read(dev, *f, page);
        return n < 0 ? std::to_string(n) : std::string(page, static_cast<size_t>(n));
    }
    std::string driver(const std::string& name, const std::string* text = nullptr) {
        kernel::Scope scope(m_unit->kernel());
        return access(m_unit->dev(), name, text);
    }
    // Scans the control device has seen the stream deal with: written, or dropped for want of a
    // block (the test gives the engine none).
    u64 counted() {
        iio_dev* dev = m_panel->iio_device();
        return std::strtoull(access(dev, "stream_scans", nullptr).c_str(), nullptr, 10) +
               std::strtoull(access(dev, "stream_overruns", nullptr).c_str(), nullptr, 10);
    }
    // Moves unit time on and waits (host time) until the engine has dealt with every scan due.
    void advance_and_settle(u64 ns) {
        m_clock->advance(ns);
        sim::StreamEngine& engine = m_unit->unit().stream_engine();
        auto settled = [&] {
            return engine.stream_start_ns() == m_unit->fpga().run_start_ns() &&
                   engine.scans_settled() >= engine.scans_due(m_clock->now_ns());
        };
        for (int i = 0; i < 20000 && !settled(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_TRUE(settled());
    }

    tmtest::ManualClock* m_clock = nullptr;
    std::unique_ptr<tmtest::BootedUnit> m_unit;
    std::unique_ptr<sim::ControlDevice> m_panel;
};

TEST_P(StreamRate, ScansOverAnIntervalAreTheReportedRateTimesTheInterval) {
    const RateCase& rc = GetParam();
    const std::string rate = rc.rate;
    ASSERT_EQ(driver("SamplingFrequency", &rate), "");
    const double reported = std::strtod(driver("SamplingFrequency").c_str(), nullptr);
    ASSERT_NEAR(reported, std::strtod(rc.rate, nullptr), 1e-3);

    sim::Fpga& fpga = m_unit->fpga();
    fpga.write(kChannelMask, 0x1);
    fpga.write(kTriggerMode, kTriggerDefault);
    fpga.write(kEnable, kRun);
    // The interval starts later than the stream, wherever a scan falls.
    advance_and_settle(rc.interval_ns / 3);
    const u64 before = counted();
    advance_and_settle(rc.interval_ns);
    const u64 scans = counted() - before;
    fpga.write(kEnable, 0);

    const double expected = reported * static_cast<double>(rc.interval_ns) / kSecond;
    EXPECT_LE(std::fabs(static_cast<double>(scans) - expected), 1.0 + 1e-6 * expected)
        << scans << " scans against " << expected;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StreamRate,
    ::testing::Values(
        // Below 10 Hz the chips stay at 10 Hz and the tick takes the next conversion.
        RateCase{"OneHertz", "1", 1234567800000}, RateCase{"SevenHertz", "7", 1234567800000},
        RateCase{"OneKilohertz", "1000", 1234567800},
        // From here on the divider is rounded down: the tick runs faster than the chips.
        RateCase{"TwoKilohertz", "2000", 1234567800}, RateCase{"ThreeKilohertz", "3000", 1234567800},
        RateCase{"AnOddRate", "33333", 1234567800}, RateCase{"AFractionalRate", "33333.333", 1234567800},
        RateCase{"HundredKilohertz", "100000", 1234567800},
        RateCase{"TwoHundredKilohertz", "200000", 1234567800},
        RateCase{"TheFullRate", "1496000", 1234567800}),
    [](const ::testing::TestParamInfo<RateCase>& info) { return std::string(info.param.name); });

} // namespace
