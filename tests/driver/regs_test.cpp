// Register access: the CRC-8, the exact bytes of ADC read and write frames, the re-read vote with
// its failures, and the FPGA window.
#include <gtest/gtest.h>

#include <cstring>

#include "driver/core/regs.h"
#include "sim/adc_chip.h"
#include "tests/support/booted_unit.h"
#include "tests/support/spi.h"

namespace {

using tmtest::BootedUnit;

// The seed 0xA5 over 0x8C, 0x00 gives 0x13, the third byte a read of register 0x0C sends. A length
// of zero or below returns the seed.
TEST(Crc8, MatchesTheStandardCheckValueAndKeepsTheInitialValueForNoData) {
    const char* digits = "123456789";
    EXPECT_EQ(crc_8_ccitt(0, reinterpret_cast<const u8*>(digits), 9), 0xF4);
    const u8 frame[2] = {0x8C, 0x00};
    EXPECT_EQ(crc_8_ccitt(0xA5, frame, 2), 0x13);
    EXPECT_EQ(crc_8_ccitt(0xA5, frame, 0), 0xA5);
    EXPECT_EQ(crc_8_ccitt(0xA5, frame, -3), 0xA5);
    // Chaining byte by byte gives the same as one pass.
    EXPECT_EQ(crc_8_ccitt(crc_8_ccitt(0xA5, frame, 1), frame + 1, 1), 0x13);
}

// Each test boots its own eight-channel unit. Frames recorded during boot are cleared, so f[0] is
// the first frame the test itself causes.
class AdcFrames : public ::testing::Test {
protected:
    void SetUp() override {
        m_unit = std::make_unique<BootedUnit>(tmtest::model(8));
        m_scope = std::make_unique<kernel::Scope>(m_unit->kernel());
        chip().clear_frames();
    }
    void TearDown() override {
        // The scope was built on the unit's kernel, so it has to go before the unit that owns that
        // kernel.
        m_scope.reset();
        m_unit.reset();
    }
    sim::AdcChip& chip() { return m_unit->adc(0); }
    spi_device* spi() { return &m_unit->unit().adc_device(0); }
    // Returns a copy; call it again after further register accesses.
    std::vector<sim::AdcFrame> frames() { return chip().frames(); }

    std::unique_ptr<BootedUnit> m_unit;
    std::unique_ptr<kernel::Scope> m_scope;
};

// The first byte is the register number with the read bit, 0x0C | 0x80 = 0x8C. The reply carries
// data in its second byte and the CRC in its third.
TEST_F(AdcFrames, ReadSendsItsFrameAndChecksTheReplyCrc) {
    u32 v = 0;
    ASSERT_EQ(adc_reg_read_with_crc0(spi(), 0x0C, &v), 0);
    EXPECT_EQ(v, 0x56u);
    const auto f = frames();
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].tx[0], 0x8C);
    EXPECT_EQ(f[0].tx[1], 0x00);
    EXPECT_EQ(f[0].tx[2], 0x13);
    EXPECT_EQ(f[0].rx[1], 0x56);
    EXPECT_EQ(f[0].rx[2], 0xB6);
}

// 0x1A3 loses bit 8 to become 0xA3, then bit 7 to become 0x23; the read bit makes it 0xA3 again on
// the wire.
TEST_F(AdcFrames, RegisterNumberIsCutToEightThenSevenBits) {
    u32 v = 0;
    ASSERT_EQ(adc_reg_read_with_crc(spi(), 0x1A3, &v), 0);
    const auto f = frames();
    ASSERT_FALSE(f.empty());
    EXPECT_EQ(f[0].tx[0], 0xA3);
}

TEST_F(AdcFrames, WriteSendsItsFrameAndChecksTheEcho) {
    ASSERT_EQ(adc_reg_write_with_crc(spi(), 0x25, 0xFF), 0);
    auto f = frames();
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].tx[0], 0x25);
    EXPECT_EQ(f[0].tx[1], 0xFF);
    EXPECT_EQ(f[0].tx[2], 0x45);

    // Number and value are both cut to their low bits: 0x113 addresses register 0x13, and 0x1234
    // stores 0x34.
    ASSERT_EQ(adc_reg_write_with_crc(spi(), 0x113, 0x1234), 0);
    EXPECT_EQ(chip().peek(0x13), 0x34);

    chip().set_reply_crc_corruption(1.0);
    EXPECT_EQ(adc_reg_write_with_crc(spi(), 0x13, 0x01), -EAGAIN);
}

// Every register access is one 3-byte transfer of 8-bit words at 1 MHz, whichever chip it is for.
TEST_F(AdcFrames, EveryAccessIsOneThreeByteTransferAtOneMegahertz) {
    std::vector<tmtest::BusTransfer> transfers;
    {
        tmtest::BusRecorder first(m_unit->unit().adc_device(0), 0, transfers);
        tmtest::BusRecorder second(m_unit->unit().adc_device(1), 1, transfers);
        u32 v = 0;
        ASSERT_EQ(adc_reg_read_with_crc0(spi(), 0x0C, &v), 0);
        ASSERT_EQ(adc_reg_read_with_crc(&m_unit->unit().adc_device(1), 0x0D, &v), 0);
        ASSERT_EQ(adc_reg_write_with_crc(spi(), 0x13, 0), 0);
        ASSERT_EQ(adc_reg_write_with_crc(&m_unit->unit().adc_device(1), 0x13, 0), 0);
    }
    // One frame for the single read, two for the voted read whose replies agree, and one for each
    // write: 1 + 2 + 1 + 1.
    ASSERT_EQ(transfers.size(), 5u);
    for (const tmtest::BusTransfer& t : transfers) {
        EXPECT_EQ(t.len, 3u);
        EXPECT_EQ(t.speed_hz, 1000000u);
        EXPECT_EQ(t.bits_per_word, 8);
    }
}

// The value is stored even though the call fails, so a caller has to check the result first. The
// voted read differs: it leaves its output alone on failure.
TEST_F(AdcFrames, SingleReadKeepsTheDataOfAReplyWithABadCrc) {
    chip().set_read_script(0x10, {{0x42, true}});
    u32 v = 0;
    EXPECT_EQ(adc_reg_read_with_crc0(spi(), 0x10, &v), -EAGAIN);
    EXPECT_EQ(v, 0x42u);
}

struct VoteCase {
    const char* name;
    std::vector<sim::ScriptedRead> replies;
    int result;
    u32 value; // expected result value (untouched sentinel on failure)
    // Shows where the vote stopped: two matching replies need no third frame, and a bad CRC ends
    // it at once.
    std::size_t frames;
};

class VotedRead : public AdcFrames, public ::testing::WithParamInterface<VoteCase> {};

TEST_P(VotedRead, AcceptsAValueOnlyWhenTwoReadsAgree) {
    const VoteCase& c = GetParam();
    chip().set_read_script(0x10, c.replies);
    u32 v = 0xDEADBEEF;
    EXPECT_EQ(adc_reg_read_with_crc(spi(), 0x10, &v), c.result);
    EXPECT_EQ(v, c.value);
    EXPECT_EQ(frames().size(), c.frames);
}

// Must equal the literal that VotedRead starts from, or the failing cases no longer match.
constexpr u32 kUntouched = 0xDEADBEEF;

// With 0x10, 0x11, 0x11 the third reply settles the vote on 0x11. Equal data does not help a
// damaged reply: 0x10 followed by 0x10 with a bad CRC still gives -EAGAIN, without a retry.
INSTANTIATE_TEST_SUITE_P(
    Cases, VotedRead,
    ::testing::Values(VoteCase{"StableTwoFrames", {{0x33}, {0x33}}, 0, 0x33, 2},
                      VoteCase{"ThirdMatchesFirst", {{0x10}, {0x11}, {0x10}}, 0, 0x10, 3},
                      VoteCase{"ThirdMatchesSecond", {{0x10}, {0x11}, {0x11}}, 0, 0x11, 3},
                      VoteCase{"AllDifferent", {{0x10}, {0x11}, {0x12}}, -EIO, kUntouched, 3},
                      VoteCase{"CrcMismatchEndsTheVote", {{0x10}, {0x10, true}}, -EAGAIN, kUntouched, 2},
                      VoteCase{"CrcMismatchFirst", {{0x10, true}}, -EAGAIN, kUntouched, 1}),
    [](const ::testing::TestParamInfo<VoteCase>& info) { return std::string(info.param.name); });

// One failing transfer is enough to end the voted read, and its code is returned as it is, not
// turned into -EAGAIN or -EIO.
TEST_F(AdcFrames, TransferErrorsPassThroughUnchanged) {
    chip().set_transfer_error(-ETIMEDOUT, 1);
    u32 v = kUntouched;
    EXPECT_EQ(adc_reg_read_with_crc(spi(), 0x0C, &v), -ETIMEDOUT);
    EXPECT_EQ(v, kUntouched);
    chip().set_transfer_error(-EREMOTEIO, 1);
    EXPECT_EQ(adc_reg_write_with_crc(spi(), 0x13, 0), -EREMOTEIO);
}

TEST(FpgaWindow, RegisterNumbersAreWordOffsetsOfTheWindow) {
    BootedUnit u(tmtest::model(4));
    kernel::Scope scope(u.kernel());
    adc_state* st = u.state();
    EXPECT_EQ(axis_reg_write(st->axis_base, 0x1048, 0x81100000), 0);
    EXPECT_EQ(u.fpga().stored(0x1048), 0x81100000u);
    // Reading this register gives the run status, not the word last written, which is why the
    // write is checked through stored().
    EXPECT_EQ(u.fpga().read32(0x48), 1u) << "0x1048 reads the run status";
    u32 v = 0;
    u.fpga().poke(0x115c, 0x5A5A);
    EXPECT_EQ(axis_reg_read(st->axis_base, 0x115c, &v), 0);
    EXPECT_EQ(v, 0x5A5Au);
}

TEST(ChannelToChip, FirstChipCarriesChannelsZeroToThree) {
    BootedUnit u(tmtest::model(8));
    adc_state* st = u.state();
    for (unsigned c = 0; c < 8; ++c) {
        // Channel 5, for example, is on the slave device as its channel 1 (5 & 3).
        EXPECT_EQ(adc_channel_spi(st, c), c <= 3 ? st->spi : st->slave_spi) << c;
        EXPECT_EQ(adc_channel_in_chip(c), c & 3) << c;
    }
}

// The quotient is clock x 1000 / millihertz, then shifted right by 5. At 100 MHz and 1 kHz that is
// 100000 >> 5 = 3125; at the top rate 66 >> 5 = 2. The last case exceeds 32 bits after the shift
// and keeps only the low 32.
TEST(Divider, IsBitsFiveToThirtySixOfTheTickQuotient) {
    EXPECT_EQ(regs::sample_divider(100000000, 1000000), 3125u);
    EXPECT_EQ(regs::sample_divider(100000000, 1), 3125000000u);
    EXPECT_EQ(regs::sample_divider(100000000, 1496000000), 2u);
    EXPECT_EQ(regs::sample_divider(4294967295u, 1), static_cast<u32>((4294967295ull * 1000) >> 5));
}

} // namespace
