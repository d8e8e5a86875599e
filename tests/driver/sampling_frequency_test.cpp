// Sampling frequency: the ADC ratio and FPGA divider it programs, the accepted range, the
// read-back verification, the Wideband-to-Sinc switch and the readiness wait.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <random>

#include "driver/acquisition/sampling_frequency.h"
#include "driver/core/regs.h"
#include "kernel/string.h"
#include "sim/adc_chip.h"
#include "tests/support/booted_unit.h"

namespace {

using tmtest::BootedUnit;

std::vector<u8> ratio_registers(sim::AdcChip& chip) {
    std::vector<u8> bytes;
    for (u8 r = 0x16; r <= 0x1C; ++r)
        bytes.push_back(chip.peek(r));
    return bytes;
}

TEST(SamplingFrequency, OneKilohertzProgramsRatioAndDivider) {
    BootedUnit u(tmtest::model(8));
    ASSERT_EQ(u.write_attr("SamplingFrequency", "1000"), 4);
    EXPECT_EQ(u.state()->sampling_frequency, 1000000u);
    EXPECT_EQ(ratio_registers(u.adc(0)), (std::vector<u8>{0xC0, 0x5D, 0x00, 0, 0, 0, 0}));
    EXPECT_EQ(u.adc(0).active_ratio(), 24000ull << 32);
    EXPECT_EQ(u.fpga().stored(0x1058), 3125u);
    EXPECT_EQ(u.read_attr("SamplingFrequency").value_or(""), "1000.000\n");
}

TEST(SamplingFrequency, SlowerThanTenHertzHoldsTheAdcAtTenHertzAndReadsTheRequest) {
    BootedUnit u(tmtest::model(4));
    ASSERT_EQ(u.write_attr("SamplingFrequency", "0.001\n"), 6);
    EXPECT_EQ(u.state()->sampling_frequency, 1u);
    EXPECT_EQ(u.adc(0).output_rate_mhz(), 10000u);
    EXPECT_EQ(u.fpga().stored(0x1058), 3125000000u);
    EXPECT_EQ(u.read_attr("SamplingFrequency").value_or(""), "0.001\n");
}

TEST(SamplingFrequency, AcceptsOnlyRatesUpToTheMaximum) {
    BootedUnit u(tmtest::model(4));
    struct Case {
        const char* text;
        ssize_t result;
        const char* reads; // after an accepted write
    };
    const Case cases[] = {
        {"1496000", 7, "1496000.000\n"},
        {"1496000.001", -EINVAL, nullptr},
        {"0", -EINVAL, nullptr},
        {"0.0009", -EINVAL, nullptr},
        {"-1", -EINVAL, nullptr},
        {"", -EINVAL, nullptr},
        {"fast", -EINVAL, nullptr},
        {"1e3", -EINVAL, nullptr},
        {"99999999999999999", -ERANGE, nullptr},
        {"48000.0005", 10, "48000.000\n"},
        {"12345.678\n", 10, "12345.678\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const u32 before = u.state()->sampling_frequency;
        EXPECT_EQ(u.write_attr("SamplingFrequency", c.text), c.result);
        if (c.reads) {
            EXPECT_EQ(u.read_attr("SamplingFrequency").value_or(""), c.reads);
        } else {
            EXPECT_EQ(u.state()->sampling_frequency, before);
        }
    }
}

TEST(SamplingFrequency, IsLimitedToTheDeviceMaximum) {
    BootedUnit u(tmtest::model(4));
    u.state()->max_sampling_frequency = 1000000;
    ASSERT_EQ(u.write_attr("SamplingFrequency", "2000"), 4);
    EXPECT_EQ(u.state()->sampling_frequency, 1000000u);
    EXPECT_EQ(u.read_attr("SamplingFrequencyAvailable").value_or(""), "0.001~1000.000\n");
}

TEST(SamplingFrequency, AvailableRange) {
    BootedUnit u(tmtest::model(8));
    EXPECT_EQ(u.read_attr("SamplingFrequencyAvailable").value_or(""), "0.001~1496000.000\n");
}

TEST(SamplingFrequency, RefusedWhileStreaming) {
    BootedUnit u(tmtest::model(8));
    ASSERT_EQ(u.write_attr("SamplingFrequency", "2000"), 4);
    u.state()->acquisition_idle = false;
    u.adc(0).clear_frames();
    EXPECT_EQ(u.write_attr("SamplingFrequency", "1000"), -EBUSY);
    EXPECT_EQ(u.state()->sampling_frequency, 2000000u);
    EXPECT_EQ(u.adc(0).frame_count(), 0u);
    u.state()->acquisition_idle = true;
}

TEST(SamplingFrequency, ChipHoldingAnotherRatioFailsTheWrite) {
    BootedUnit u(tmtest::model(8));
    u.adc(0).set_read_script(0x17, {{0x5E}}, sim::ScriptEnd::Repeat);
    EXPECT_EQ(u.write_attr("SamplingFrequency", "1000"), -EIO);
    const u32 readval = sampling::rate_from_ratio(0x5EC0ull << 32);
    EXPECT_EQ(u.log_level("readval=" + std::to_string(readval) + ",millihertz=1000000"),
              kernel::LogLevel::Err);
    // The request stays stored and the divider was written before the verification.
    EXPECT_EQ(u.state()->sampling_frequency, 1000000u);
    EXPECT_EQ(u.fpga().stored(0x1058), 3125u);
}

TEST(SamplingFrequency, ReadShowsTheRequestWhenEveryRateReadingFails) {
    BootedUnit u(tmtest::model(4));
    ASSERT_EQ(u.write_attr("SamplingFrequency", "2500.5"), 6);
    u.adc(0).set_transfer_error(-EIO);
    EXPECT_EQ(u.read_attr("SamplingFrequency").value_or(""), "2500.500\n");
}

// A chip whose ratio registers all read 0 gives no rate: each reading is logged as an error and
// counts as 0, so the read shows the request.
TEST(SamplingFrequency, ZeroRatioIsNoRate) {
    BootedUnit u(tmtest::model(4));
    ASSERT_EQ(u.write_attr("SamplingFrequency", "2000"), 4);
    for (u8 r = 0x16; r <= 0x1C; ++r)
        u.adc(0).poke(r, 0);
    u.kernel().log().clear();
    EXPECT_EQ(u.read_attr("SamplingFrequency").value_or(""), "2000.000\n");
    const std::vector<std::string> texts = u.log_texts();
    EXPECT_EQ(std::count(texts.begin(), texts.end(), "tmp32=0"), 9);
    EXPECT_EQ(u.log_level("tmp32=0"), kernel::LogLevel::Err);
}

// The sixth smallest of nine readings: up to five failed readings (0) do not change the result.
TEST(SamplingFrequency, MeasurementToleratesFiveFailedReadings) {
    BootedUnit u(tmtest::model(4));
    ASSERT_EQ(u.write_attr("SamplingFrequency", "1000"), 4);
    std::vector<sim::ScriptedRead> script;
    for (int i = 0; i < 5; ++i)
        script.push_back({0xC0, true});
    u.adc(0).set_read_script(0x16, script);
    EXPECT_EQ(u.read_attr("SamplingFrequency").value_or(""), "1000.000\n");
    script.push_back({0xC0, true});
    u.adc(0).set_read_script(0x16, script);
    EXPECT_EQ(u.read_attr("SamplingFrequency").value_or(""), "1000.000\n"); // falls back to the request
    kernel::Scope scope(u.kernel());
    u32 mhz = 1;
    u.adc(0).set_read_script(0x16, script);
    adc_odrval_read(u.state(), &mhz);
    EXPECT_EQ(mhz, 0u);
}

TEST(SamplingFrequency, AboveThreeSeventyFourKilohertzWidebandChannelsMoveToSinc) {
    BootedUnit u(tmtest::probe_values_only(tmtest::model(8)));
    adc_state* st = u.state();
    st->sinc_filter_order[2] = 1;   // AIN3: order 6 -> code 1
    st->sinc3_rejection[3] = 1;     // AIN4: order 3 with rejection -> code 3
    st->channel_filter_type[4] = 1; // AIN5 is already on Sinc and keeps its field
    u.adc(1).poke(0x1E, 0x01);

    ASSERT_EQ(u.write_attr("SamplingFrequency", "374000"), 6);
    EXPECT_EQ(st->channel_filter_type[0], 0u);
    EXPECT_EQ(u.adc(0).peek(0x1E), 0x00);

    ASSERT_EQ(u.write_attr("SamplingFrequency", "400000"), 6);
    for (int c = 0; c < 8; ++c)
        EXPECT_EQ(st->channel_filter_type[c], 1u) << c;
    EXPECT_EQ(u.adc(0).peek(0x1E), (3 << 6) | (1 << 4) | (2 << 2) | 2);
    EXPECT_EQ(u.adc(1).peek(0x1E), (2 << 6) | (2 << 4) | (2 << 2) | 1);
}

// The rate is left as it was: the write failed before it reached the rate registers.
TEST(SamplingFrequency, FilterSwitchStopsAtAFailedRegisterAccess) {
    BootedUnit u(tmtest::probe_values_only(tmtest::model(4)));
    ASSERT_EQ(u.write_attr("SamplingFrequency", "2000"), 4);
    u.adc(0).set_transfer_error(-ETIMEDOUT);
    EXPECT_EQ(u.write_attr("SamplingFrequency", "400000"), -ETIMEDOUT);
    EXPECT_EQ(u.state()->channel_filter_type[0], 0u);
    EXPECT_EQ(u.state()->sampling_frequency, 2000000u);
    EXPECT_EQ(u.read_attr("SamplingFrequency").value_or(""), "2000.000\n");
}

// Arms the chip's transfer error when the n-th transfer after arming reaches it, so that a fault
// can start at any frame of a write.
class FaultAtTransfer final : public kernel::SpiPeripheral {
public:
    FaultAtTransfer(spi_device& device, sim::AdcChip& chip)
        : m_device(device), m_inner(device.peripheral), m_chip(chip) {
        m_device.peripheral = this;
    }
    ~FaultAtTransfer() override { m_device.peripheral = m_inner; }
    FaultAtTransfer(const FaultAtTransfer&) = delete;
    FaultAtTransfer& operator=(const FaultAtTransfer&) = delete;

    // `count` transfers fail from the n-th on (count -1: all of them); n 0 counts only.
    void arm(u64 n, int count) {
        m_seen = 0;
        m_at = n;
        m_count = count;
    }
    void clear() {
        m_at = 0;
        m_chip.set_transfer_error(0);
    }
    u64 seen() const { return m_seen; }

    int transfer(const kernel::SpiTransferView& xfer) override {
        if (++m_seen == m_at)
            m_chip.set_transfer_error(-EIO, m_count);
        return m_inner->transfer(xfer);
    }

private:
    spi_device& m_device;
    kernel::SpiPeripheral* m_inner;
    sim::AdcChip& m_chip;
    u64 m_seen = 0;
    u64 m_at = 0;
    int m_count = 0;
};

std::string rate_text(u32 mhz) {
    char text[32];
    snprintf(text, sizeof(text), "%u.%03u\n", mhz / 1000, mhz % 1000);
    return text;
}

// A change from 2000 Hz to 48000 Hz with transfer errors starting at every frame of the write in
// turn: whatever fails, the read shows the rate the chip runs at, right after the write (faults
// still active) and once they are gone; a write that succeeds has set the new rate.
TEST(SamplingFrequency, AFailedWriteLeavesTheRateTheHardwareRuns) {
    BootedUnit u(tmtest::model(4));
    sim::AdcChip& chip = u.adc(0);
    ASSERT_EQ(u.write_attr("SamplingFrequency", "2000"), 4);
    FaultAtTransfer faults(*u.state()->spi, chip);
    faults.arm(0, 0);
    ASSERT_EQ(u.write_attr("SamplingFrequency", "48000"), 5);
    const u64 frames = faults.seen();

    struct Fault {
        const char* name;
        int count;
    };
    for (const Fault& fault : {Fault{"one frame", 1}, Fault{"three frames", 3}, Fault{"every frame", -1}}) {
        for (u64 n = 1; n <= frames; ++n) {
            SCOPED_TRACE(std::string(fault.name) + " from frame " + std::to_string(n));
            faults.clear();
            ASSERT_EQ(u.write_attr("SamplingFrequency", "2000"), 4);
            faults.arm(n, fault.count);
            const ssize_t ret = u.write_attr("SamplingFrequency", "48000");
            const u32 runs = chip.output_rate_mhz();
            if (ret >= 0) {
                EXPECT_EQ(ret, 5);
                EXPECT_EQ(runs, 48000000u);
            } else {
                EXPECT_TRUE(runs == 48000000u || runs == 2000000u) << runs;
            }
            ssize_t error = 0;
            std::optional<std::string> right_after = u.read_attr("SamplingFrequency", &error);
            if (right_after) {
                EXPECT_EQ(*right_after, rate_text(runs));
            }
            faults.clear();
            EXPECT_EQ(u.read_attr("SamplingFrequency").value_or(""), rate_text(runs));
        }
    }
}

// The rate a stream runs at: the slower of the first ADC's conversions and the FPGA divider's tick.
u32 streamed_rate(BootedUnit& u) {
    const u64 divider = u.fpga().stored(regs::kFpgaSampleDivider);
    const u64 tick = divider ? u64(u.fpga().stored(regs::kFpgaTimebase)) * 1000 / (divider << 5) : 0;
    const u32 chip = u.adc(0).output_rate_mhz();
    return static_cast<u32>(tick == 0 || chip < tick ? chip : tick);
}

// A DeviceMode write re-initialises the chips, whose set-up paces the divider for the rate
// measured after the reset: the rate the unit was set to is programmed again, and whatever fails
// on the way, the rate read is the rate the unit streams at.
TEST(SamplingFrequency, ADeviceModeWriteKeepsTheRateTheUnitStreamsAndReports) {
    BootedUnit u(tmtest::model(4));
    for (const char* rate : {"2500", "37.125", "1000", "123456.789", "0.5"}) {
        SCOPED_TRACE(rate);
        ASSERT_GT(u.write_attr("SamplingFrequency", rate), 0);
        const std::string before = u.read_attr("SamplingFrequency").value_or("");
        ASSERT_EQ(u.write_attr("DeviceMode", "Master"), 6);
        EXPECT_EQ(u.read_attr("SamplingFrequency").value_or(""), before);
        const u32 mhz = u.state()->sampling_frequency;
        EXPECT_EQ(u.fpga().stored(regs::kFpgaSampleDivider),
                  regs::sample_divider(u.fpga().stored(regs::kFpgaTimebase), mhz));
        EXPECT_EQ(u.adc(0).output_rate_mhz(), std::max(mhz, 10000u));
    }

    sim::AdcChip& chip = u.adc(0);
    ASSERT_EQ(u.write_attr("SamplingFrequency", "2500"), 4);
    FaultAtTransfer faults(*u.state()->spi, chip);
    faults.arm(0, 0);
    ASSERT_EQ(u.write_attr("DeviceMode", "Master"), 6);
    const u64 frames = faults.seen();
    for (const int count : {1, 3, -1}) {
        for (u64 n = 1; n <= frames; n += 7) {
            SCOPED_TRACE("count " + std::to_string(count) + " from frame " + std::to_string(n));
            faults.clear();
            ASSERT_EQ(u.write_attr("SamplingFrequency", "2500"), 4);
            ASSERT_EQ(u.write_attr("DeviceMode", "Master"), 6);
            faults.arm(n, count);
            const ssize_t ret = u.write_attr("DeviceMode", "Master");
            faults.clear();
            if (ret >= 0) {
                EXPECT_EQ(streamed_rate(u), 2500000u);
            }
            EXPECT_EQ(u.read_attr("SamplingFrequency").value_or(""), rate_text(streamed_rate(u)));
        }
    }
}

// Rate readings that fail while the write verifies its rate: up to five of the nine leave the
// sixth smallest intact; with more the write fails with -EIO, but the chip has taken the new ratio,
// which stays stored and reads back.
TEST(SamplingFrequency, AFailedVerificationKeepsTheRateTheChipTook) {
    BootedUnit u(tmtest::model(4));
    sim::AdcChip& chip = u.adc(0);
    struct Case {
        int failed_readings;
        ssize_t result;
    };
    for (const Case& c : {Case{5, 5}, Case{6, -EIO}, Case{9, -EIO}}) {
        SCOPED_TRACE(c.failed_readings);
        ASSERT_EQ(u.write_attr("SamplingFrequency", "2000"), 4);
        // A damaged reply to every read of the first integer byte fails that reading.
        std::vector<sim::ScriptedRead> script(static_cast<std::size_t>(c.failed_readings), {0x80, true});
        chip.set_read_script(0x16, script);
        EXPECT_EQ(u.write_attr("SamplingFrequency", "48000"), c.result);
        EXPECT_EQ(chip.output_rate_mhz(), 48000000u);
        EXPECT_EQ(u.state()->sampling_frequency, 48000000u);
        EXPECT_EQ(u.read_attr("SamplingFrequency").value_or(""), "48000.000\n");
        chip.clear_read_scripts();
    }
}

u64 ktime_ns(BootedUnit& u) {
    return u.kernel().clock().now_ns();
}

std::size_t status_reads(sim::AdcChip& chip) {
    std::size_t n = 0;
    for (const sim::AdcFrame& f : chip.frames())
        n += f.tx[0] == (0x80 | 0x41);
    return n;
}

TEST(SamplingFrequency, WaitsForBothChipsToReportReady) {
    BootedUnit u(tmtest::model(8));
    u.adc(0).clear_frames();
    ASSERT_EQ(u.write_attr("SamplingFrequency", "1000"), 4);
    EXPECT_EQ(status_reads(u.adc(0)), 2u); // one voted poll: both chips ready

    // A chip that never settles holds the write for all 21 polls, then the rate is programmed.
    u.adc(1).set_read_script(0x41, {{0x00}}, sim::ScriptEnd::Repeat);
    u.adc(0).clear_frames();
    const u64 start = ktime_ns(u);
    ASSERT_EQ(u.write_attr("SamplingFrequency", "2000"), 4);
    EXPECT_EQ(status_reads(u.adc(0)), 42u);
    EXPECT_GE(ktime_ns(u) - start, 2100000000ull);
    EXPECT_EQ(u.adc(0).active_ratio(), 12000ull << 32);

    // A failed status read ends the wait at once.
    u.adc(1).clear_read_scripts();
    u.adc(1).set_read_script(0x41, {{0x0F, true}}, sim::ScriptEnd::Repeat);
    u.adc(0).clear_frames();
    ASSERT_EQ(u.write_attr("SamplingFrequency", "3000"), 4);
    EXPECT_EQ(status_reads(u.adc(0)), 2u);
}

// Every rate from 10 Hz to the maximum survives the trip through the 24.32 ratio exactly.
TEST(RateRatio, RoundTripsEverySampledRate) {
    std::vector<u32> rates = {10000,    10001,     12345,     999999,     1000000,
                              24000000, 374000000, 374000001, 1495999999, 1496000000};
    std::mt19937_64 gen(2658);
    std::uniform_int_distribution<u32> any(10000, 1496000000);
    for (int i = 0; i < 20000; ++i)
        rates.push_back(any(gen));
    for (double f = 10000; f < 1496000000; f *= 1.01)
        rates.push_back(static_cast<u32>(f));
    for (u32 f : rates)
        ASSERT_EQ(sampling::rate_from_ratio(sampling::ratio_from_rate(f)), f) << f;
    EXPECT_EQ(sampling::ratio_from_rate(1000000), 24000ull << 32);
    EXPECT_EQ(sampling::ratio_from_rate(1500000000), 16ull << 32);
    EXPECT_EQ(sampling::rate_from_ratio(0), 0u);
}

TEST(RateRatio, ReadingsSortInOrderAcrossTheWholeRange) {
    u32 values[] = {4000000000u, 0, 3u, 2200000000u, 7};
    sort(values, 5, sizeof(u32), cmp_func_uint32_t, swap_func_uint32_t);
    EXPECT_EQ(std::vector<u32>(values, values + 5), (std::vector<u32>{0, 3, 7, 2200000000u, 4000000000u}));
}

} // namespace
