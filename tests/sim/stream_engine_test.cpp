// The FPGA stream engine on its own, driven through the register file with a clock that moves only
// when told: scan layout and values, block completion, rate, overruns, stopping, trigger gating,
// the period tables, played files and their noise, and the unpaced mode.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "kernel/dma.h"
#include "sim/fpga.h"
#include "sim/fpga_regs.h"
#include "sim/signal.h"
#include "sim/stream_engine.h"
#include "tests/support/booted_unit.h"
#include "tests/support/manual_clock.h"
#include "tests/support/spi.h"

namespace {

using namespace sim::fpga;

constexpr u32 kRun = 1u << 24;
constexpr u32 kDivider1kHz = 3125; // at the 100 MHz timebase
constexpr u64 kMs = 1000000;

// Completed blocks, in completion order.
class Sink final : public kernel::DmaCompletion {
public:
    struct Done {
        void* cookie;
        size_t bytes;
    };
    void dma_complete(void* cookie, size_t bytes) override {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_done.push_back({cookie, bytes});
        m_cv.notify_all();
    }
    // Waits (host time) until `count` blocks have completed.
    bool wait_for(size_t count) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cv.wait_for(lock, std::chrono::seconds(20), [&] { return m_done.size() >= count; });
    }
    std::vector<Done> done() {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_done;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<Done> m_done;
};

// Polls (host time) until `ready` holds.
bool eventually(const std::function<bool()>& ready) {
    for (int i = 0; i < 20000; ++i) {
        if (ready())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return ready();
}

class StreamEngineTest : public ::testing::Test {
protected:
    StreamEngineTest() {
        tmtest::BootOptions options;
        options.load_driver = false;
        options.clock = [this] {
            auto clock = std::make_unique<tmtest::ManualClock>(1000);
            m_clock = clock.get();
            m_clock->set(5 * kMs);
            return clock;
        };
        m_unit = std::make_unique<tmtest::BootedUnit>(std::move(options));
    }
    // The engine goes first: it may be filling a block or completing one into the sink.
    ~StreamEngineTest() override { m_unit.reset(); }

    sim::Fpga& fpga() { return m_unit->fpga(); }
    sim::StreamEngine& engine() { return m_unit->unit().stream_engine(); }
    sim::Signals& signals() { return m_unit->unit().signals(); }

    // A block of `bytes` bytes, filled with a pattern, handed to the engine.
    u8* submit(size_t bytes) {
        m_blocks.push_back(std::make_unique<std::vector<u8>>(bytes, 0xAA));
        u8* data = m_blocks.back()->data();
        EXPECT_EQ(engine().submit({data, bytes, data}, &m_sink), 0);
        return data;
    }
    void start(u32 mask, u32 length, u32 divider = kDivider1kHz, u32 mode = 1) {
        m_start_ns = m_clock->now_ns();
        fpga().write(kChannelMask, mask);
        fpga().write(kDivider, divider);
        fpga().write(kTriggerMode, mode);
        fpga().write(kEnable, kRun | length);
    }
    void advance(u64 ns) { m_clock->advance(ns); }
    // Advances the clock and waits until the engine has dealt with every scan of the last started
    // stream due by then (written, dropped or held back by the trigger): what it has not done by
    // then, it does not do without more time.
    void advance_and_settle(u64 ns) {
        advance(ns);
        u64 due = 0;
        ASSERT_TRUE(eventually([&] {
            if (engine().stream_start_ns() != m_start_ns)
                return false;
            due = engine().scans_due(m_clock->now_ns());
            return engine().scans_settled() >= due;
        })) << "due "
            << due << " settled " << engine().scans_settled() << " produced " << engine().scans_produced();
    }
    u64 period_ns() { return engine().scan_time_ns(1) - engine().scan_time_ns(0); }
    static s32 element(const u8* block, size_t scan_bytes, u64 scan, int k) {
        s32 v;
        memcpy(&v, block + scan * scan_bytes + 4 * k, 4);
        return v;
    }
    sim::SignalParams sine(double amplitude, double hz, double noise = 0.0) {
        sim::SignalParams p;
        p.kind = sim::SignalKind::Sine;
        p.amplitude = amplitude;
        p.frequency_hz = hz;
        p.noise_amplitude = noise;
        return p;
    }

    tmtest::ManualClock* m_clock = nullptr;
    std::unique_ptr<tmtest::BootedUnit> m_unit;
    Sink m_sink;
    std::vector<std::unique_ptr<std::vector<u8>>> m_blocks;
    u64 m_start_ns = 0;
};

TEST_F(StreamEngineTest, ScansCarryTheMaskedChannelsInBitOrder) {
    fpga().set_din_inputs(0xA);
    u8* first = submit(4096);
    u8* second = submit(4096);
    start(1u << 1 | 1u << 8 | 1u << 10, 50); // AIN2, MIN1, DIN1
    advance(120 * kMs);
    ASSERT_TRUE(m_sink.wait_for(2));

    const std::vector<Sink::Done> done = m_sink.done();
    EXPECT_EQ(done[0].cookie, first);
    EXPECT_EQ(done[1].cookie, second);
    EXPECT_EQ(done[0].bytes, 50u * 12) << "a block completes at the programmed length";
    EXPECT_EQ(engine().stream_start_ns(), 5 * kMs);
    EXPECT_EQ(period_ns(), 1 * kMs);
    for (u64 n = 0; n < 100; ++n) {
        const u8* block = n < 50 ? first : second;
        const u64 at = n % 50;
        ASSERT_EQ(element(block, 12, at, 0), fpga().ain_counts(1, engine().scan_time_ns(n))) << n;
        ASSERT_EQ(static_cast<u32>(element(block, 12, at, 1)), fpga().min_value(0)) << n;
        ASSERT_EQ(static_cast<u32>(element(block, 12, at, 2)), fpga().din_value()) << n;
    }
    EXPECT_EQ(first[50 * 12], 0xAA) << "nothing beyond the completed scans";
}

TEST_F(StreamEngineTest, AFullBlockHoldsWholeScansOnly) {
    submit(100);
    start(0x7, 0); // three AIN channels: 12-byte scans, no length limit
    advance(20 * kMs);
    ASSERT_TRUE(m_sink.wait_for(1));
    EXPECT_EQ(m_sink.done()[0].bytes, 96u);
}

// The sample tick (timebase / (32 x divider)) waits for the chips' next conversion: from a tick
// as fast as the conversions up, there is a scan per conversion; a slower tick takes the first
// conversion at or after each of its ticks; chips that do not convert leave the tick alone.
struct RateCase {
    const char* name;
    u32 timebase;
    u32 divider;
    u32 chip_mhz; // 0: the first chip held in reset
    u64 advance_ns;
    u64 scans;
    u64 second_scan_ns; // the time of scan 1 after scan 0
};

class StreamEngineRate : public StreamEngineTest, public ::testing::WithParamInterface<RateCase> {};

TEST_P(StreamEngineRate, ScansComeAtTheConversionsTheTickAdmits) {
    const RateCase& rc = GetParam();
    fpga().set_timebase_hz(rc.timebase);
    if (rc.chip_mhz != 0)
        tmtest::chip_set_rate(m_unit->adc(0), rc.chip_mhz);
    else
        m_unit->adc(0).set_reset(true);
    for (int i = 0; i < 8; ++i)
        submit(1 << 20);
    start(1u << 10, 0, rc.divider);
    advance_and_settle(rc.advance_ns);
    EXPECT_EQ(engine().scans_produced(), rc.scans);
    EXPECT_EQ(engine().overruns(), 0u);
    EXPECT_EQ(period_ns(), rc.second_scan_ns);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StreamEngineRate,
    ::testing::Values(
        RateCase{"TickAndChipsAtOneKilohertz", 100000000, 3125, 1000000, 250 * kMs, 251, kMs},
        // The divider rounded down, 1562: a tick every 499840 ns waits for the
        // conversions every 500 us.
        RateCase{"AFasterTickFollowsTheChips", 100000000, 1562, 2000000, 1000 * kMs, 2001, kMs / 2},
        // 33333 conversions per second: 30000.3 ns apart, rounded down per scan.
        RateCase{"AnUnevenRate", 100000000, 93, 33333000, 1000 * kMs, 33334, 30000},
        RateCase{"TheFullRate", 100000000, 2, 1496000000, 1 * kMs, 1497, 668},
        // 7 Hz asked of chips held at 10 Hz: ticks 142.85696 ms apart each take the
        // next conversion, 70.0000627 scans in 10 s.
        RateCase{"ASlowerTickTakesTheNextConversion", 100000000, 446428, 10000, 10000 * kMs, 71, 200 * kMs},
        // A tick every 1374.39 s: the period does not fit 64 bits of ns x timebase.
        RateCase{"TheLargestDivider", 100000000, 0xFFFFFFFF, 1000000, 3000000 * kMs, 3, 1374390 * kMs},
        // No conversions: the tick alone, 2000.64 scans per second.
        RateCase{"ChipsInResetLeaveTheTick", 100000000, 1562, 0, 1000 * kMs, 2001, 499840}),
    [](const ::testing::TestParamInfo<RateCase>& info) { return std::string(info.param.name); });

TEST_F(StreamEngineTest, ScansWithoutAFreeBlockAreCountedAsOverruns) {
    start(0x1, 10);
    advance_and_settle(1000 * kMs);
    EXPECT_EQ(engine().overruns(), 1001u);
    EXPECT_EQ(engine().scans_produced(), 0u);

    u8* block = submit(4096);
    advance(11 * kMs);
    ASSERT_TRUE(m_sink.wait_for(1));
    // The block takes the scans due after it arrived (1001 to 1010), not the dropped ones; the
    // last due scan (1011) finds no block again.
    EXPECT_EQ(element(block, 4, 0, 0), fpga().ain_counts(0, engine().scan_time_ns(1001)));
    EXPECT_EQ(element(block, 4, 9, 0), fpga().ain_counts(0, engine().scan_time_ns(1010)));
    EXPECT_TRUE(eventually([&] { return engine().overruns() == 1002; })) << engine().overruns();
    EXPECT_EQ(engine().scans_produced(), 10u);
}

TEST_F(StreamEngineTest, StoppingAndTerminatingLeaveTheBlocksAlone) {
    u8* kept = submit(4096);
    start(0x1, 0);
    advance_and_settle(10 * kMs);
    const u64 produced = engine().scans_produced();
    ASSERT_EQ(produced, 11u);

    fpga().write(kEnable, 0);
    advance(50 * kMs);
    start(0x1, 0);
    advance_and_settle(10 * kMs);
    EXPECT_EQ(engine().scans_produced(), 2 * produced) << "no scans while the run bit was clear";

    fpga().write(kEnable, 0);
    engine().terminate_all();
    memset(kept, 0x55, 4096);
    start(0x1, 0);
    advance_and_settle(50 * kMs);
    EXPECT_EQ(engine().scans_produced(), 2 * produced) << "the dropped block is never filled";
    EXPECT_EQ(engine().overruns(), 51u);
    EXPECT_EQ(kept[0], 0x55);
    EXPECT_TRUE(m_sink.done().empty());
}

TEST_F(StreamEngineTest, ARestartRefillsAPartlyFilledBlockFromItsStart) {
    u8* block = submit(4 * 20);
    start(0x1, 0);
    advance_and_settle(4 * kMs); // 5 of the block's 20 scans
    fpga().write(kEnable, 0);
    advance(1000 * kMs);
    start(0x1, 0);
    advance(30 * kMs);
    ASSERT_TRUE(m_sink.wait_for(1));
    EXPECT_EQ(m_sink.done()[0].bytes, 80u);
    EXPECT_EQ(engine().stream_start_ns(), 1009 * kMs);
    for (u64 n = 0; n < 20; ++n)
        ASSERT_EQ(element(block, 4, n, 0), fpga().ain_counts(0, engine().scan_time_ns(n))) << n;
}

TEST_F(StreamEngineTest, NoSampleClockProducesNothing) {
    submit(4096);
    start(0x1, 0, 0);
    advance(50 * kMs);
    // A stream with a sample clock after it: its scans are the first the engine deals with.
    start(0x1, 0);
    advance_and_settle(10 * kMs);
    EXPECT_EQ(engine().scans_produced() + engine().overruns(), 11u) << "nothing without a sample clock";
}

// A trigger scenario: the stream waits or is gated, and runs once its trigger has come. Each
// step sets the digital inputs (when given), advances unit time and lets the engine settle, and
// then expects the scans written so far; held-back scans are never overruns.
struct TriggerStep {
    int din_inputs; // the digital input levels before the step, or -1 to leave them
    u64 advance_ns;
    u64 produced;
};

struct TriggerCase {
    const char* name;
    u32 mode;
    u32 source = 0;
    int square_channel = -1; // the analog input carrying a 10 Hz square wave of 1 V, rising at 0,
                             // 100, 200 ... ms of unit time
    int edge_channel = -1;   // MultiEdge: the channel whose trigger register holds edge_word
    u32 edge_word = 0;       // edge in bits 24..25, 24-bit level below
    u64 start_ns = 5 * kMs;  // unit time the stream starts at
    u32 din_before = 0;      // the digital inputs at the start
    std::vector<TriggerStep> steps;
};

void PrintTo(const TriggerCase& c, std::ostream* os) {
    *os << c.name;
}

class StreamEngineTrigger : public StreamEngineTest, public ::testing::WithParamInterface<TriggerCase> {};

TEST_P(StreamEngineTrigger, ScansWaitForTheTriggerAndRunFromIt) {
    const TriggerCase& tc = GetParam();
    if (tc.square_channel >= 0) {
        sim::SignalParams square;
        square.kind = sim::SignalKind::Square;
        square.amplitude = 1.0;
        square.frequency_hz = 10.0;
        signals().set(tc.square_channel, square);
    }
    submit(1 << 20);
    m_clock->set(tc.start_ns);
    fpga().set_din_inputs(tc.din_before);
    fpga().write(kTriggerSource, tc.source);
    fpga().write(kTriggerLevel, 0);
    if (tc.edge_channel >= 0)
        fpga().write(channel_trigger(tc.edge_channel), tc.edge_word);
    start(0x1, 0, kDivider1kHz, tc.mode);
    for (size_t i = 0; i < tc.steps.size(); ++i) {
        const TriggerStep& step = tc.steps[i];
        SCOPED_TRACE("step " + std::to_string(i));
        if (step.din_inputs >= 0)
            fpga().set_din_inputs(static_cast<u32>(step.din_inputs));
        advance_and_settle(step.advance_ns);
        EXPECT_EQ(engine().scans_produced(), step.produced);
        EXPECT_EQ(engine().overruns(), 0u) << "held-back scans are no overruns";
    }
}

// Modes: 2 Posedge, 4 HighLevel, 6 MultiEdge. Sources: 0 and 1 the digital lines 1 and 2, 6 AIN1.
// Sources 0 and 1 are the digital lines 1 and 2.
INSTANTIATE_TEST_SUITE_P(
    Cases, StreamEngineTrigger,
    ::testing::Values(
        // Line 2 is sampled once per pass: the scans due while it is low wait; the first pass that
        // finds it high starts the stream, which then runs on whatever the line does.
        TriggerCase{.name = "AnEdgeOnALineStartsTheStream",
                    .mode = kTriggerPosedge,
                    .source = 1,
                    .steps = {{-1, 50 * kMs, 0}, {0x2, 1 * kMs, 1}, {0x0, 20 * kMs, 21}}},
        // Line 1 high lets scans through, low holds them back.
        TriggerCase{.name = "ALevelModeGatesTheStream",
                    .mode = kTriggerHighLevel,
                    .source = 0,
                    .din_before = 0x1,
                    .steps = {{-1, 10 * kMs, 11}, {0x0, 50 * kMs, 11}, {0x1, 5 * kMs, 16}}},
        // The stream starts on the high half of the square wave with scans half-way between ms:
        // the scans at 20.5 .. 99.5 ms wait for the rise at 100 ms, then come those at 100.5,
        // 101.5 and 102.5 ms.
        TriggerCase{.name = "AnAnalogEdgeTriggersAtTheCrossingScan",
                    .mode = kTriggerPosedge,
                    .source = kSourceAinFirst,
                    .square_channel = 0,
                    .start_ns = 20 * kMs + kMs / 2,
                    .steps = {{-1, 79 * kMs, 0}, {-1, 3 * kMs, 3}}},
        // AIN3 falls at 50, 150 ... ms and its register asks for a Negedge at level 0: the scans at
        // 0.5 .. 49.5 ms wait.
        TriggerCase{.name = "MultiEdgeWatchesEachChannelsOwnLevelAndEdge",
                    .mode = kTriggerMultiEdge,
                    .square_channel = 2,
                    .edge_channel = 2,
                    .edge_word = kEdgeNegedge << 24,
                    .start_ns = kMs / 2,
                    .steps = {{-1, 49 * kMs, 0}, {-1, 1 * kMs, 1}}},
        TriggerCase{.name = "MultiEdgeWithoutAnyEdgeRunsAtOnce",
                    .mode = kTriggerMultiEdge,
                    .steps = {{-1, 9 * kMs, 10}}}),
    [](const ::testing::TestParamInfo<TriggerCase>& info) { return std::string(info.param.name); });

struct TableCase {
    const char* name;
    bool tables;
    double noise;
    double ain2_hz; // 141.42... has no period at 1 kHz: that channel is converted per sample
};

class StreamEngineValues : public StreamEngineTest, public ::testing::WithParamInterface<TableCase> {};

TEST_P(StreamEngineValues, EverySampleIsTheChannelsConversionAtItsScanTime) {
    const TableCase& tc = GetParam();
    signals().set(0, sine(3.0, 8.0, tc.noise)); // a period of 125 scans
    signals().set(1, sine(1.0, tc.ain2_hz, tc.noise));
    sim::SignalParams dc;
    dc.offset = -1.25;
    dc.noise_amplitude = tc.noise;
    signals().set(3, dc);
    fpga().set_din_inputs(0x6);
    engine().set_signals(tc.tables ? &signals() : nullptr);
    std::vector<u8*> blocks;
    for (int i = 0; i < 3; ++i)
        blocks.push_back(submit(16 * 500));
    start(0x40B, 500); // AIN1, AIN2, AIN4, DIN1
    advance(1600 * kMs);
    ASSERT_TRUE(m_sink.wait_for(3));
    const int channels[] = {0, 1, 3};
    for (u64 n = 0; n < 1500; ++n) {
        for (int k = 0; k < 3; ++k)
            ASSERT_EQ(element(blocks[n / 500], 16, n % 500, k),
                      fpga().ain_counts(channels[k], engine().scan_time_ns(n)))
                << "scan " << n << " element " << k;
        ASSERT_EQ(static_cast<u32>(element(blocks[n / 500], 16, n % 500, 3)), fpga().din_value()) << n;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, StreamEngineValues,
                         ::testing::Values(TableCase{"Converted", false, 0.0, 141.4213562373095},
                                           TableCase{"TablesAndConversion", true, 0.0, 141.4213562373095},
                                           // Every channel periodic: after the first periods the
                                           // scans are interleaved from the tables.
                                           TableCase{"TablesReplayed", true, 0.0, 40.0},
                                           // Noise repeats with the table, which is longer than this run.
                                           TableCase{"TablesWithNoise", true, 0.001, 40.0}),
                         [](const ::testing::TestParamInfo<TableCase>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(StreamEngineTest, ASignalChangeIsPickedUpWhileStreaming) {
    engine().set_signals(&signals());
    signals().set(0, sine(1.0, 10.0));
    submit(4 * 100);
    u8* second = submit(4 * 100);
    start(0x1, 100);
    advance(99 * kMs);
    ASSERT_TRUE(m_sink.wait_for(1));
    signals().set(0, sine(2.0, 20.0));
    advance(100 * kMs);
    ASSERT_TRUE(m_sink.wait_for(2));
    for (u64 n = 0; n < 100; ++n)
        ASSERT_EQ(element(second, 4, n, 0), fpga().ain_counts(0, engine().scan_time_ns(100 + n))) << n;
}

// What else a channel's counts depend on, the chip's calibration and a hardware-side pin, is
// picked up as well: the stream keeps agreeing with the latest-value register.
TEST_F(StreamEngineTest, ACalibrationOrPinChangeIsPickedUpWhileStreaming) {
    engine().set_signals(&signals());
    sim::SignalParams dc;
    dc.offset = 1.0;
    signals().set(0, dc);
    u8* blocks[3] = {submit(4 * 100), submit(4 * 100), submit(4 * 100)};
    start(0x1, 100);
    advance(99 * kMs);
    ASSERT_TRUE(m_sink.wait_for(1));
    // Gain 1.5 (G = 524287) on the first chip's channel 0.
    m_unit->adc(0).poke(0x27, 0xFF);
    m_unit->adc(0).poke(0x28, 0xFF);
    m_unit->adc(0).poke(0x29, 0x17);
    advance(100 * kMs);
    ASSERT_TRUE(m_sink.wait_for(2));
    fpga().poke(latest_sample(0), 12345);
    advance(100 * kMs);
    ASSERT_TRUE(m_sink.wait_for(3));
    for (u64 n = 0; n < 100; ++n) {
        ASSERT_EQ(element(blocks[0], 4, n, 0), 256000) << n; // 1 V at the power-on gain 0.125
        ASSERT_EQ(element(blocks[1], 4, n, 0), 384000) << n;
        ASSERT_EQ(element(blocks[2], 4, n, 0), 12345) << n;
    }
    EXPECT_EQ(static_cast<s32>(fpga().read(latest_sample(0))), 12345);
}

// A played file: a recording at the scan rate meets sample n at scan n from the stream's start,
// looping or holding its last sample; one at another rate is held between its samples; one with
// noise carries it in codes, within a converter step of the latest-value register. Every other
// value agrees with that register at its time.
TEST_F(StreamEngineTest, AFilePlaysFromTheStreamsStartSampleAndHold) {
    engine().set_signals(&signals());
    std::vector<float> ramp(250);
    for (size_t i = 0; i < ramp.size(); ++i)
        ramp[i] = 0.01f * static_cast<float>(i) - 1.0f;
    ramp[7] = 40.0f; // beyond the range: clipped as the converter clips
    auto at_scan_rate = std::make_shared<const sim::SignalFile>("ramp:1", ramp, 1.0 * kMs);
    auto slower = std::make_shared<const sim::SignalFile>("ramp:1", ramp, 2.5 * kMs);
    auto play = [&](int c, std::shared_ptr<const sim::SignalFile> file, bool loop, double noise) {
        sim::SignalParams p;
        p.kind = sim::SignalKind::File;
        p.file = std::move(file);
        p.file_loop = loop;
        p.file_scale = 2.0;
        p.noise_amplitude = noise;
        signals().set(c, p);
    };
    play(0, at_scan_rate, true, 0.0);
    play(1, at_scan_rate, false, 0.0);
    play(2, slower, true, 0.0);
    play(3, at_scan_rate, true, 0.001);
    advance(3 * kMs); // the files were set earlier than the stream starts
    for (const u32 mask : {0xFu, 0x7u}) {
        SCOPED_TRACE(mask);
        const int channels = __builtin_popcount(mask);
        const size_t scan_bytes = 4 * static_cast<size_t>(channels);
        const size_t first = m_sink.done().size();
        std::vector<u8*> blocks;
        for (int i = 0; i < 3; ++i)
            blocks.push_back(submit(scan_bytes * 200));
        start(mask, 200);
        advance(650 * kMs);
        ASSERT_TRUE(m_sink.wait_for(first + 3));
        fpga().write(kEnable, 0);
        EXPECT_EQ(signals().get(0).file_start_ns, engine().stream_start_ns());
        for (u64 n = 0; n < 600; ++n) {
            const u8* block = blocks[n / 200];
            const u64 t = engine().scan_time_ns(n);
            const size_t expected_index[] = {n % 250, std::min<size_t>(n, 249), (n * 2 / 5) % 250};
            for (int k = 0; k < 3; ++k)
                ASSERT_EQ(element(block, scan_bytes, n % 200, k),
                          fpga().convert(k, 2.0 * ramp[expected_index[k]]))
                    << "scan " << n << " channel " << k;
            for (int k = 0; k < 3; ++k)
                ASSERT_EQ(element(block, scan_bytes, n % 200, k), fpga().ain_counts(k, t))
                    << "scan " << n << " channel " << k;
            if (channels == 4) {
                ASSERT_LE(std::abs(element(block, scan_bytes, n % 200, 3) - fpga().ain_counts(3, t)), 1)
                    << "scan " << n;
            }
        }
        EXPECT_EQ(element(blocks[0], scan_bytes, 7, 0), fpga().convert(0, 1000.0))
            << "the converter's full scale";
    }
}

// What the stream played goes with it: a recording whose input was given another signal while
// the stream ran is let go at the engine's next pass, and the one still playing once the stream
// has stopped, when its input is given another signal, is held by nobody.
TEST_F(StreamEngineTest, ARecordingNoInputPlaysIsFreedWhenTheStreamStopsOrTheInputChanges) {
    engine().set_signals(&signals());
    std::weak_ptr<const sim::SignalFile> changed, stopped;
    {
        auto a = std::make_shared<const sim::SignalFile>("a:1", std::vector<float>(997, 0.25f), 1.0 * kMs);
        auto b = std::make_shared<const sim::SignalFile>("b:1", std::vector<float>(1003, 0.5f), 1.0 * kMs);
        changed = a;
        stopped = b;
        for (auto [c, file] : {std::pair{0, a}, std::pair{1, b}}) {
            sim::SignalParams p;
            p.kind = sim::SignalKind::File;
            p.file = file;
            signals().set(c, p);
        }
    }
    for (int i = 0; i < 4; ++i)
        submit(8 * 100);
    start(0x3, 100);
    advance_and_settle(37 * kMs);
    signals().set(0, sine(1.0, 10.0));
    advance_and_settle(11 * kMs);
    EXPECT_TRUE(changed.expired());
    EXPECT_FALSE(stopped.expired()); // still playing
    fpga().write(kEnable, 0);
    signals().set(1, sine(1.0, 10.0));
    EXPECT_TRUE(eventually([&] { return stopped.expired(); }));
}

// Recordings slower than the scans at the full rate's uneven scan period, on several channels at
// once: channels of one spacing and start share the runs of scans that hold a sample, another
// spacing or start has runs of its own, and every run may cross a pass, a piece or a block, wrap
// the file or hold its last sample to the end of the stream. Interleaved with the other files,
// and written channel by channel while a noisy sine's table is still being made.
TEST_F(StreamEngineTest, RecordingsSlowerThanTheScansHoldEachSampleAcrossPassesAndBlocks) {
    engine().set_signals(&signals());
    fpga().set_timebase_hz(95744000);                  // divider 2: a tick every 668.45 ns
    tmtest::chip_set_rate(m_unit->adc(0), 1496000000); // and a conversion as often
    auto recording = [](size_t size, double rate, float scale) {
        std::vector<float> samples(size);
        for (size_t i = 0; i < size; ++i)
            samples[i] = scale * static_cast<float>(static_cast<int>(i % 17) - 8);
        return std::make_shared<const sim::SignalFile>("rec:1", std::move(samples), 1e9 / rate);
    };
    struct Channel {
        std::shared_ptr<const sim::SignalFile> file;
        bool loop;
    };
    const Channel channels[] = {
        {recording(100, 48000, 0.1f), true},    // wraps inside a block
        {recording(37, 48000, 0.05f), true},    // the same spacing, wrapping more often
        {recording(37, 48000, 0.07f), false},   // the same spacing, then its last sample
        {recording(100, 48000, 0.03f), true},   // the first spacing, started later below
        {recording(100, 44100, 0.1f), true},    // another spacing
        {recording(9, 8000, 0.2f), false},      // 187 scans a sample, then its last
        {recording(1001, 3000000, 0.1f), true}, // faster than the scans
    };
    for (int c = 0; c < 7; ++c) {
        sim::SignalParams p;
        p.kind = sim::SignalKind::File;
        p.file = channels[c].file;
        p.file_loop = channels[c].loop;
        signals().set(c, p);
    }
    signals().set(7, sine(1.0, 1000.0, 0.001));
    constexpr u64 kScans = 1000;
    constexpr int kBlocks = 6;
    for (const u32 mask : {0x7Fu, 0xFFu}) {
        SCOPED_TRACE(mask);
        const size_t scan_bytes = 4 * static_cast<size_t>(__builtin_popcount(mask));
        const size_t first = m_sink.done().size();
        std::vector<u8*> blocks;
        for (int i = 0; i < kBlocks; ++i)
            blocks.push_back(submit(scan_bytes * kScans));
        start(mask, kScans, 2);
        // AIN4's recording starts 1.234 ms into the stream; until then it plays its first sample,
        // as it did from the stream's start.
        sim::SignalParams later = signals().get(3);
        later.file_start_ns = m_start_ns + 1234000;
        signals().set(3, later);
        while (m_sink.done().size() < first + kBlocks)
            advance_and_settle(370000); // passes end anywhere in a run
        fpga().write(kEnable, 0);
        for (u64 n = 0; n < kScans * kBlocks; ++n) {
            const u64 t = engine().scan_time_ns(n);
            for (int k = 0; k < 7; ++k)
                ASSERT_EQ(element(blocks[n / kScans], scan_bytes, n % kScans, k), fpga().ain_counts(k, t))
                    << "scan " << n << " channel " << k;
        }
        // AIN3 and AIN6 played out; another stream plays them from the start again.
        for (const int k : {2, 5}) {
            const sim::SignalFile& file = *channels[k].file;
            EXPECT_EQ(element(blocks.back(), scan_bytes, kScans - 1, k),
                      fpga().convert(k, file.data()[file.size() - 1]))
                << "channel " << k;
        }
    }
}

// The noise on a played file is added to its codes: within one converter step of converting the
// noisy input, where a sample is held for many scans, where a file has played out, where a short
// file at the scan rate repeats, and where samples cross the range's ends, the sum clipping as the
// input does.
TEST_F(StreamEngineTest, NoiseOnAPlayedFileIsWithinAStepOfConvertingTheNoisyInput) {
    engine().set_signals(&signals());
    fpga().set_timebase_hz(95744000);
    tmtest::chip_set_rate(m_unit->adc(0), 1496000000);
    const double range = fpga().slope(0).range_volts;
    ASSERT_GT(range, 0.0);
    auto recording = [](size_t size, double rate) {
        std::vector<float> samples(size);
        for (size_t i = 0; i < size; ++i)
            samples[i] = static_cast<float>(static_cast<int>(i % 17) - 8) / 8.0f; // -1 .. 1
        return std::make_shared<const sim::SignalFile>("rec:1", std::move(samples), 1e9 / rate);
    };
    struct Case {
        std::shared_ptr<const sim::SignalFile> file;
        bool loop;
        double scale;
    };
    const Case cases[] = {
        {recording(100, 48000), true, 1.5 * range},    // held for 31 scans, beyond the range at both ends
        {recording(9, 8000), false, 0.5 * range},      // held, then played out
        {recording(100, 1496000), true, 1.2 * range},  // at the scan rate, repeating
        {recording(100, 1496000), false, 0.9 * range}, // at the scan rate, then played out
    };
    for (int c = 0; c < 4; ++c) {
        sim::SignalParams p;
        p.kind = sim::SignalKind::File;
        p.file = cases[c].file;
        p.file_loop = cases[c].loop;
        p.file_scale = cases[c].scale;
        p.noise_amplitude = 0.002 * range;
        signals().set(c, p);
    }
    constexpr u64 kScans = 1000;
    constexpr int kBlocks = 6;
    std::vector<u8*> blocks;
    for (int i = 0; i < kBlocks; ++i)
        blocks.push_back(submit(16 * kScans));
    start(0xF, kScans, 2);
    while (m_sink.done().size() < kBlocks)
        advance_and_settle(370000);
    fpga().write(kEnable, 0);
    for (int k = 0; k < 4; ++k) {
        SCOPED_TRACE(k);
        int differs = 0; // scans whose noise moved them off the plain sample's code
        for (u64 n = 0; n < kScans * kBlocks; ++n) {
            const s32 got = element(blocks[n / kScans], 16, n % kScans, k);
            ASSERT_LE(std::abs(got - fpga().ain_counts(k, engine().scan_time_ns(n))), 1) << "scan " << n;
            const sim::SignalFile& file = *cases[k].file;
            const u64 pos =
                std::min<u64>(file.position(engine().scan_time_ns(n) - engine().stream_start_ns()),
                              cases[k].loop ? ~0ull : file.size() - 1);
            differs += got != fpga().convert(k, cases[k].scale * file.data()[pos % file.size()]);
        }
        EXPECT_GT(differs, 3000) << "the noise is there";
    }
}

TEST_F(StreamEngineTest, UnpacedFillsEveryBlockWithoutWaitingForTheClock) {
    engine().set_pacing(sim::Pacing::Unpaced);
    engine().set_signals(&signals());
    std::vector<u8*> blocks;
    for (int i = 0; i < 4; ++i)
        blocks.push_back(submit(44 * 1000));
    start(0x7FF, 0);
    ASSERT_TRUE(m_sink.wait_for(4));
    for (const Sink::Done& d : m_sink.done())
        EXPECT_EQ(d.bytes, 44u * 1000);
    EXPECT_EQ(element(blocks[3], 44, 999, 0), fpga().ain_counts(0, engine().scan_time_ns(3999)));
    EXPECT_EQ(m_clock->now_ns(), 5 * kMs) << "unit time did not move";
}

} // namespace

TEST_F(StreamEngineTest, ASlowStreamHandsOverAPartlyFilledBlockAfterTheFlushTime) {
    u8* first = submit(4096);
    u8* second = submit(4096);
    start(0x1, 1000, kDivider1kHz * 100); // 10 scans per second, blocks of up to 1000 scans
    advance_and_settle(50 * kMs);
    EXPECT_TRUE(m_sink.done().empty()) << "a block younger than the flush time is kept";

    advance(60 * kMs); // scan 0 is now 110 ms old
    ASSERT_TRUE(m_sink.wait_for(1));
    const std::vector<Sink::Done> done = m_sink.done();
    EXPECT_EQ(done[0].cookie, first);
    EXPECT_EQ(done[0].bytes, 2u * 4) << "scans 0 and 1, whole scans only";
    EXPECT_EQ(element(first, 4, 0, 0), fpga().ain_counts(0, engine().scan_time_ns(0)));
    EXPECT_EQ(element(first, 4, 1, 0), fpga().ain_counts(0, engine().scan_time_ns(1)));

    advance(200 * kMs);
    ASSERT_TRUE(m_sink.wait_for(2));
    EXPECT_EQ(m_sink.done()[1].cookie, second);
    EXPECT_EQ(element(second, 4, 0, 0), fpga().ain_counts(0, engine().scan_time_ns(2)))
        << "the next block goes on with the next scan";
}

// The trigger output pulses when the trigger opens: once at the start in the Default mode, at the
// crossing in an edge mode, and each time a level mode lets scans through again.
TEST_F(StreamEngineTest, TheTriggerOutputPulsesWhenTheTriggerOpens) {
    submit(1 << 20);
    fpga().write(kTriggerOutputWidth, 500000); // 5 ms
    start(0x1, 0, kDivider1kHz, kTriggerDefault);
    ASSERT_TRUE(eventually([&] { return fpga().trigger_output_pulses().count == 1; }));
    sim::Fpga::TriggerPulses pulses = fpga().trigger_output_pulses();
    EXPECT_EQ(pulses.last_start_ns, engine().scan_time_ns(0));
    EXPECT_EQ(pulses.last_width_ticks, 500000u);
    EXPECT_EQ(pulses.last_width_ns, 5 * kMs);
    advance_and_settle(20 * kMs);
    EXPECT_EQ(fpga().trigger_output_pulses().count, 1u) << "a running stream does not pulse again";
}

TEST_F(StreamEngineTest, TheTriggerOutputPulsesAtAnEdgeAndAtEachReopeningOfALevel) {
    submit(1 << 20);
    fpga().write(kTriggerSource, 2); // DIO line 3
    start(0x1, 0, kDivider1kHz, kTriggerPosedge);
    advance(20 * kMs);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(fpga().trigger_output_pulses().count, 0u) << "waiting for the edge";
    fpga().set_din_input(2, 1);
    ASSERT_TRUE(eventually([&] {
        advance(1 * kMs);
        return fpga().trigger_output_pulses().count == 1;
    }));
    fpga().set_din_input(2, 0);
    fpga().set_din_input(2, 1);
    advance(20 * kMs);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(fpga().trigger_output_pulses().count, 1u);

    fpga().write(kEnable, 0);
    fpga().clear_trigger_output_pulses();
    start(0x1, 0, kDivider1kHz, kTriggerHighLevel);
    for (u64 expected = 1; expected <= 3; ++expected) {
        fpga().set_din_input(2, 1);
        ASSERT_TRUE(eventually([&] {
            advance(1 * kMs);
            return fpga().trigger_output_pulses().count == expected;
        }));
        fpga().set_din_input(2, 0);
        advance(5 * kMs);
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    EXPECT_EQ(fpga().trigger_output_pulses().count, 3u);
}
