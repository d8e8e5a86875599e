// The acquisition stream on the booted unit: what the buffer hooks write to the FPGA and in which
// order, the state they keep, and samples flowing end to end from the simulated signals to a reader.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "driver/core/regs.h"
#include "driver/core/stream.h"
#include "iio/buffer.h"
#include "iio/claim.h"
#include "iio/core_internal.h"
#include "kernel/errno.h"
#include "sim/fpga.h"
#include "sim/signal.h"
#include "sim/stream_engine.h"
#include "tests/support/booted_unit.h"
#include "tests/support/per_model.h"

namespace {

using tmtest::BootedUnit;

// The driver's writes to the stream registers, in order.
struct StreamWrites {
    // The observer in watch() appends under this lock and take() empties the list under it, so a
    // register write reported from another thread cannot disturb the vector while the test
    // collects it.
    std::mutex m;
    std::vector<std::pair<u32, u32>> writes;
    std::vector<std::pair<u32, u32>> take() {
        std::lock_guard<std::mutex> guard(m);
        // Hands out the recorded writes and leaves an empty list behind, so each comparison covers
        // only what was written since the previous take().
        return std::exchange(writes, {});
    }
};

// The observer captures its own copy of the shared pointer, so the log stays alive as long as the
// observer does, even after the test has dropped its pointer.
std::shared_ptr<StreamWrites> watch(sim::Fpga& fpga) {
    auto log = std::make_shared<StreamWrites>();
    fpga.add_write_observer([log](u32 reg, u32 value) {
        // Writes to other registers are dropped here, because the tests compare the whole list for
        // equality and unrelated traffic would break the match.
        if (reg != regs::kFpgaAcqEnable && reg != regs::kFpgaChannelMask && reg != regs::kFpgaTriggerMode)
            return;
        std::lock_guard<std::mutex> guard(log->m);
        log->writes.emplace_back(reg, value);
    });
    return log;
}

TEST(StreamMask, FourChannelScanIndexesMoveToTheFpgaBits) {
    struct Case {
        u64 scan;
        int channels;
        u32 fpga;
    };
    // With four channels, bits 0 to 3 stay and bits 4 to 6 move up by four: 0x45 is 0x05 plus
    // 0x40, and 0x40 becomes 0x400, giving 0x405. With eight channels the scan mask already has
    // the FPGA's layout and passes through unchanged.
    for (const Case& c : {Case{0x45, 4, 0x405}, Case{0x7F, 4, 0x70F}, Case{0x10, 4, 0x100},
                          Case{0x405, 8, 0x405}, Case{0x7FF, 8, 0x7FF}, Case{0x300, 8, 0x300}})
        EXPECT_EQ(stream::fpga_channel_mask(c.scan, c.channels), c.fpga)
            << std::hex << c.scan << " " << c.channels;
}

TEST(StreamEnableWord, CarriesTheLowLengthBitsRunAndRestart) {
    // 1048576 is 0x100000, to which bit 24 is added as the run bit. A counter other than zero,
    // negative included, also sets bit 31, the restart bit.
    EXPECT_EQ(stream::enable_word(1048576, 0), 0x01100000u);
    EXPECT_EQ(stream::enable_word(1048576, 1), 0x81100000u);
    EXPECT_EQ(stream::enable_word(1048576, -1), 0x81100000u);
    // 16777217 is 0x1000001, whose bit 24 falls on the run bit, so the word is the same as for a
    // length of 1.
    EXPECT_EQ(stream::enable_word(16777217, 0), 0x01000001u);
}

class StreamHooks : public tmtest::PerModel {};

TEST_P(StreamHooks, ProgramTheFpgaInOrderAndKeepTheState) {
    const int channels = GetParam();
    BootedUnit u(tmtest::probe_values_only(tmtest::model(channels)));
    iio_dev* dev = u.dev();
    adc_state* st = u.state();
    auto log = watch(u.fpga());
    // DIN1 has scan index 6 on four channels and 10 on eight. Both masks become 0x405 in the FPGA,
    // so one list of expected writes serves both models.
    const u64 scan = channels == 4 ? 0x45 : 0x405; // AIN1, AIN3, DIN1
    ASSERT_EQ(iio::buffer_set_scan_mask(dev, scan), 0);
    ASSERT_EQ(iio::buffer_set_length(dev, 1048576), 0);
    EXPECT_EQ(st->buffer_create_number, -1);

    // The counter runs 0, 0, 1, -1, 0, 0, 1, -1 over the cycles: the restart bit is set on every
    // second enable.
    const u32 words[] = {0x01100000, 0x81100000, 0x01100000, 0x81100000};
    // The counter as each disable leaves it: a 0 stays 0, so the next enable counts to 1 and sets
    // the restart bit, while a 1 falls back to -1, so the next enable starts from 0 without it.
    const s32 after_disable[] = {0, -1, 0, -1};
    for (int cycle = 0; cycle < 4; ++cycle) {
        SCOPED_TRACE(cycle);
        // Filled with non-zero values first, so that the zero sum after the enable shows the hook
        // clearing them and not merely fields that were never touched.
        st->lateness = st->lateness_max = st->lateness_sum = st->lateness_count = st->lost_packets = 7;
        // Mode 0 must reach the register as 1, while a non-zero mode such as 6 is written as it
        // stands.
        st->trigger_mode = cycle == 1 ? 6 : 0;
        // The enable words repeat every second cycle, so a message left from an earlier cycle
        // could otherwise satisfy the checks below.
        u.kernel().log().clear();
        ASSERT_EQ(iio::buffer_enable(dev), 0);
        // Acquisition is switched off first and on last, so the channel mask and trigger mode
        // change only while it is stopped.
        const std::vector<std::pair<u32, u32>> expected_enable = {
            {regs::kFpgaAcqEnable, 0},
            {regs::kFpgaChannelMask, 0x405},
            {regs::kFpgaTriggerMode, cycle == 1 ? 6u : 1u},
            {regs::kFpgaAcqEnable, words[cycle]}};
        EXPECT_EQ(log->take(), expected_enable);
        EXPECT_FALSE(st->acquisition_idle);
        EXPECT_EQ(st->sampling_status, 1u);
        EXPECT_EQ(st->lateness + st->lateness_max + st->lateness_sum + st->lateness_count + st->lost_packets,
                  0u);
        char line[64];
        snprintf(line, sizeof(line), "reg_enable_value = 0x%x ", words[cycle]);
        EXPECT_TRUE(u.kernel().log().contains(kernel::LogLevel::Err, line));
        EXPECT_TRUE(
            u.kernel().log().contains(kernel::LogLevel::Err, "buffer  length= 1048576   num_blocks=128 "));
        EXPECT_TRUE(u.logged("rt604k_adc_buffer_postenable: 1048576, 0 ,0"));

        ASSERT_EQ(iio::buffer_disable(dev), 0);
        // Acquisition stops before the trigger mode is cleared. The list holds nothing from the
        // enable, because take() emptied it above.
        const std::vector<std::pair<u32, u32>> expected_disable = {{regs::kFpgaAcqEnable, 0},
                                                                   {regs::kFpgaTriggerMode, 0}};
        EXPECT_EQ(log->take(), expected_disable);
        EXPECT_EQ(u.fpga().read(regs::kFpgaAcqEnable), 0u);
        EXPECT_EQ(u.fpga().read(regs::kFpgaTriggerMode), 0u);
        EXPECT_TRUE(st->acquisition_idle);
        EXPECT_EQ(st->sampling_status, 0u);
        EXPECT_EQ(st->buffer_create_number, after_disable[cycle]);
        EXPECT_TRUE(
            u.logged("buffer_predisable: buffer_create_number=" + std::to_string(after_disable[cycle])));
        EXPECT_TRUE(u.logged("rt604k_adc_buffer_predisable"));
    }
}

INSTANTIATE_TEST_SUITE_P(Models, StreamHooks, ::testing::Values(4, 8), tmtest::model_name);

// Waits for the first filled block of an enabled buffer, in rounds of unit time, up to 20 s of host
// time: under the fast clock any wait of unit time is short in host time.
int peek_block(iio_dev* dev, iio::BlockView* view) {
    int peeked = -EAGAIN;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Any result other than -EAGAIN, success or failure, ends the loop. If the host deadline
    // passes first, -EAGAIN itself is returned, so callers that assert 0 catch both an error and a
    // stream that delivers nothing.
    while (peeked == -EAGAIN && std::chrono::steady_clock::now() < give_up)
        peeked = iio::buffer_peek(dev, view, 10ull * 1000000000ull);
    return peeked;
}

TEST(StreamUnits, AFourAndAnEightChannelUnitStreamSideBySide) {
    BootedUnit four(tmtest::model(4));
    BootedUnit eight(tmtest::model(8));
    // The two units get different input lines, so a block that came from the wrong unit would show
    // in the DIN1 comparison.
    four.unit().fpga().set_din_inputs(0x3);
    eight.unit().fpga().set_din_inputs(0xC);
    struct Stream {
        BootedUnit& u;
        u64 mask; // AIN2 and DIN1
        // Byte offset of DIN1 within a scan: AIN2 comes first and takes four bytes, which makes a
        // scan of eight bytes and a block of 64 scans 512 bytes.
        unsigned din_offset;
    };
    // Both units are enabled before either is read, so the two streams really run at the same
    // time.
    for (Stream s : {Stream{four, 0x42, 4}, Stream{eight, 0x402, 4}}) {
        ASSERT_EQ(iio::buffer_set_scan_mask(s.u.dev(), s.mask), 0);
        ASSERT_EQ(iio::buffer_set_length(s.u.dev(), 64), 0);
        ASSERT_EQ(iio::buffer_enable(s.u.dev()), 0);
    }
    for (Stream s : {Stream{four, 0x42, 4}, Stream{eight, 0x402, 4}}) {
        iio::BlockView view;
        ASSERT_EQ(peek_block(s.u.dev(), &view), 0);
        ASSERT_EQ(view.bytes, 64u * 8);
        u32 din;
        memcpy(&din, view.data + s.din_offset, 4);
        EXPECT_EQ(din, s.u.fpga().din_value()) << "each unit streams its own lines";
        EXPECT_EQ(s.u.fpga().read(regs::kFpgaChannelMask), 0x402u);
        iio::buffer_consume(s.u.dev(), view.bytes);
    }
    for (BootedUnit* u : {&four, &eight})
        ASSERT_EQ(iio::buffer_disable(u->dev()), 0);
    // Guards the test itself: if both units showed the same low four lines, the per-unit
    // comparison above would prove nothing.
    EXPECT_NE(four.unit().fpga().din_value() & 0xF, eight.unit().fpga().din_value() & 0xF);
}

// End to end: AIN1, AIN3 and DIN1 at 1 kHz from the simulated signals to a reader of the IIO
// buffer, with the engine converting every sample or copying its period tables.
struct EndToEndCase {
    const char* name;
    int channels;
    bool tables;
};

class StreamEndToEnd : public ::testing::TestWithParam<EndToEndCase> {};

TEST_P(StreamEndToEnd, ScansMatchTheSignalsAtTheSampleClock) {
    const EndToEndCase& tc = GetParam();
    BootedUnit u(tmtest::model(tc.channels));
    iio_dev* dev = u.dev();
    sim::Unit& unit = u.unit();
    sim::SignalParams sine;
    sine.kind = sim::SignalKind::Sine;
    sine.amplitude = 2.5;
    sine.offset = 0.25;
    sine.frequency_hz = 7.0;
    // Signal indexes count from zero, so 0 feeds AIN1 and 2 feeds AIN3. At 1 kHz the 700 scans
    // cover 4.9 periods of the 7 Hz sine and 14 of the 20 Hz square wave.
    unit.signals().set(0, sine);
    sim::SignalParams square;
    square.kind = sim::SignalKind::Square;
    square.amplitude = 0.75;
    square.frequency_hz = 20.0;
    unit.signals().set(2, square);
    unit.fpga().set_din_inputs(0x5);
    // A signal source makes the engine use its period tables; a null pointer makes it convert
    // every sample.
    unit.stream_engine().set_signals(tc.tables ? &unit.signals() : nullptr);

    ASSERT_EQ(u.write_attr("SamplingFrequency", "1000"), 4);
    // Set before the scale factors are read, so that the AIN3 multiplier below belongs to the
    // range in force during the stream.
    ASSERT_EQ(u.write_attr("in_voltage2_AIN3_InputRange", "1"), 1);
    const std::string scale_text = *u.read_attr("in_voltage0_AIN1_ScaleMultiplier");
    const std::string divisor_text = *u.read_attr("in_voltage0_AIN1_ScaleDivisor");
    const double volts_per_count = std::stod(scale_text) / std::stod(divisor_text);
    const double ain3_volts_per_count = std::stod(*u.read_attr("in_voltage2_AIN3_ScaleMultiplier")) / 1e6;

    const unsigned scans = 700;
    const u64 scan_mask = tc.channels == 4 ? 0x45 : 0x405;
    ASSERT_EQ(iio::buffer_set_scan_mask(dev, scan_mask), 0);
    ASSERT_EQ(iio::buffer_set_length(dev, scans), 0);
    ASSERT_EQ(dev->buffer->bytes_per_datum, 12u);
    const int din_offset = iio::scan_offset(dev, scan_mask, tc.channels == 4 ? 6 : 10);
    ASSERT_EQ(din_offset, 8);
    // Taken just before the enable as a lower bound for the stream's start. The time taken after
    // the peek is the matching upper bound for the last scan.
    const u64 enabled_at = u.kernel().clock().now_ns();
    ASSERT_EQ(iio::buffer_enable(dev), 0);

    iio::BlockView view;
    ASSERT_EQ(peek_block(dev, &view), 0);
    const u64 arrived_at = u.kernel().clock().now_ns();
    ASSERT_EQ(view.bytes, scans * 12u) << "the block completes at the buffer length";

    sim::StreamEngine& engine = unit.stream_engine();
    EXPECT_EQ(engine.scan_time_ns(1) - engine.scan_time_ns(0), 1000000u) << "1 kHz";
    EXPECT_GE(engine.stream_start_ns(), enabled_at);
    EXPECT_GE(arrived_at, engine.scan_time_ns(scans - 1)) << "no scan before its time";

    const u32 din = unit.fpga().din_value();
    for (unsigned n = 0; n < scans; ++n) {
        s32 element[3];
        memcpy(element, view.data + n * 12, sizeof(element));
        const u64 t = engine.scan_time_ns(n);
        const double ain1 = unit.signals().noiseless(0, t);
        const double ain3 = unit.signals().noiseless(2, t);
        // The difference in volts is divided by the volts per count, so the error is in converter
        // counts and the limit of 1.0 allows one count on either channel.
        const double error1 = std::fabs(element[0] * volts_per_count - ain1) / volts_per_count;
        const double error3 = std::fabs(element[1] * ain3_volts_per_count - ain3) / ain3_volts_per_count;
        ASSERT_LE(error1, 1.0) << "AIN1, scan " << n;
        ASSERT_LE(error3, 1.0) << "AIN3, scan " << n;
        ASSERT_EQ(static_cast<u32>(element[2]), din) << "DIN1, scan " << n;
    }
    iio::buffer_consume(dev, view.bytes);
    ASSERT_EQ(iio::buffer_disable(dev), 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, StreamEndToEnd,
                         ::testing::Values(EndToEndCase{"Converted8ch", 8, false},
                                           EndToEndCase{"Tables8ch", 8, true},
                                           EndToEndCase{"Tables4ch", 4, true}),
                         [](const ::testing::TestParamInfo<EndToEndCase>& info) {
                             return std::string(info.param.name);
                         });

} // namespace

namespace {

// A rate write that has passed its check of idle acquisition and waits for a chip to report ready
// holds the stream's start off: the stream opened meanwhile starts once the new divider is in
// place, so the divider is never rewritten under a running stream.
TEST(StreamGuard, ARateWriteWaitingForTheChipsHoldsOffAStreamOpenedMeanwhile) {
    BootedUnit u(tmtest::model(8));
    struct Order {
        std::mutex m;
        std::vector<std::pair<u32, u32>> writes;
    };
    auto order = std::make_shared<Order>();
    u.fpga().add_write_observer([order](u32 reg, u32 value) {
        if (reg != regs::kFpgaSampleDivider && reg != regs::kFpgaAcqEnable)
            return;
        std::lock_guard<std::mutex> guard(order->m);
        order->writes.emplace_back(reg, value);
    });
    // Chip 1 never settles: the write polls its status for the whole ready wait.
    u.adc(1).set_read_script(0x41, {{0x00}}, sim::ScriptEnd::Repeat);
    u.adc(0).clear_frames();
    ssize_t written = 0;
    std::thread writer([&] {
        kernel::Scope scope(u.kernel());
        written = u.write_attr("SamplingFrequency", "2000");
    });
    // The writer is in its ready wait once it has read a status.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    auto status_read = [&] {
        for (const sim::AdcFrame& f : u.adc(0).frames())
            if (f.tx[0] == (0x80 | 0x41))
                return true;
        return false;
    };
    while (!status_read() && std::chrono::steady_clock::now() < give_up)
        std::this_thread::yield();
    ASSERT_TRUE(status_read());

    iio::BufferClaim stream;
    ASSERT_EQ(iio::BufferClaim::start_stream(u.dev(), 0x3, 256, nullptr, &stream), 0);
    writer.join();
    EXPECT_EQ(written, 4) << "the write that passed its check is carried out";
    EXPECT_EQ(u.write_attr("SamplingFrequency", "3000"), -EBUSY) << "a write under the stream is refused";
    stream.release();

    std::lock_guard<std::mutex> guard(order->m);
    bool running = false;
    bool divider_written = false;
    for (const auto& [reg, value] : order->writes) {
        if (reg == regs::kFpgaAcqEnable) {
            running = value & regs::kAcqEnableRun;
            continue;
        }
        EXPECT_FALSE(running) << "the divider was written under a running stream";
        divider_written = true;
    }
    EXPECT_TRUE(divider_written);
}

} // namespace
