// ADC start-up: chip detection, the fixed configuration, the rate set-up and what a
// re-initialisation keeps.
#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>

#include "driver/core/adc_init.h"
#include "driver/core/regs.h"
#include "sim/adc_chip.h"
#include "sim/gpio_line.h"
#include "tests/support/booted_unit.h"
#include "tests/support/spi.h"

namespace {

using tmtest::BootedUnit;

// Runs adc_init inside a kernel scope and with the state's lock held. The guard is declared after
// the scope, so the lock is released before the scope ends.
int reinit(BootedUnit& u, int mode) {
    kernel::Scope scope(u.kernel());
    adc_state* st = u.state();
    mutex_guard guard(st->lock);
    return adc_init(st, mode);
}

// Compares the whole first byte. A read carries 0x80 in it, so for register numbers below 0x80
// only writes match.
bool wrote_register(const std::vector<sim::AdcFrame>& frames, u8 reg) {
    for (const sim::AdcFrame& f : frames) {
        if (f.tx[0] == reg)
            return true;
    }
    return false;
}

TEST(AdcInit, OnlyTheFirstChipAnsweringGivesFourChannels) {
    tmtest::BootOptions options = tmtest::model(8);
    // The second chip has to be absent before the driver probes, hence the hook rather than a
    // change after boot.
    options.before_probe = [](sim::Unit& unit) { unit.adc(1).set_presence(sim::Presence::AbsentZeros); };
    BootedUnit u(std::move(options));
    ASSERT_NE(u.dev(), nullptr);
    EXPECT_EQ(u.state()->channels_count, 4);
    EXPECT_TRUE(u.logged("channels_count: 4"));
    EXPECT_TRUE(u.logged("millihertz: 1000000"));
    EXPECT_EQ(u.dev()->num_channels, 7);

    // Forgets the frames of the boot, so that only the re-initialisation is judged.
    u.adc(1).clear_frames();
    ASSERT_EQ(reinit(u, ADC_MODE_SLAVE), 0);
    const auto frames = u.adc(1).frames();
    // An absent chip must receive none of the configuration or rate registers. The wake-up write
    // to 0x25 still reaches it, because it comes before the identification.
    for (u8 reg : {0x02, 0x10, 0x11, 0x12, 0x1E, 0x13, 0x1D, 0x26, 0x24, 0x16, 0x0F})
        EXPECT_FALSE(wrote_register(frames, reg)) << int(reg);
    EXPECT_TRUE(wrote_register(frames, 0x25));
}

TEST(AdcInit, BadIdentificationFailsWithEioAndNoChannels) {
    BootedUnit u(tmtest::model(8));
    // Repeat makes every reading of 0x0C return 0x55, so reading again cannot rescue the
    // identification.
    u.adc(0).set_read_script(0x0C, {{0x55}}, sim::ScriptEnd::Repeat);
    EXPECT_EQ(reinit(u, ADC_MODE_SLAVE), -EIO);
    EXPECT_EQ(u.state()->channels_count, 0);
    // The stream stays stopped.
    EXPECT_EQ(u.fpga().stored(0x1048), 0u);
}

TEST(AdcInit, ConfiguresBothChipsOfTheEightChannelModel) {
    BootedUnit u(tmtest::probe_values_only(tmtest::model(8)));
    struct Expect {
        u8 reg;
        u8 value;
    };
    for (int chip = 0; chip < 2; ++chip) {
        // Register 0x1E is left out because its value is preserved rather than fixed; other tests
        // cover it.
        for (Expect e : {Expect{0x02, 1}, Expect{0x10, 2}, Expect{0x11, 0x20}, Expect{0x12, 2},
                         Expect{0x13, 0}, Expect{0x1D, 0}, Expect{0x26, 0}, Expect{0x24, 1}})
            EXPECT_EQ(u.adc(chip).peek(e.reg), e.value) << chip << " " << int(e.reg);
    }
    EXPECT_EQ(u.adc(0).output_rate_mhz(), 1000000u);
    // The divider for 1000000 mHz: 100000000 * 1000 / 1000000 is 100000, and shifted right by 5
    // that is 3125.
    EXPECT_EQ(u.fpga().stored(0x1058), 3125u);
    EXPECT_EQ(u.state()->sampling_size, 0u);
}

TEST(AdcInit, ReinitialisationKeepsCalibrationFilterBandwidthAndRatio) {
    BootedUnit u(tmtest::model(8));
    adc_state* st = u.state();
    {
        kernel::Scope scope(u.kernel());
        // Gain calibration of AIN3 (first chip, k = 2) and offset of AIN6 (second chip, k = 1).
        const u8 gain = regs::kAdcGainCal(2);
        const u8 offset = regs::kAdcOffsetCal(1);
        // Each byte differs from its neighbours (0x11, 0x22, 0x33 and 0x21, 0x22, 0x23), so a
        // restore that swaps bytes or chips is noticed.
        for (u8 i = 0; i < 3; ++i) {
            ASSERT_EQ(adc_reg_write_with_crc(st->spi, gain + i, 0x11 * (i + 1)), 0);
            ASSERT_EQ(adc_reg_write_with_crc(st->slave_spi, offset + i, 0x21 + i), 0);
        }
        ASSERT_EQ(adc_reg_write_with_crc(st->spi, 0x1E, 0x24), 0);
        ASSERT_EQ(adc_reg_write_with_crc(st->slave_spi, 0x1E, 0x81), 0);
        ASSERT_EQ(adc_reg_write_with_crc(st->slave_spi, 0x1F, 0x05), 0);
    }
    // Taken after the writes above and before the re-initialisation, so it holds the values that
    // must survive.
    u8 before[2][128];
    for (int chip = 0; chip < 2; ++chip)
        for (int r = 0; r < 128; ++r)
            before[chip][r] = u.adc(chip).peek(r);

    ASSERT_EQ(reinit(u, ADC_MODE_SLAVE), 0);
    EXPECT_EQ(st->channels_count, 8);
    for (int chip = 0; chip < 2; ++chip) {
        for (int r = 0x27; r <= 0x3E; ++r)
            EXPECT_EQ(u.adc(chip).peek(r), before[chip][r]) << chip << " " << r;
        for (int r : {0x16, 0x17, 0x18, 0x19, 0x1A, 0x1B, 0x1C, 0x1E, 0x1F})
            EXPECT_EQ(u.adc(chip).peek(r), before[chip][r]) << chip << " " << r;
    }
    // Checked against literals as well: if the writes above had not reached the chips, both
    // snapshots would agree and the loops would still pass. The third gain byte is 0x11 * 3 =
    // 0x33.
    EXPECT_EQ(u.adc(0).peek(regs::kAdcGainCal(2) + 2), 0x33);
    EXPECT_EQ(u.adc(1).peek(regs::kAdcOffsetCal(1)), 0x21);
}

TEST(AdcInit, StopsTheStreamAndSelectsEveryStreamChannel) {
    BootedUnit u(tmtest::model(4));
    {
        kernel::Scope scope(u.kernel());
        // Values that differ from the expected ones, so the checks below pass only if adc_init
        // writes both registers itself.
        axis_reg_write(u.state()->axis_base, 0x1050, 0x3);
        axis_reg_write(u.state()->axis_base, 0x1060, 5);
    }
    ASSERT_EQ(reinit(u, ADC_MODE_MASTER), 0);
    EXPECT_EQ(u.fpga().stored(0x1048), 0u);
    EXPECT_EQ(u.fpga().stored(0x1060), 0u);
    EXPECT_EQ(u.fpga().stored(0x1050), 0x7FFu);
}

TEST(AdcInit, ModeDrivesTheModeLinesAndRegisterOnlyForSlaveAndMaster) {
    struct Case {
        int mode;
        bool touches;
    };
    // One unit serves all the cases, so each pass first clears the line histories and resets the
    // mode register.
    BootedUnit u(tmtest::model(8));
    for (Case c :
         {Case{ADC_MODE_MASTER, true}, Case{2, false}, Case{ADC_MODE_SLAVE, true}, Case{-1, false}}) {
        SCOPED_TRACE(c.mode);
        // A marker that has to survive the modes adc_init does not act on.
        u.fpga().poke(0x1054, 7);
        u.unit().line("mode")->clear_history();
        u.unit().line("slavemode")->clear_history();
        u.unit().line("reset")->clear_history();
        ASSERT_EQ(reinit(u, c.mode), 0);
        if (c.touches) {
            EXPECT_EQ(u.fpga().stored(0x1054), static_cast<u32>(c.mode));
            // Both valid modes leave the same levels on the two lines; only the register at 0x1054
            // tells them apart.
            EXPECT_EQ(u.unit().line("mode")->history(), std::vector<int>{1});
            EXPECT_EQ(u.unit().line("slavemode")->history(), std::vector<int>{0});
        } else {
            EXPECT_EQ(u.fpga().stored(0x1054), 7u);
            EXPECT_TRUE(u.unit().line("mode")->history().empty());
            EXPECT_TRUE(u.unit().line("slavemode")->history().empty());
        }
        // The reset pulse, low and then high, is expected in every case, including the
        // unrecognised modes, for which adc_init still returns 0.
        EXPECT_EQ(u.unit().line("reset")->history(), (std::vector<int>{0, 1}));
    }
}

// When no rate reading succeeds the measured rate is 0; the divider then paces the 10 Hz that
// the ADC is programmed with.
TEST(AdcInit, UnreadableRateGivesTheDividerOfTheTenHertzAdcRate) {
    BootedUnit u(tmtest::model(4));
    // Drops the boot's messages, so the rate line found below comes from this run.
    u.kernel().log().clear();
    u.adc(0).set_read_script(0x16, {{0xC0, true}}, sim::ScriptEnd::Repeat);
    EXPECT_EQ(reinit(u, ADC_MODE_SLAVE), 0);
    EXPECT_TRUE(u.logged("millihertz: 0"));
    // 10 Hz is 10000 mHz: 100000000 * 1000 / 10000 is 10000000, and shifted right by 5 that is
    // 312500.
    EXPECT_EQ(u.fpga().stored(0x1058), (100000000ull * 1000 / 10000) >> 5);
}

} // namespace

namespace {

// Bit 0x80 of the first byte marks a read, and those frames are skipped. Repeated writes are kept,
// since the order test counts them.
std::vector<int> written_registers(sim::AdcChip& chip) {
    std::vector<int> regs;
    for (const sim::AdcFrame& f : chip.frames()) {
        if (!(f.tx[0] & 0x80))
            regs.push_back(f.tx[0]);
    }
    return regs;
}

// Both ends are included: range(0x16, 0x1C) gives seven registers.
std::vector<int> range(int first, int last) {
    std::vector<int> out;
    for (int r = first; r <= last; ++r)
        out.push_back(r);
    return out;
}

std::vector<int> join(std::initializer_list<std::vector<int>> parts) {
    std::vector<int> out;
    for (const auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The order of the register writes of a re-initialisation is the chips' contract.
TEST(AdcInit, WritesEachChipsRegistersInTheirOrder) {
    BootedUnit u(tmtest::model(8));
    u.adc(0).clear_frames();
    u.adc(1).clear_frames();
    ASSERT_EQ(reinit(u, ADC_MODE_SLAVE), 0);
    // 0x25 stands twice because the wake-up is written twice to each chip.
    const std::vector<int> config = {0x25, 0x25, 0x02, 0x10, 0x11, 0x12, 0x1E, 0x13, 0x1D, 0x26, 0x24};
    const std::vector<int> rate_program = join({range(0x16, 0x1C), {0x0F}});
    // The restore begins with 0x0F, whereas the rate programming ends with it.
    const std::vector<int> rate_restore = join({{0x0F}, range(0x16, 0x1C), {0x1F}});
    // Only the first chip is given the rate programming; both then get 0x27 to 0x3E and the
    // restore.
    EXPECT_EQ(written_registers(u.adc(0)), join({config, rate_program, range(0x27, 0x3E), rate_restore}));
    EXPECT_EQ(written_registers(u.adc(1)), join({config, range(0x27, 0x3E), rate_restore}));
}

} // namespace

namespace {

// Frames of both chips in the order they reach the bus: which chip, and the first two bytes.
struct BusFrame {
    int chip;
    u8 byte0;
    u8 byte1;
    bool operator==(const BusFrame&) const = default;
};
[[maybe_unused]] std::ostream& operator<<(std::ostream& out, const BusFrame& f) {
    // The casts keep the bytes from printing as characters, and the stream goes back to decimal
    // for whatever gtest prints next.
    return out << "chip " << f.chip << ": " << std::hex << int(f.byte0) << " " << int(f.byte1) << std::dec;
}

// Across the two chips, the wake-up writes, the identification reads and the fixed configuration
// alternate between the chips in their fixed order. A voted read's repeated frames count once.
TEST(AdcInit, AlternatesBetweenTheChipsInItsStepOrder) {
    BootedUnit u(tmtest::model(8));
    // A different value on each chip, so handing one chip's filter setting to the other would
    // show.
    const u8 filter[2] = {0x24, 0x81};
    u.adc(0).poke(0x1E, filter[0]);
    u.adc(1).poke(0x1E, filter[1]);
    std::vector<tmtest::BusTransfer> transfers;
    {
        // Both recorders append to one vector, which is what preserves the order across the chips.
        // Their scope closes before the vector is read.
        tmtest::BusRecorder first(u.unit().adc_device(0), 0, transfers);
        tmtest::BusRecorder second(u.unit().adc_device(1), 1, transfers);
        ASSERT_EQ(reinit(u, ADC_MODE_SLAVE), 0);
    }
    std::vector<BusFrame> bus;
    for (const tmtest::BusTransfer& t : transfers) {
        ASSERT_EQ(t.tx.size(), 3u);
        bus.push_back({t.chip, t.tx[0], t.tx[1]});
    }
    const BusFrame wake = {0, 0x25, 0xFF};
    // The compared stretch runs from the first wake-up write to the second chip's write of 0x24,
    // the last step of the fixed configuration. Frames outside it are ignored.
    auto from = std::find(bus.begin(), bus.end(), wake);
    ASSERT_NE(from, bus.end());
    auto to = std::find(from, bus.end(), BusFrame{1, 0x24, 1});
    ASSERT_NE(to, bus.end());
    std::vector<BusFrame> steps;
    for (auto it = from; it != to + 1; ++it) {
        const bool read = it->byte0 & 0x80;
        // Only a read identical to the step just before it is folded. Writes are never folded, so
        // a doubled write would fail the test.
        if (read && !steps.empty() && steps.back() == *it)
            continue;
        steps.push_back(*it);
    }

    // A read as it appears on the bus: register 0x04 gives a first byte of 0x84, followed by 0.
    auto read = [](int chip, u8 reg) { return BusFrame{chip, static_cast<u8>(0x80 | reg), 0}; };
    std::vector<BusFrame> expected = {
        {0, 0x25, 0xFF}, {1, 0x25, 0xFF}, {0, 0x25, 0xFF}, {1, 0x25, 0xFF}, read(0, 0x04), read(1, 0x04),
        read(0, 0x05),   read(1, 0x0D),   read(0, 0x0C),   read(1, 0x0C),   read(0, 0x0D), read(1, 0x0D),
    };
    // The fixed configuration, register by register on both chips; the filter register (-1) takes back
    // what each chip held before.
    const std::pair<u8, int> config[] = {{0x02, 1}, {0x10, 2}, {0x11, 0x20}, {0x12, 2}, {0x1E, -1},
                                         {0x13, 0}, {0x1D, 0}, {0x26, 0},    {0x24, 1}};
    // The chips form the inner loop, so each register goes to both before the next one follows:
    // 0x1E expects 0x24 on chip 0 and then 0x81 on chip 1.
    for (auto [reg, value] : config) {
        for (int chip = 0; chip < 2; ++chip)
            expected.push_back({chip, reg, static_cast<u8>(value < 0 ? filter[chip] : value)});
    }
    EXPECT_EQ(steps, expected);
}

} // namespace
