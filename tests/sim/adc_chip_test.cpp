// The ADC chip model as a raw SPI caller sees it: CRC, frames, faults, reset lines, rate ratio,
// ready status and calibration.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include "kernel/errno.h"
#include "kernel/gpio.h"
#include "sim/adc_chip.h"
#include "sim/crc8.h"
#include "tests/support/booted_unit.h"
#include "tests/support/manual_clock.h"
#include "tests/support/spi.h"

using tmtest::BootedUnit;
using tmtest::chip_read;
using tmtest::chip_write;
using tmtest::ManualClock;
using tmtest::read_frame;
using tmtest::reply_crc_ok;
using tmtest::spi_frame;
using tmtest::write_frame;

namespace {

// The ratio registers for a rate in millihertz, as 24 MHz / ratio with 32 fraction bits.
u64 ratio_for(u32 mhz) {
    // The shifted dividend is about 1.03e20, past the 64-bit limit of about 1.8e19, so the
    // division runs in 128 bits. The quotient is truncated, and a zero rate would divide by zero.
    // For 1000000 mHz the result is 24000 in the upper 32 bits with an empty fraction.
    return static_cast<u64>((static_cast<unsigned __int128>(24000000000ull) << 32) / mhz);
}
// Writes the seven ratio registers low byte first: 24 integer bits in 0x16 to 0x18, then 32
// fraction bits in 0x19 to 0x1C. An integer part of 2^24 or more would lose its top bits. These
// writes don't change the running rate; the caller must follow them with 0x01 to register 0x0F.
void program_ratio(sim::AdcChip& chip, u64 ratio) {
    const u64 integer = ratio >> 32;
    for (int i = 0; i < 3; ++i)
        chip_write(chip, static_cast<u8>(0x16 + i), static_cast<u8>(integer >> (8 * i)));
    for (int i = 0; i < 4; ++i)
        chip_write(chip, static_cast<u8>(0x19 + i), static_cast<u8>(ratio >> (8 * i)));
}

} // namespace

// Frame CRCs start from seed 0xA5 and cover the command byte and the data byte. A read sets bit 7
// of the address, so register 0x0C goes out as 0x8C.
TEST(Crc8, CheckValueAndFrameHeads) {
    const char* digits = "123456789";
    EXPECT_EQ(sim::crc8(0, reinterpret_cast<const u8*>(digits), 9), 0xF4);
    // Empty input returns the seed unchanged, even with a null pointer.
    EXPECT_EQ(sim::crc8(0xA5, nullptr, 0), 0xA5);
    EXPECT_EQ(sim::crc8_pair(0xA5, 0x8C, 0x00), 0x13);
    // The CRC of a read reply covers the command byte with the returned data 0x56, not the 0x00
    // that was sent.
    EXPECT_EQ(sim::crc8_pair(0xA5, 0x8C, 0x56), 0xB6);
    EXPECT_EQ(sim::crc8_pair(0xA5, 0x25, 0xFF), 0x45);
}

// Each test gets its own fixture object and so its own unit, which keeps faults and register
// writes from leaking between tests. first() and chip() are two views of the same converter:
// frames go in through the SPI device, and the model behind it is inspected or given faults.
class AdcOnBus : public ::testing::Test {
protected:
    BootedUnit unit{tmtest::hardware_only(8)};
    spi_device* first() { return &unit->adc_device(0); }
    spi_device* second() { return &unit->adc_device(1); }
    sim::AdcChip& chip() { return unit->adc(0); }
};

TEST_F(AdcOnBus, ReadOfIdentificationAnswersWithDataAndCrc) {
    const auto reply = spi_frame(first(), 0x8C, 0x00, 0x13);
    ASSERT_EQ(reply.ret, 0);
    EXPECT_EQ(reply.rx[1], 0x56);
    EXPECT_EQ(reply.rx[2], 0xB6);
    const auto id1 = read_frame(first(), 0x0D);
    EXPECT_EQ(id1.rx[1], 0x04);
    EXPECT_TRUE(reply_crc_ok(0x0D, id1));
    EXPECT_EQ(read_frame(second(), 0x0C).rx[1], 0x56);
}

TEST_F(AdcOnBus, WriteIsAppliedAndEchoed) {
    const auto reply = spi_frame(first(), 0x25, 0xFF, 0x45);
    ASSERT_EQ(reply.ret, 0);
    EXPECT_EQ(reply.rx[2], 0x45);
    EXPECT_EQ(chip().peek(0x25), 0xFF);
    const auto back = read_frame(first(), 0x25);
    EXPECT_EQ(back.rx[1], 0xFF);
    EXPECT_TRUE(reply_crc_ok(0x25, back));
}

// A bad request CRC isn't a transfer error: the return code stays 0, and only the reply's CRC byte
// tells the caller that the frame was refused.
TEST_F(AdcOnBus, DamagedRequestIsNotAppliedAndTheReplyShowsIt) {
    const auto write = spi_frame(first(), 0x1E, 0x55, 0x00);
    EXPECT_EQ(write.ret, 0);
    EXPECT_NE(write.rx[2], 0x00);
    EXPECT_EQ(chip().peek(0x1E), 0x00);

    // The right CRC for this read is 0x13, so 0x14 damages the request alone.
    const auto read = spi_frame(first(), 0x8C, 0x00, 0x14);
    EXPECT_EQ(read.ret, 0);
    EXPECT_FALSE(reply_crc_ok(0x0C, read));
}

TEST_F(AdcOnBus, IdentificationAndStatusIgnoreWrites) {
    write_frame(first(), 0x0C, 0x11);
    write_frame(first(), 0x41, 0x11);
    EXPECT_EQ(read_frame(first(), 0x0C).rx[1], 0x56);
    EXPECT_EQ(read_frame(first(), 0x41).rx[1], 0x0F);
}

// At probability 1.0 every answer carries a wrong CRC while its data byte stays right, so a caller
// that skips the CRC check would notice nothing.
TEST_F(AdcOnBus, ReplyCrcCorruptionAlwaysSpoilsReadsAndEchoes) {
    chip().set_reply_crc_corruption(1.0);
    const auto read = read_frame(first(), 0x0C);
    EXPECT_EQ(read.rx[1], 0x56);
    EXPECT_FALSE(reply_crc_ok(0x0C, read));
    const auto write = write_frame(first(), 0x1F, 0x03);
    EXPECT_NE(write.rx[2], sim::crc8_pair(0xA5, 0x1F, 0x03));
    EXPECT_EQ(chip().peek(0x1F), 0x03) << "the chip took the write; only its answer was damaged";

    chip().set_reply_crc_corruption(0.0);
    EXPECT_TRUE(reply_crc_ok(0x0C, read_frame(first(), 0x0C)));
}

TEST_F(AdcOnBus, ReplyCrcCorruptionByProbabilityIsSeededAndReproducible) {
    auto pattern = [&](u64 seed) {
        // Setting the seed again restarts the random sequence, which is why two runs with 42 match
        // on the same chip.
        chip().set_reply_crc_corruption(0.3, seed);
        std::vector<bool> bad;
        for (int i = 0; i < 2000; ++i)
            bad.push_back(!reply_crc_ok(0x0C, read_frame(first(), 0x0C)));
        return bad;
    };
    const auto a = pattern(42);
    const auto b = pattern(42);
    const auto c = pattern(43);
    EXPECT_EQ(a, b);
    EXPECT_NE(a, c);
    const auto failures = std::count(a.begin(), a.end(), true);
    // The expected count is 0.3 * 2000 = 600 with a standard deviation near 20, so these bounds
    // leave about seven deviations on either side.
    EXPECT_GT(failures, 450);
    EXPECT_LT(failures, 750);
}

TEST_F(AdcOnBus, TransferFailureReturnsTheInjectedErrorForTheGivenCount) {
    // The count is used up by reads and writes alike, so the third transfer succeeds.
    chip().set_transfer_error(-ETIMEDOUT, 2);
    EXPECT_EQ(read_frame(first(), 0x0C).ret, -ETIMEDOUT);
    EXPECT_EQ(write_frame(first(), 0x1E, 0x01).ret, -ETIMEDOUT);
    EXPECT_EQ(chip().peek(0x1E), 0x00) << "a failed transfer reaches nothing";
    EXPECT_EQ(read_frame(first(), 0x0C).ret, 0);

    // Without a count the error persists until it is set back to 0.
    chip().set_transfer_error(-EIO);
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(read_frame(first(), 0x0C).ret, -EIO);
    chip().set_transfer_error(0);
    EXPECT_EQ(read_frame(first(), 0x0C).ret, 0);
}

// A script overrides the data of successive reads without touching the register, and the reply CRC
// is computed over the scripted byte. The fourth read finds the script used up and gets the poked
// 0x42.
TEST_F(AdcOnBus, ScriptedReadsAnswerInOrderThenTheRegister) {
    chip().poke(0x23, 0x42);
    chip().set_read_script(0x23, {{0x10}, {0x11}, {0x10}});
    std::vector<int> seen;
    for (int i = 0; i < 4; ++i) {
        const auto reply = read_frame(first(), 0x23);
        EXPECT_TRUE(reply_crc_ok(0x23, reply));
        seen.push_back(reply.rx[1]);
    }
    EXPECT_EQ(seen, (std::vector<int>{0x10, 0x11, 0x10, 0x42}));
}

TEST_F(AdcOnBus, RepeatingScriptKeepsARegisterUnstable) {
    chip().set_read_script(0x16, {{0x10}, {0x11}, {0x12}}, sim::ScriptEnd::Repeat);
    std::vector<int> seen;
    for (int i = 0; i < 7; ++i)
        seen.push_back(read_frame(first(), 0x16).rx[1]);
    EXPECT_EQ(seen, (std::vector<int>{0x10, 0x11, 0x12, 0x10, 0x11, 0x12, 0x10}));
    chip().clear_read_scripts();
    // With the script gone the power-on value shows again: the low byte of ratio 24000, which is
    // 0x5DC0.
    EXPECT_EQ(read_frame(first(), 0x16).rx[1], 0xC0);
}

TEST_F(AdcOnBus, ScriptedReplyCanCarryADamagedCrc) {
    // The second member of a script entry asks for a damaged CRC on that one reply.
    chip().set_read_script(0x0C, {{0x56}, {0x56, true}});
    EXPECT_TRUE(reply_crc_ok(0x0C, read_frame(first(), 0x0C)));
    const auto damaged = read_frame(first(), 0x0C);
    EXPECT_EQ(damaged.rx[1], 0x56);
    EXPECT_FALSE(reply_crc_ok(0x0C, damaged));
}

// An absent chip still yields return code 0, as nothing on the bus reports a missing device. Only
// the constant idle bytes give it away, and writes made meanwhile are lost.
TEST_F(AdcOnBus, AbsentChipLeavesTheLineIdle) {
    struct Case {
        sim::Presence presence;
        u8 idle;
    };
    for (const Case& c : {Case{sim::Presence::AbsentZeros, 0x00}, Case{sim::Presence::AbsentOnes, 0xFF}}) {
        chip().set_presence(c.presence);
        const auto reply = read_frame(first(), 0x0C);
        EXPECT_EQ(reply.ret, 0);
        EXPECT_EQ(reply.rx, (std::array<u8, 3>{c.idle, c.idle, c.idle}));
        write_frame(first(), 0x1E, 0x33);
        EXPECT_FALSE(chip().converting());
    }
    chip().set_presence(sim::Presence::Present);
    EXPECT_EQ(chip().peek(0x1E), 0x00);
    EXPECT_EQ(read_frame(first(), 0x0C).rx[1], 0x56);
}

TEST_F(AdcOnBus, ResetAndPowerDownLinesRestorePowerOnValues) {
    for (const char* line_name : {"reset", "pdn"}) {
        SCOPED_TRACE(line_name);
        write_frame(first(), 0x1E, 0x55);
        write_frame(second(), 0x27, 0x12);
        // Requesting the line as an output at low level already pulls it down, which is the first
        // entry in the history checked below. Both chips hang on the same line, so each is given a
        // changed register beforehand.
        gpio_desc* line = devm_gpiod_get_optional(&first()->dev, line_name, GPIOD_OUT_LOW);
        ASSERT_NE(line, nullptr);
        ASSERT_FALSE(IS_ERR(line));
        // Held low, neither chip answers.
        EXPECT_EQ(read_frame(first(), 0x0C).rx, (std::array<u8, 3>{0, 0, 0}));
        EXPECT_EQ(read_frame(second(), 0x0C).rx, (std::array<u8, 3>{0, 0, 0}));
        gpiod_direction_output(line, 1);
        EXPECT_EQ(read_frame(first(), 0x1E).rx[1], 0x00);
        EXPECT_EQ(read_frame(second(), 0x27).rx[1], 0x00);
        EXPECT_EQ(read_frame(first(), 0x0C).rx[1], 0x56);
        EXPECT_EQ(unit->line(line_name)->history(), (std::vector<int>{0, 1}));
        // Gives the managed line back before the next pass requests the other one.
        devres_release_all(&first()->dev);
    }
}

TEST_F(AdcOnBus, FramesAreJournaledInOrder) {
    // Drops frames recorded earlier so that the indexes below start at this test's own traffic.
    chip().clear_frames();
    write_frame(first(), 0x25, 0xFF);
    read_frame(first(), 0x0C);
    const auto frames = chip().frames();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].tx[0], 0x25);
    EXPECT_EQ(frames[0].rx[2], 0x45);
    EXPECT_EQ(frames[1].tx[0], 0x8C);
    EXPECT_EQ(frames[1].rx[1], 0x56);
}

// One thread keeps changing the faults while another runs frames. The probability cycles through
// 0, 0.5 and 1.0, so reply CRCs can't be predicted; only the return code is counted, which CRC
// damage leaves at 0.
TEST_F(AdcOnBus, FaultSettersAreSafeWhileFramesRun) {
    std::atomic<bool> stop{false};
    std::thread panel([&] {
        for (int i = 0; !stop.load(); ++i) {
            chip().set_reply_crc_corruption((i % 3) * 0.5, i);
            chip().set_read_script(0x23, {{static_cast<u8>(i)}}, sim::ScriptEnd::Repeat);
            chip().clear_read_scripts();
        }
    });
    int answered = 0;
    for (int i = 0; i < 20000; ++i)
        answered += read_frame(first(), 0x0C).ret == 0;
    // Must come before the join, since the panel thread loops until it sees the flag.
    stop.store(true);
    panel.join();
    EXPECT_EQ(answered, 20000);
}

// Eight bytes hold two whole three-byte frames and two bytes of a third. That last write lacks its
// CRC byte, so register 0x1F stays 0x00.
TEST(AdcChipTransfer, LongTransfersRunWholeFramesAndIgnoreAPartialOne) {
    ManualClock clock;
    sim::AdcChip chip(clock);
    const u8 tx[8] = {0x1E, 0x05, sim::crc8_pair(0xA5, 0x1E, 0x05),
                      0x9E, 0x00, sim::crc8_pair(0xA5, 0x9E, 0x00),
                      0x1F, 0x01};
    u8 rx[8];
    // The 0xAA fill proves that the zeros at the tail were written by the transfer and weren't
    // there before.
    std::memset(rx, 0xAA, sizeof rx);
    ASSERT_EQ(chip.transfer({tx, rx, sizeof tx, 1000000, 8}), 0);
    EXPECT_EQ(rx[4], 0x05) << "the second frame reads what the first wrote";
    EXPECT_EQ(rx[6], 0x00);
    EXPECT_EQ(rx[7], 0x00);
    EXPECT_EQ(chip.peek(0x1F), 0x00);
}

// New ratio bytes only wait in their registers until the update bit is written. The status then
// leaves 0x0F for the settle time, checked to the nanosecond: still unsettled after 1999999 ns,
// settled at 2000000.
TEST(AdcChipRate, RatioIsTakenOnUpdateAndTheChipSettles) {
    ManualClock clock;
    sim::AdcChip chip(clock);
    chip.set_settle_time_ns(2000000);
    EXPECT_EQ(chip.output_rate_mhz(), 1000000u) << "power-on ratio 24000";
    EXPECT_EQ(chip_read(chip, 0x41).rx[1], 0x0F);

    program_ratio(chip, ratio_for(48000000));
    // 24 MHz / 48 kHz is 500, or 0x1F4, hence 0xF4 in the low byte and 0x01 in the next.
    EXPECT_EQ(chip_read(chip, 0x16).rx[1], 0xF4);
    EXPECT_EQ(chip_read(chip, 0x17).rx[1], 0x01);
    EXPECT_EQ(chip.output_rate_mhz(), 1000000u) << "nothing changes before the update";

    chip_write(chip, 0x0F, 0x01);
    EXPECT_EQ(chip.output_rate_mhz(), 48000000u);
    EXPECT_EQ(chip_read(chip, 0x0F).rx[1], 0x00) << "the update bit clears itself";
    EXPECT_NE(chip_read(chip, 0x41).rx[1], 0x0F);
    clock.advance(1999999);
    EXPECT_NE(chip_read(chip, 0x41).rx[1], 0x0F);
    clock.advance(1);
    EXPECT_EQ(chip_read(chip, 0x41).rx[1], 0x0F);
}

TEST(AdcChipRate, RatioOfEveryRateGivesThatRateBack) {
    ManualClock clock;
    sim::AdcChip chip(clock);
    // Truncating the ratio raises the resulting rate by less than 0.03 mHz at these values, so the
    // whole number survives the round trip. The 10000 mHz case has ratio 2400000 (0x249F00) and
    // needs the third integer byte.
    for (u32 mhz : {10000u, 1000000u, 333333u, 374000001u, 1496000000u, 1500000000u}) {
        SCOPED_TRACE(mhz);
        program_ratio(chip, ratio_for(mhz));
        chip_write(chip, 0x0F, 0x01);
        EXPECT_EQ(chip.active_ratio(), ratio_for(mhz));
        EXPECT_EQ(chip.output_rate_mhz(), mhz);
    }
}

// The rate is 24 MHz divided by the ratio, so zero has no meaning as one. The update keeps the
// previous ratio, here the power-on 24000.
TEST(AdcChipRate, ZeroRatioIsIgnored) {
    ManualClock clock;
    sim::AdcChip chip(clock);
    program_ratio(chip, 0);
    chip_write(chip, 0x0F, 0x01);
    EXPECT_EQ(chip.output_rate_mhz(), 1000000u);
}

TEST(AdcChipCalibration, WordsCorrectConversions) {
    ManualClock clock;
    sim::AdcChip chip(clock);
    EXPECT_EQ(chip.calibrate(1, 123456), 123456) << "power-on words correct nothing";

    // Gain 1.499999046 (G = 524287) and an offset word of O = -2560 on channel 1.
    chip_write(chip, 0x2D, 0xFF);
    chip_write(chip, 0x2E, 0xFF);
    // The low four bits of this byte are the top of the 20-bit signed gain field: 0x7 over 0xFFFF
    // gives 524287. The gain is 1 + G / 2^20.
    chip_write(chip, 0x2F, 0x17);
    chip_write(chip, 0x30, 0x00);
    chip_write(chip, 0x31, 0xF6);
    // Bit 7 enables the offset; the other seven bits top a 23-bit signed word, so 0x7FF600 reads
    // as -2560.
    chip_write(chip, 0x32, 0xFF);
    EXPECT_EQ(chip.gain_field(1), 524287);
    EXPECT_EQ(chip.offset_field(1), -2560);
    // The offset word counts double, so -2560 takes 5120 off the scaled code.
    EXPECT_EQ(chip.calibrate(1, 1000000), 1499999 - 5120);
    EXPECT_EQ(chip.calibrate(0, 1000000), 1000000) << "other channels keep their own words";
    // The scaled value would be near 12 million, beyond the 24-bit signed maximum of 2^23 - 1.
    EXPECT_EQ(chip.calibrate(1, 8000000), 8388607) << "saturates at the code range";

    // Gain 0.5 (G = -524288), offset enable bit clear: no offset applied.
    chip_write(chip, 0x2F, 0xF8);
    chip_write(chip, 0x2D, 0x00);
    chip_write(chip, 0x2E, 0x00);
    // Differs from the earlier 0xFF only in the enable bit. The offset word stays in place, yet
    // the result is exactly half the input instead of 5120 lower.
    chip_write(chip, 0x32, 0x7F);
    EXPECT_EQ(chip.calibrate(1, -1000000), -500000);
}
