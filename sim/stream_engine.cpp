// The FPGA sample stream engine. A thread of its own produces the scans that are due (paced by the
// unit's clock, or as fast as blocks arrive) straight into the submitted blocks, completing each
// block when it is full, holds the programmed buffer length, or has held scans for 100 ms of unit
// time (the DMA's flush timer). The trigger mode and source gate the
// stream: see sim/README.md for the model.
#include "sim/stream_engine.h"

#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "kernel/errno.h"
#include "sim/fpga.h"
#include "sim/fpga_regs.h"
#include "sim/signal.h"

namespace sim {

namespace {

using namespace fpga;

inline constexpr u32 kTicksPerScan = 32; // the sample tick divides the timebase by 32 x divider
// One conversion period of the chips, in ns, is this over their rate in millihertz.
inline constexpr u64 kNsPerMillihertz = 1000000000000ull;
// A recording whose spacing is within this part of the scan period plays one sample per scan.
inline constexpr double kSameSpacing = 1e-6;

// Periodic tables: at most this many scans per channel (1 MiB), and at least kNoiseTableScans when
// the signal carries noise, so that its repetition is not obvious.
inline constexpr u64 kMaxTableScans = 262144;
inline constexpr u64 kNoiseTableScans = 65536;
// Channel-major filling works on pieces of about this many bytes, which stay in the first-level cache.
inline constexpr size_t kPieceBytes = 16384;
inline constexpr u64 kMaxPieceScans = kPieceBytes / sizeof(s32);
// Unpaced mode and the paced thread never let a stream stall the engine: a pass that produced
// nothing waits at least this long (host time).
inline constexpr auto kIdleWait = std::chrono::microseconds(200);
// Paced wake-up step: 1 ms of unit time, stretched so that the thread sleeps at least 100 us of
// host time, and at most 1 s of unit time.
inline constexpr u64 kMinStepNs = 1000000;
inline constexpr u64 kMaxStepNs = 1000000000;
inline constexpr u64 kMinHostStepNs = 100000;
// The DMA's flush timer: a block that has held scans for this long (unit time) is handed over
// partly filled, so a reader that asked for more scans than arrive in that time gets data promptly.
inline constexpr u64 kFlushNs = 100000000;

// The write observer's way to the engine; emptied when the engine goes.
struct Mailbox {
    // Serialises the observer's delivery with the engine's going away.
    std::mutex m;
    StreamEngine::Impl* target = nullptr;
};

struct Transfer {
    kernel::DmaTransfer transfer;
    kernel::DmaCompletion* completion;
};

enum class Source { Ain, Min1, Min2, Din1 };

// One element of the scan. AIN elements come from a table of one period of the channel's samples
// (filled as the first period streams by, then copied), or, when the signal has no period that fits,
// from a conversion per sample. MIN and DIN elements hold the value sampled once per pass.
struct Element {
    Source source = Source::Ain;
    int channel = 0;
    std::vector<s32> table; // period entries, then a copy of the first kMaxPieceScans
    u64 period = 0;         // scans; 0: convert every sample
    u64 built = 0;          // entries of the period filled
    u64 base = 0;           // scan number of table entry 0
    bool known = false;
    SignalParams params;
    Fpga::AnalogPath path; // the channel's analog path the table was made with
    u32 held = 0;
    std::vector<s32> held_run; // the held value, once per scan of a piece
    // A played file (params.file): each scan takes the file sample its time falls on, converted
    // once per sample into `codes` (kUnconverted until first played), written into `run`.
    bool playing = false;
    std::vector<s32> codes;
    std::vector<s32> run;
    u64 wrap_base = 0;  // a multiple of the file's size at or below the last looped position
    u64 converted = 0;  // entries of `codes` converted so far
    bool ended = false; // `run` holds the last sample throughout: a file played out, not looping
    // A file at the scan rate: scan first_scan + i plays sample i (the scans before hold sample 0).
    bool at_scan_rate = false;
    u64 first_scan = 0;
    // A played file's noise, in codes at the channel's slope, added to its codes per scan: entry i
    // is scan base + i's (kNoiseTableScans of them, repeating, then a copy of the first
    // kMaxPieceScans and kRunBlock), empty without noise; noise_bound is its largest size. With
    // noise, the codes of samples beyond the range go on along the slope, so that the sums clip
    // at the range's codes as the input clips.
    std::vector<s32> noise;
    s32 noise_bound = 0;
    std::vector<s32> noisy;
    Fpga::Slope slope;
};

// No conversion gives this: codes saturate at 24 bits.
inline constexpr s32 kUnconverted = std::numeric_limits<s32>::min();
// A played file's run buffer is written this many entries at a time, past a run's end into the
// next run (which overwrites them) or into as many spare entries after the piece.
inline constexpr u64 kRunBlock = 16;

// The runs of scans of one piece that each hold one file position, for the files of one spacing
// and start: run r covers scans first[r] .. first[r + 1] - 1 of the piece and plays position
// pos[r] (not wrapped); first ends with the piece's length.
struct FileRuns {
    double period_ns = 0;
    u64 file_start = 0;
    u64 t = 0, rem = 0, count = 0; // the piece: its first scan's time and remainder, its length
    std::vector<u64> first;
    std::vector<u64> pos;
};

// Writes c into out[0, len), kRunBlock entries at a time: up to kRunBlock - 1 entries past the end.
inline void fill_blocks(s32* out, u64 len, s32 c) {
    for (u64 i = 0; i < len; i += kRunBlock)
        for (u64 j = 0; j < kRunBlock; ++j)
            out[i + j] = c;
}

using u128 = unsigned __int128;

u128 gcd(u128 a, u128 b) {
    while (b != 0) {
        u128 r = a % b;
        a = b;
        b = r;
    }
    return a;
}

// When the scans of a stream come, after its start. The FPGA's tick waits for the chips' next
// conversion: with the tick at least as fast as the conversions (the divider is rounded down),
// every conversion is a scan, and scan n comes n x num / den ns after the start. With a slower
// tick (the chips held at their slowest rate), scan j is the first conversion at or after tick j,
// conversion ceil(j x tick_num / tick_den) (conversions per tick). The conversions start with the
// stream.
struct ScanClock {
    u128 num = 0, den = 1; // the scan (or conversion) period in ns, in lowest terms
    u128 tick_num = 1, tick_den = 1;
    bool ticked = false;

    // Scan n's time after the start, rounded down to whole ns.
    u64 offset(u64 n) const {
        u128 k = n;
        if (ticked)
            k = (k * tick_num + tick_den - 1) / tick_den;
        return static_cast<u64>(k * num / den);
    }
    // How many scans come at most dt ns after the start.
    u64 due(u64 dt) const {
        const u128 k = u128(dt) * den / num; // the last conversion (scan) by then
        return static_cast<u64>(ticked ? k * tick_den / tick_num : k) + 1;
    }
};

// True when x is an integer but for rounding: a table replays its period for the whole stream, so
// anything coarser would let the phase drift.
bool near_integer(double x) {
    return std::fabs(x - std::round(x)) <= 1e-12 * std::max(1.0, std::fabs(x));
}

} // namespace

struct StreamEngine::Impl {
    Impl(Fpga& fpga, kernel::Clock& clock) : fpga(fpga), clock(clock) {}

    Fpga& fpga;
    kernel::Clock& clock;
    std::atomic<const Signals*> signals{nullptr};
    std::atomic<Pacing> pacing{Pacing::Paced};

    // Guards the queue and the run state below; never held while calling the FPGA model or a
    // completion.
    std::mutex m;
    std::condition_variable cv;
    std::deque<Transfer> queue;
    bool running = false;
    u32 enable_word = 0;
    u64 start_ns = 0;
    u64 generation = 0; // changes at every start
    bool stopping = false;

    // Held by the engine thread while it writes into the front block or completes it, so that
    // terminate_all can wait until no queued memory is touched any more.
    std::mutex fill_m;
    u64 fill_scans = 0;      // scans already in queue.front()
    u64 fill_first_scan = 0; // scan number of the first of them

    std::atomic<u64> overruns{0};
    std::atomic<u64> produced{0};
    // Guards the timeline published for scan_time_ns: the start and scan clock of the last stream.
    mutable std::mutex timeline_m;
    u64 timeline_start = 0;
    ScanClock timeline_clock;
    std::atomic<u64> settled{0}; // scans of that stream dealt with; reset with timeline_start
    std::atomic<clockid_t> cpu_clock{0};
    std::atomic<bool> cpu_clock_valid{false};

    // Engine-thread state of the running stream.
    u64 gen_seen = ~0ull;
    bool active = false;
    ScanClock pace;
    u128 num = 0, den = 1; // pace's period: of the scans, or of the conversions when ticked
    u64 step_ns = 0;       // num / den: scan n + 1 comes this many ns after scan n,
    u64 step_rem = 0;      // and one more when the remainder (num % den per scan) carries
    double scan_ns = 0;    // num / den
    u64 next = 0;          // next scan number
    u32 limit = 0;         // scans per block (0: as many as fit)
    u32 mode = kTriggerDefault;
    bool triggered = false;
    bool have_previous = false;
    s64 previous = 0;
    std::array<s64, kAnalogChannels> previous_ain{};
    std::vector<Element> elements;
    FileRuns file_runs;    // the last piece's, shared by the files it fits
    std::vector<u64> runs; // pairs (first scan, count) accepted by the trigger in one pass
    u64 accepted_end = 0;  // one past the last scan the trigger let through
    bool accepted_any = false;
    u64 start_ns_local = 0;

    std::shared_ptr<Mailbox> mailbox;
    std::thread thread;

    void run();
    bool configure();
    u64 scan_time(u64 n) const { return start_ns_local + pace.offset(n); }
    // Whether a file is slower than the scans: each sample plays for two scans or more.
    bool holds_samples(const SignalFile& file) const { return scan_ns * file.samples_per_ns() < 0.5; }
    void refresh_elements();
    void plan_table(Element& e);
    void plan_file(Element& e, const Signals& s);
    void gate(u64 from, u64 to);
    void pulse_trigger_output();
    void emit(u64 n, u64 count);
    void flush_if_due(u64 now);
    void fill(u8* out, size_t scan_bytes, u64 n, u64 count);
    void fill_element(Element& e, s32* out, size_t stride, u64 n, u64 count);
    const s32* play_file(Element& e, u64 n, u64 count);
    const s32* play_at_scan_rate(Element& e, u64 n, u64 count);
    const s32* play_held(Element& e, u64 n, u64 count);
    const s32* with_scan_noise(Element& e, const s32* codes, u64 n, u64 count);
    s32 plain_code(const Element& e, u64 k);
    void convert_codes(Element& e, u64 from, u64 to);
    const FileRuns& runs_of(const SignalFile& file, u64 file_start, u64 t, u64 rem, u64 count);
    const s32* exact_run(Element& e, u64 t, u64 rem, u64 count);
    s64 source_value(u32 source, u64 n);
};

// ---- Configuration at stream start and per pass.

bool StreamEngine::Impl::configure() {
    u32 word;
    {
        // A block the last stream left partly filled is refilled from its start.
        std::lock_guard<std::mutex> fill_guard(fill_m);
        std::lock_guard<std::mutex> guard(m);
        word = enable_word;
        start_ns_local = start_ns;
        fill_scans = 0;
    }
    const u32 mask = fpga.stored(kChannelMask);
    const u32 divider = fpga.stored(kDivider);
    const u32 timebase = fpga.stored(kTimebase);
    elements.clear();
    for (int bit = 0; bit < kMaskBits; ++bit) {
        if (!(mask & (1u << bit)))
            continue;
        Element e;
        e.channel = bit;
        e.source = bit == kMaskMin1   ? Source::Min1
                   : bit == kMaskMin2 ? Source::Min2
                   : bit == kMaskDin1 ? Source::Din1
                                      : Source::Ain;
        elements.push_back(std::move(e));
    }
    // No channels, or no sample tick (divider or timebase 0): the stream produces nothing.
    if (elements.empty() || divider == 0 || timebase == 0)
        return false;
    // The tick: 32 x divider ticks of the timebase, in ns; 128 bits hold any divider.
    const u128 ticks_ns = u128(kTicksPerScan) * divider * 1000000000u;
    const u128 g = gcd(ticks_ns, timebase);
    const u128 tick_num = ticks_ns / g;
    const u128 tick_den = timebase / g;
    pace = {};
    const u32 mhz = fpga.conversion_rate_mhz();
    if (mhz == 0) {
        // No conversions to wait for: the tick alone paces the scans.
        pace.num = tick_num;
        pace.den = tick_den;
    } else {
        const u128 gc = gcd(kNsPerMillihertz, mhz);
        pace.num = kNsPerMillihertz / gc;
        pace.den = mhz / gc;
        // A tick slower than the conversions admits only some of them.
        const u128 a = tick_num * pace.den;
        const u128 b = tick_den * pace.num;
        if (a > b) {
            const u128 gt = gcd(a, b);
            pace.ticked = true;
            pace.tick_num = a / gt;
            pace.tick_den = b / gt;
        }
    }
    num = pace.num;
    den = pace.den;
    step_ns = static_cast<u64>(num / den);
    step_rem = static_cast<u64>(num % den);
    scan_ns = static_cast<double>(num) / static_cast<double>(den);
    {
        std::lock_guard<std::mutex> guard(timeline_m);
        timeline_start = start_ns_local;
        timeline_clock = pace;
        settled.store(0, std::memory_order_relaxed);
    }
    limit = word & kEnableLengthMask;
    mode = fpga.stored(kTriggerMode);
    triggered = !(mode == kTriggerPosedge || mode == kTriggerNegedge || mode == kTriggerMultiEdge);
    have_previous = false;
    accepted_any = false;
    next = 0;
    file_runs.count = 0; // the scan period may have changed
    return true;
}

// Decides how each AIN element is produced for the present signal and front end.
void StreamEngine::Impl::plan_table(Element& e) {
    e.table.clear();
    e.period = 0;
    e.built = 0;
    e.base = next;
    e.playing = false;
    const Signals* s = signals.load(std::memory_order_acquire);
    e.known = s != nullptr;
    if (!s)
        return;
    SignalParams params = s->get(e.channel);
    // Another recording (or none): the caches of the last one are given back, not kept for it.
    if (params.file != e.params.file) {
        std::vector<s32>().swap(e.codes);
        std::vector<s32>().swap(e.noise);
        std::vector<s32>().swap(e.noisy);
    }
    e.params = std::move(params);
    e.path = fpga.analog_path(e.channel);
    e.codes.clear();
    e.noise.clear();
    if (e.params.kind == SignalKind::File) {
        plan_file(e, *s);
        return;
    }
    // Scan times repeat their rounding to whole nanoseconds every den scans; the signal repeats
    // every whole number of its cycles. Scans that a slow tick admits come too seldom to need
    // a table.
    if (pace.ticked || den > kMaxTableScans)
        return;
    const u64 step = static_cast<u64>(den);
    const bool noisy = e.params.noise_amplitude != 0.0 || e.params.kind == SignalKind::Noise;
    u64 period = 0;
    if (e.params.kind == SignalKind::Dc || e.params.kind == SignalKind::Noise ||
        e.params.frequency_hz == 0.0) {
        period = step;
    } else {
        // Cycles of the signal in `step` scans (step x num / den ns = num ns).
        const double cycles = e.params.frequency_hz * static_cast<double>(num) * 1e-9;
        for (u64 j = 1; j * step <= kMaxTableScans; ++j) {
            if (near_integer(cycles * static_cast<double>(j))) {
                period = j * step;
                break;
            }
        }
    }
    if (period == 0)
        return;
    if (noisy) {
        const u64 want = e.params.kind == SignalKind::Noise ? kMaxTableScans : kNoiseTableScans;
        const u64 times = std::max<u64>(1, std::min(want, kMaxTableScans) / period);
        period *= times;
    }
    e.period = period;
    // The tail repeats the start, so that any piece reads its entries without wrapping.
    e.table.resize(period + kMaxPieceScans);
}

// A file plays through its code cache, its noise added to the codes; with the latest sample pinned
// from the hardware side, or with scans admitted by a slow tick, every sample is converted.
void StreamEngine::Impl::plan_file(Element& e, const Signals& s) {
    if (!e.params.file || e.path.pinned != 0 || pace.ticked)
        return;
    const SignalFile& file = *e.params.file;
    e.playing = true;
    e.run.resize(kMaxPieceScans + kRunBlock);
    e.wrap_base = 0;
    e.converted = 0;
    e.ended = false;
    // At the scan rate, a sample per scan from the first scan at or after the file's start.
    e.at_scan_rate = std::fabs(file.period_ns() / scan_ns - 1.0) <= kSameSpacing;
    const u64 start = e.params.file_start_ns;
    e.first_scan =
        start <= start_ns_local ? 0 : static_cast<u64>((u128(start - start_ns_local) * den + num - 1) / num);
    const u64 size = file.size();
    if (e.params.noise_amplitude == 0.0) {
        e.codes.assign(size, kUnconverted);
        return;
    }
    // A looping file at the scan rate keeps its noise in the cache, which repeats a short file
    // until it spans kNoiseTableScans.
    const u64 repeats = e.at_scan_rate && e.params.file_loop ? (kNoiseTableScans + size - 1) / size : 1;
    e.codes.assign(size * repeats, kUnconverted);
    // The noise the channel's conversions would carry at the scans' times, as codes.
    e.slope = fpga.slope(e.channel);
    e.noise.resize(kNoiseTableScans + kMaxPieceScans + kRunBlock);
    e.noise_bound = 0;
    for (u64 i = 0; i < kNoiseTableScans; ++i) {
        e.noise[i] = static_cast<s32>(std::llround(e.params.noise_amplitude * e.slope.codes_per_volt *
                                                   s.white_noise(e.channel, scan_time(e.base + i))));
        e.noise_bound = std::max(e.noise_bound, std::abs(e.noise[i]));
    }
    std::copy_n(e.noise.begin(), kMaxPieceScans + kRunBlock, e.noise.begin() + kNoiseTableScans);
    e.noisy.resize(kMaxPieceScans);
}

void StreamEngine::Impl::refresh_elements() {
    const Signals* s = signals.load(std::memory_order_acquire);
    for (Element& e : elements) {
        switch (e.source) {
        case Source::Ain: {
            if (e.known != (s != nullptr) ||
                (s && (!same_signal(s->get(e.channel), e.params) || fpga.analog_path(e.channel) != e.path)))
                plan_table(e);
            break;
        }
        case Source::Min1:
            e.held = fpga.min_value(0);
            break;
        case Source::Min2:
            e.held = fpga.min_value(1);
            break;
        case Source::Din1:
            e.held = fpga.din_value();
            break;
        }
    }
}

// ---- Trigger gating.

s64 StreamEngine::Impl::source_value(u32 source, u64 n) {
    if (source <= kSourceDioLast)
        return (fpga.din_value() >> source) & 1;
    if (source == kSourceMin1 || source == kSourceMin2)
        return fpga.min_value(source == kSourceMin2 ? 1 : 0);
    if (source <= kSourceAinLast)
        return fpga.ain_counts(static_cast<int>(source - kSourceAinFirst), scan_time(n));
    return 0;
}

// Collects in `runs` the scans of [from, to) that the trigger lets through.
void StreamEngine::Impl::gate(u64 from, u64 to) {
    runs.clear();
    auto accept = [this](u64 n) {
        if (!runs.empty() && runs[runs.size() - 2] + runs.back() == n)
            ++runs.back();
        else
            runs.insert(runs.end(), {n, 1});
    };
    if (triggered && mode != kTriggerHighLevel && mode != kTriggerLowLevel) {
        if (from < to)
            runs.insert(runs.end(), {from, to - from});
        return;
    }
    const u32 source = fpga.stored(kTriggerSource);
    const u32 level_word = fpga.stored(kTriggerLevel);
    // A digital line compares its level with 1; a MIN source its count with the unsigned level; an
    // analog source its counts with the signed level.
    const bool digital = source <= kSourceDioLast;
    const s64 level = digital                                            ? 1
                      : (source == kSourceMin1 || source == kSourceMin2) ? s64(level_word)
                                                                         : s64(s32(level_word));
    // MultiEdge: each analog channel with an edge in its trigger register watches its own level.
    std::array<u32, kAnalogChannels> edge_words{};
    bool any_edge = false;
    if (mode == kTriggerMultiEdge) {
        for (int c = 0; c < kAnalogChannels; ++c) {
            edge_words[c] = fpga.stored(channel_trigger(c));
            const u32 edge = channel_trigger_edge(edge_words[c]);
            any_edge |= edge == kEdgePosedge || edge == kEdgeNegedge;
        }
        if (!any_edge)
            triggered = true; // nothing to wait for
    }
    // Non-analog sources are sampled once per pass, analog ones at each scan's time.
    const bool per_scan = source >= kSourceAinFirst && source <= kSourceAinLast;
    s64 sampled = per_scan ? 0 : source_value(source, from);
    for (u64 n = from; n < to; ++n) {
        if (triggered && mode != kTriggerHighLevel && mode != kTriggerLowLevel) {
            runs.insert(runs.end(), {n, to - n});
            return;
        }
        if (mode == kTriggerMultiEdge) {
            for (int c = 0; c < kAnalogChannels && !triggered; ++c) {
                const u32 edge = channel_trigger_edge(edge_words[c]);
                if (edge != kEdgePosedge && edge != kEdgeNegedge)
                    continue;
                const s64 lvl = channel_trigger_level(edge_words[c]);
                const s64 v = fpga.ain_counts(c, scan_time(n));
                if (have_previous)
                    triggered = edge == kEdgePosedge ? previous_ain[c] < lvl && v >= lvl
                                                     : previous_ain[c] >= lvl && v < lvl;
                previous_ain[c] = v;
            }
            have_previous = true;
            if (triggered)
                accept(n);
            continue;
        }
        const s64 v = per_scan ? source_value(source, n) : sampled;
        switch (mode) {
        case kTriggerPosedge:
            triggered = have_previous && previous < level && v >= level;
            break;
        case kTriggerNegedge:
            triggered = have_previous && previous >= level && v < level;
            break;
        case kTriggerHighLevel:
            if (v >= level)
                accept(n);
            break;
        case kTriggerLowLevel:
            if (v < level)
                accept(n);
            break;
        default:
            break;
        }
        previous = v;
        have_previous = true;
        if (triggered && (mode == kTriggerPosedge || mode == kTriggerNegedge))
            accept(n);
    }
}

// The trigger output pulses whenever the trigger opens: at the first scan a stream lets through
// (its start in the Default mode, the crossing in an edge mode) and, in the level modes, at each
// scan let through after one held back.
void StreamEngine::Impl::pulse_trigger_output() {
    for (size_t i = 0; i < runs.size(); i += 2) {
        if (!accepted_any || runs[i] != accepted_end)
            fpga.fire_trigger_output(scan_time(runs[i]));
        accepted_any = true;
        accepted_end = runs[i] + runs[i + 1];
    }
}

// ---- Writing scans.

// A piece of `count` scans from unit time t (remainder `rem` of den) whose file positions are
// p0, p0 + 1, ... one per scan (a recording played at its own rate), as a pointer into the codes;
// null when that cannot be shown or the run wraps. Scan i comes at t + i x P minus less than a
// nanosecond of rounding (P = num / den), so place(t_i) - i lies within the bounds below, and when
// both bounds have the same whole part every position is p0 + i.
const s32* StreamEngine::Impl::exact_run(Element& e, u64 t, u64 rem, u64 count) {
    const SignalFile& file = *e.params.file;
    const double per = file.samples_per_ns();
    const double f0 = file.place(t - e.params.file_start_ns);
    const double drift = std::fabs(scan_ns * per - 1.0) * static_cast<double>(count);
    const double slack = drift + 1e-6 + 1e-15 * f0; // and the rounding of place() itself
    const double r0 = static_cast<double>(rem) / static_cast<double>(den);
    const double lo = f0 + (r0 - 1.0) * per - slack;
    const double hi = f0 + r0 * per + slack;
    if (lo < 0 || std::floor(lo) != std::floor(hi))
        return nullptr;
    const u64 p0 = static_cast<u64>(lo);
    const u64 size = file.size();
    const u64 k0 = e.params.file_loop ? p0 % size : p0;
    if (k0 + count > size)
        return nullptr;
    return e.codes.data() + k0;
}

// The runs of a piece of `count` scans from unit time t (remainder `rem` of den) for a file of
// this spacing started at file_start; the last piece's runs are kept, so that the other channels
// playing recordings of the same rate and start take them as they are. Scan times advance by
// whole steps and a carried remainder, so each equals scan_time of its scan, and each position is
// the one Signals::value takes at that time.
const FileRuns& StreamEngine::Impl::runs_of(const SignalFile& file, u64 file_start, u64 t, u64 rem,
                                            u64 count) {
    FileRuns& r = file_runs;
    if (r.count == count && r.t == t && r.rem == rem && r.file_start == file_start &&
        r.period_ns == file.period_ns())
        return r;
    r.period_ns = file.period_ns();
    r.file_start = file_start;
    r.t = t;
    r.rem = rem;
    r.count = count;
    r.first.clear();
    r.pos.clear();
    const u64 d = static_cast<u64>(den);
    // A file slower than the scans holds each sample for several of them: from an estimate of how
    // many, the last one is checked to hold the same sample too, which by the positions' growth
    // makes every scan between hold it (the estimate halves until that is so).
    const bool holds = holds_samples(file);
    const double per_scan = 1.0 / scan_ns;
    // Where a sample's successor starts, less the rounding of scan times and of place(), in ns
    // after the file's start: an estimate the check below makes safe.
    const double period = file.period_ns();
    const double early = SignalFile::kLead * period + 1.0 + 1e-6 * period;
    for (u64 i = 0; i < count;) {
        const u64 pos = file.position(t > file_start ? t - file_start : 0);
        u64 more = 0;
        if (holds && t >= file_start) {
            // Scan i + m comes less than m x P + 1 ns after this one.
            const double ahead =
                static_cast<double>(pos + 1) * period - early - static_cast<double>(t - file_start) - 1.0;
            more = ahead > 0 ? std::min<u64>(static_cast<u64>(ahead * per_scan), count - i - 1) : 0;
            while (more > 0) {
                const u64 carry = rem + more * step_rem;
                const u64 last = t + more * step_ns + carry / d;
                if (file.position(last - file_start) == pos) {
                    t = last;
                    rem = carry % d;
                    break;
                }
                more /= 2;
            }
        }
        r.first.push_back(i);
        r.pos.push_back(pos);
        // On to the scan after the run's last.
        t += step_ns;
        rem += step_rem;
        if (rem >= d) {
            rem -= d;
            ++t;
        }
        i += more + 1;
    }
    r.first.push_back(count);
    return r;
}

namespace {

using Lanes = s32 __attribute__((vector_size(16))); // four codes in a vector register

inline Lanes clip(Lanes v, Lanes low, Lanes high) {
    v = v < low ? low : v;
    return v > high ? high : v;
}

// out[i] = codes[i] + noise[i], clipped to [low, high]; out may be codes.
void add_clipped(s32* out, const s32* codes, const s32* noise, u64 count, s32 low, s32 high) {
    const Lanes lo = {low, low, low, low};
    const Lanes hi = {high, high, high, high};
    u64 i = 0;
    for (; i + 4 <= count; i += 4) {
        Lanes c, z;
        memcpy(&c, codes + i, sizeof c);
        memcpy(&z, noise + i, sizeof z);
        c = clip(c + z, lo, hi);
        memcpy(out + i, &c, sizeof c);
    }
    for (; i < count; ++i)
        out[i] = std::min(std::max(codes[i] + noise[i], low), high);
}

// out[i] = code + noise[i], clipped to [low, high], four entries at a time: up to three entries
// past the end are written, from as many past the end of noise. A code at least `bound` (the
// largest noise) inside the limits needs no clipping.
void fill_clipped(s32* out, s32 code, const s32* noise, u64 count, s32 low, s32 high, s32 bound) {
    const Lanes c = {code, code, code, code};
    if (s64(code) - low >= bound && s64(high) - code >= bound) {
        for (u64 i = 0; i < count; i += 4) {
            Lanes z;
            memcpy(&z, noise + i, sizeof z);
            z += c;
            memcpy(out + i, &z, sizeof z);
        }
        return;
    }
    const Lanes lo = {low, low, low, low};
    const Lanes hi = {high, high, high, high};
    for (u64 i = 0; i < count; i += 4) {
        Lanes z;
        memcpy(&z, noise + i, sizeof z);
        z = clip(c + z, lo, hi);
        memcpy(out + i, &z, sizeof z);
    }
}

} // namespace

// File sample k's code on the element's channel. With noise, a sample beyond the range goes on
// along the slope, so that the code and its noise clip where the input would.
s32 StreamEngine::Impl::plain_code(const Element& e, u64 k) {
    const double v = file_volts(e.params, e.params.file->data()[k]);
    s32 c = fpga.convert(e.channel, v);
    if (!e.noise.empty()) {
        const double range = e.slope.range_volts;
        const double beyond = (v - std::clamp(v, -range, range)) * e.slope.codes_per_volt;
        // Never near the s32 limits, whatever the noise adds.
        c += static_cast<s32>(std::clamp(beyond, -double(1 << 29), double(1 << 29)));
    }
    return c;
}

// Fills the cache entries [from, to) not converted yet. Entry m is sample m of the file, or, for
// a file at the scan rate with noise, sample m % size with the noise of the scan that first plays
// it, clipped.
void StreamEngine::Impl::convert_codes(Element& e, u64 from, u64 to) {
    if (e.converted == e.codes.size())
        return;
    const u64 size = e.params.file->size();
    const bool with_noise = e.at_scan_rate && !e.noise.empty();
    const Signals* s = signals.load(std::memory_order_acquire);
    for (u64 m = from; m < to; ++m) {
        if (e.codes[m] != kUnconverted)
            continue;
        s32 c = plain_code(e, m < size ? m : m % size);
        if (with_noise && s) {
            const double noise = s->white_noise(e.channel, scan_time(e.first_scan + m));
            c += static_cast<s32>(std::llround(e.params.noise_amplitude * e.slope.codes_per_volt * noise));
            c = std::clamp(c, e.slope.lowest, e.slope.highest);
        }
        e.codes[m] = c;
        ++e.converted;
    }
}

// Codes of scans n .. n + count - 1 with the per-scan noise added, in e.noisy; codes as they are
// without noise.
const s32* StreamEngine::Impl::with_scan_noise(Element& e, const s32* codes, u64 n, u64 count) {
    if (e.noise.empty())
        return codes;
    add_clipped(e.noisy.data(), codes, e.noise.data() + (n - e.base) % kNoiseTableScans, count,
                e.slope.lowest, e.slope.highest);
    return e.noisy.data();
}

// The codes of scans n .. n + count - 1 (count at most kMaxPieceScans) of a played file, in e.run,
// e.noisy or the cache itself.
const s32* StreamEngine::Impl::play_file(Element& e, u64 n, u64 count) {
    if (e.ended)
        return with_scan_noise(e, e.run.data(), n, count);
    if (e.at_scan_rate)
        return play_at_scan_rate(e, n, count);
    return play_held(e, n, count);
}

// A file at the scan rate: scan first_scan + i plays sample i, looping or holding the last; the
// scans before first_scan hold sample 0. The cache is copied as a period table is (with noise it
// spans kNoiseTableScans at least, so that the noise does not repeat with a short file).
const s32* StreamEngine::Impl::play_at_scan_rate(Element& e, u64 n, u64 count) {
    const u64 size = e.params.file->size();
    const u64 cycle = e.codes.size();
    s32* out = e.run.data();
    u64 i = 0;
    if (n < e.first_scan) {
        i = std::min(count, e.first_scan - n);
        fill_blocks(out, i, plain_code(e, 0));
        if (!e.noise.empty())
            add_clipped(out, out, e.noise.data() + (n - e.base) % kNoiseTableScans, i, e.slope.lowest,
                        e.slope.highest);
    }
    while (i < count) {
        u64 pos = n + i - e.first_scan;
        if (!e.params.file_loop && pos >= size - 1) {
            const s32 last = plain_code(e, size - 1);
            if (i == 0) {
                std::fill(e.run.begin(), e.run.end(), last);
                e.ended = true;
                return with_scan_noise(e, e.run.data(), n, count);
            }
            fill_blocks(out + i, count - i, last);
            if (!e.noise.empty())
                add_clipped(out + i, out + i, e.noise.data() + (n + i - e.base) % kNoiseTableScans, count - i,
                            e.slope.lowest, e.slope.highest);
            return out;
        }
        if (pos >= cycle)
            pos %= cycle;
        const u64 len = std::min(count - i, cycle - pos);
        convert_codes(e, pos, pos + len);
        if (len == count)
            return e.codes.data() + pos;
        std::copy_n(e.codes.data() + pos, len, out + i);
        i += len;
    }
    return out;
}

// A file at another spacing, sample-and-hold on the unit's time: the piece is cut into runs of
// scans that hold one sample, each filled with its code (and the scans' noise).
const s32* StreamEngine::Impl::play_held(Element& e, u64 n, u64 count) {
    const SignalFile& file = *e.params.file;
    const u128 first = u128(n) * num;
    const u64 t = start_ns_local + static_cast<u64>(first / den);
    const u64 rem = static_cast<u64>(first % den);
    const u64 start = e.params.file_start_ns;
    const u64 size = file.size();
    auto code = [&](u64 k) {
        if (e.codes[k] == kUnconverted)
            convert_codes(e, k, k + 1);
        return e.codes[k];
    };
    if (t >= start) {
        // Positions only grow: once the first scan holds the last sample, so do all, to the end
        // of the stream.
        if (!e.params.file_loop && file.position(t - start) >= size - 1) {
            std::fill(e.run.begin(), e.run.end(), code(size - 1));
            e.ended = true;
            return with_scan_noise(e, e.run.data(), n, count);
        }
        // A file slower than the scans never runs one position per scan.
        if (e.converted == size && !holds_samples(file))
            if (const s32* run = exact_run(e, t, rem, count))
                return with_scan_noise(e, run, n, count);
    }
    const FileRuns& runs = runs_of(file, start, t, rem, count);
    const s32* noise = e.noise.empty() ? nullptr : e.noise.data() + (n - e.base) % kNoiseTableScans;
    s32* out = e.run.data();
    for (size_t r = 0; r < runs.pos.size(); ++r) {
        const u64 pos = runs.pos[r];
        u64 k = pos;
        if (pos >= size) {
            if (!e.params.file_loop) {
                k = size - 1;
            } else {
                // The modulo is taken once per loop.
                if (pos < e.wrap_base || pos - e.wrap_base >= size)
                    e.wrap_base = pos - pos % size;
                k = pos - e.wrap_base;
            }
        }
        const u64 from = runs.first[r];
        const u64 len = runs.first[r + 1] - from;
        // In order, so that each run overwrites what the one before wrote past its end.
        if (noise)
            fill_clipped(out + from, code(k), noise + from, len, e.slope.lowest, e.slope.highest,
                         e.noise_bound);
        else
            fill_blocks(out + from, len, code(k));
    }
    return out;
}

void StreamEngine::Impl::fill_element(Element& e, s32* out, size_t stride, u64 n, u64 count) {
    if (e.playing) {
        for (u64 done = 0; done < count;) {
            const u64 len = std::min(kMaxPieceScans, count - done);
            const s32* src = play_file(e, n + done, len);
            for (u64 i = 0; i < len; ++i)
                out[(done + i) * stride] = src[i];
            done += len;
        }
        return;
    }
    if (e.source != Source::Ain) {
        const s32 v = static_cast<s32>(e.held);
        for (u64 i = 0; i < count; ++i)
            out[i * stride] = v;
        return;
    }
    if (e.period == 0) {
        for (u64 i = 0; i < count; ++i)
            out[i * stride] = fpga.ain_counts(e.channel, scan_time(n + i));
        return;
    }
    u64 index = (n - e.base) % e.period;
    while (count > 0) {
        const u64 seg = std::min(count, e.period - index);
        // The first time round, the period's entries are converted at their own scan times.
        for (u64 i = e.built; i < index + seg; ++i)
            e.table[i] = fpga.ain_counts(e.channel, scan_time(e.base + i));
        if (index + seg > e.built) {
            e.built = index + seg;
            if (e.built == e.period)
                for (u64 i = 0; i < kMaxPieceScans; ++i)
                    e.table[e.period + i] = e.table[i % e.period];
        }
        const s32* src = e.table.data() + index;
        for (u64 i = 0; i < seg; ++i)
            out[i * stride] = src[i];
        out += seg * stride;
        count -= seg;
        index = 0;
    }
}

namespace {

// Interleaves N element streams into scans of N elements. The element loop is spelled out as a
// fold over the element indexes, so that each scan is N loads and N adjacent stores.
template <size_t... K>
void interleave_scans(s32* __restrict out, const s32* const* src, u64 count, std::index_sequence<K...>) {
    constexpr size_t N = sizeof...(K);
    const s32* __restrict p[N] = {src[K]...};
    for (u64 i = 0; i < count; ++i, out += N)
        ((out[K] = p[K][i]), ...);
}

template <size_t N> void interleave(s32* out, const s32* const* src, u64 count) {
    interleave_scans(out, src, count, std::make_index_sequence<N>());
}

using InterleaveFn = void (*)(s32*, const s32* const*, u64);
template <size_t... I>
constexpr std::array<InterleaveFn, sizeof...(I)> interleavers(std::index_sequence<I...>) {
    return {&interleave<I + 1>...};
}
constexpr auto kInterleave = interleavers(std::make_index_sequence<kMaskBits>());

} // namespace

void StreamEngine::Impl::fill(u8* out, size_t scan_bytes, u64 n, u64 count) {
    const size_t stride = scan_bytes / sizeof(s32);
    const u64 piece = std::max<u64>(1, std::min<u64>(kMaxPieceScans, kPieceBytes / scan_bytes));
    // Once every element is a finished table or a held value, scans are interleaved straight
    // from them; until then each element is written on its own.
    bool tables_ready = true;
    for (const Element& e : elements)
        tables_ready &= e.source != Source::Ain || e.playing || (e.period != 0 && e.built == e.period);
    std::array<const s32*, kMaskBits> src{};
    for (u64 done = 0; done < count; done += piece) {
        const u64 len = std::min(piece, count - done);
        s32* base = reinterpret_cast<s32*>(out + done * scan_bytes);
        if (!tables_ready) {
            for (size_t k = 0; k < elements.size(); ++k)
                fill_element(elements[k], base + k, stride, n + done, len);
            continue;
        }
        for (size_t k = 0; k < elements.size(); ++k) {
            Element& e = elements[k];
            if (e.playing) {
                src[k] = play_file(e, n + done, len);
            } else if (e.source == Source::Ain) {
                src[k] = e.table.data() + (n + done - e.base) % e.period;
            } else {
                if (e.held_run.size() != kMaxPieceScans || e.held_run[0] != static_cast<s32>(e.held))
                    e.held_run.assign(kMaxPieceScans, static_cast<s32>(e.held));
                src[k] = e.held_run.data();
            }
        }
        kInterleave[stride - 1](base, src.data(), len);
    }
}

// Writes scans n .. n + count - 1 into the queued blocks; what finds no block is an overrun.
void StreamEngine::Impl::emit(u64 n, u64 count) {
    const size_t scan_bytes = elements.size() * sizeof(s32);
    while (count > 0) {
        std::unique_lock<std::mutex> fill_guard(fill_m);
        Transfer front;
        {
            std::lock_guard<std::mutex> guard(m);
            if (queue.empty() || !running || gen_seen != generation) {
                if (queue.empty() && running && gen_seen == generation)
                    overruns.fetch_add(count, std::memory_order_relaxed);
                return;
            }
            front = queue.front();
        }
        u64 capacity = front.transfer.size / scan_bytes;
        if (limit != 0)
            capacity = std::min<u64>(capacity, limit);
        const u64 take = std::min(count, capacity - std::min(capacity, fill_scans));
        if (fill_scans == 0)
            fill_first_scan = n;
        if (take > 0)
            fill(front.transfer.data + fill_scans * scan_bytes, scan_bytes, n, take);
        fill_scans += take;
        n += take;
        count -= take;
        produced.fetch_add(take, std::memory_order_relaxed);
        if (fill_scans >= capacity) {
            {
                std::lock_guard<std::mutex> guard(m);
                queue.pop_front();
            }
            const size_t bytes = fill_scans * scan_bytes;
            fill_scans = 0;
            front.completion->dma_complete(front.transfer.cookie, bytes);
        }
    }
}

// Hands the front block over partly filled once its first scan is kFlushNs old.
void StreamEngine::Impl::flush_if_due(u64 now) {
    std::unique_lock<std::mutex> fill_guard(fill_m);
    if (fill_scans == 0 || now < scan_time(fill_first_scan) + kFlushNs)
        return;
    Transfer front;
    {
        std::lock_guard<std::mutex> guard(m);
        if (queue.empty() || !running || gen_seen != generation)
            return;
        front = queue.front();
        queue.pop_front();
    }
    const size_t bytes = fill_scans * elements.size() * sizeof(s32);
    fill_scans = 0;
    front.completion->dma_complete(front.transfer.cookie, bytes);
}

// ---- The engine thread.

void StreamEngine::Impl::run() {
    clockid_t id;
    if (pthread_getcpuclockid(pthread_self(), &id) == 0) {
        cpu_clock.store(id);
        cpu_clock_valid.store(true);
    }
    std::unique_lock<std::mutex> lock(m);
    auto interrupted = [this] { return stopping || !running || generation != gen_seen; };
    for (;;) {
        if (!running && !elements.empty()) {
            // The stream stopped: what it played goes now, not at the next start, so that a
            // recording no input plays any more is freed with its code cache.
            std::vector<Element> gone;
            gone.swap(elements);
            file_runs = {};
            active = false;
            lock.unlock();
            gone.clear();
            lock.lock();
            continue;
        }
        cv.wait(lock, [this] { return stopping || running; });
        if (stopping)
            return;
        if (gen_seen != generation) {
            gen_seen = generation;
            lock.unlock();
            active = configure();
            lock.lock();
            continue;
        }
        if (!active) {
            cv.wait_for(lock, kIdleWait, interrupted);
            continue;
        }
        const bool unpaced = pacing.load(std::memory_order_relaxed) == Pacing::Unpaced;
        u64 target;
        u64 due_by = 0; // paced: the unit time up to which scans were taken as due
        if (unpaced) {
            if (queue.empty()) {
                cv.wait(lock, [&] { return interrupted() || !queue.empty(); });
                continue;
            }
            // As many scans as the front block still takes.
            const size_t scan_bytes = elements.size() * sizeof(s32);
            u64 capacity = queue.front().transfer.size / scan_bytes;
            if (limit != 0)
                capacity = std::min<u64>(capacity, limit);
            target = next + std::max<u64>(1, capacity - std::min(capacity, fill_scans));
        } else {
            // Scans whose time has come.
            const u64 now = clock.now_ns();
            due_by = now;
            target = now < start_ns_local ? 0 : pace.due(now - start_ns_local);
        }
        lock.unlock();
        bool produced_any = false;
        if (target > next) {
            refresh_elements();
            gate(next, target);
            pulse_trigger_output();
            next = target;
            for (size_t i = 0; i < runs.size(); i += 2)
                emit(runs[i], runs[i + 1]);
            produced_any = !runs.empty();
        }
        // The flush timer runs against the time the due scans were counted at: a later reading
        // would hand over a block that lacks only scans this pass has not produced yet.
        if (!unpaced)
            flush_if_due(due_by);
        settled.store(next, std::memory_order_release);
        lock.lock();
        if (unpaced) {
            if (!produced_any)
                cv.wait_for(lock, kIdleWait, interrupted);
            continue;
        }
        // One step of unit time, stretched so that a fast clock does not make the thread spin.
        const u64 one_ms_host = std::max<u64>(1, clock.host_ns(kMinStepNs));
        u64 step = kMinStepNs;
        if (one_ms_host < kMinHostStepNs)
            step = std::min(kMaxStepNs, kMinStepNs * ((kMinHostStepNs + one_ms_host - 1) / one_ms_host));
        cv.wait_for(lock, std::chrono::nanoseconds(clock.host_ns(step)), interrupted);
    }
}

// ---- Public side.

StreamEngine::StreamEngine(Fpga& fpga, kernel::Clock& clock) : m_impl(std::make_unique<Impl>(fpga, clock)) {
    Impl* impl = m_impl.get();
    // The model keeps its observers for its whole life; this one reaches the engine through a
    // mailbox that the engine empties when it goes.
    impl->mailbox = std::make_shared<Mailbox>();
    impl->mailbox->target = impl;
    fpga.add_write_observer([mailbox = impl->mailbox](u32 reg, u32 value) {
        if (reg != kEnable)
            return;
        std::lock_guard<std::mutex> mailbox_guard(mailbox->m);
        Impl* target = mailbox->target;
        if (!target)
            return;
        std::lock_guard<std::mutex> guard(target->m);
        // Every write with the run bit (re)starts the stream with its length and the registers of
        // the moment; a write without it stops the stream.
        target->running = (value & kEnableRun) != 0;
        if (target->running) {
            target->enable_word = value;
            // The model's own time of the write, which the played files start from too.
            target->start_ns = target->fpga.run_start_ns();
            ++target->generation;
        }
        target->cv.notify_all();
    });
    impl->thread = std::thread([impl] { impl->run(); });
}

StreamEngine::~StreamEngine() {
    {
        std::lock_guard<std::mutex> mailbox_guard(m_impl->mailbox->m);
        m_impl->mailbox->target = nullptr;
    }
    {
        std::lock_guard<std::mutex> guard(m_impl->m);
        m_impl->stopping = true;
        m_impl->cv.notify_all();
    }
    m_impl->thread.join();
}

int StreamEngine::submit(const kernel::DmaTransfer& transfer, kernel::DmaCompletion* completion) {
    if (!transfer.data || transfer.size == 0 || !completion)
        return -EINVAL;
    std::lock_guard<std::mutex> guard(m_impl->m);
    m_impl->queue.push_back({transfer, completion});
    m_impl->cv.notify_all();
    return 0;
}

void StreamEngine::terminate_all() {
    // Waits for a fill in progress: afterwards no dropped block is touched.
    std::lock_guard<std::mutex> fill_guard(m_impl->fill_m);
    std::lock_guard<std::mutex> guard(m_impl->m);
    m_impl->queue.clear();
    m_impl->fill_scans = 0;
    m_impl->cv.notify_all();
}

void StreamEngine::set_pacing(Pacing pacing) {
    std::lock_guard<std::mutex> guard(m_impl->m);
    m_impl->pacing.store(pacing);
    m_impl->cv.notify_all();
}

void StreamEngine::set_signals(const Signals* signals) {
    m_impl->signals.store(signals, std::memory_order_release);
}

u64 StreamEngine::overruns() const {
    return m_impl->overruns.load(std::memory_order_relaxed);
}
u64 StreamEngine::scans_produced() const {
    return m_impl->produced.load(std::memory_order_relaxed);
}
u64 StreamEngine::scans_settled() const {
    return m_impl->settled.load(std::memory_order_acquire);
}
u64 StreamEngine::stream_start_ns() const {
    std::lock_guard<std::mutex> guard(m_impl->timeline_m);
    return m_impl->timeline_start;
}

u64 StreamEngine::scan_time_ns(u64 n) const {
    std::lock_guard<std::mutex> guard(m_impl->timeline_m);
    return m_impl->timeline_start + m_impl->timeline_clock.offset(n);
}

u64 StreamEngine::scans_due(u64 t_ns) const {
    std::lock_guard<std::mutex> guard(m_impl->timeline_m);
    if (t_ns < m_impl->timeline_start || m_impl->timeline_clock.num == 0)
        return 0;
    return m_impl->timeline_clock.due(t_ns - m_impl->timeline_start);
}

u64 StreamEngine::thread_cpu_ns() const {
    if (!m_impl->cpu_clock_valid.load())
        return 0;
    timespec ts{};
    if (clock_gettime(m_impl->cpu_clock.load(), &ts) != 0)
        return 0;
    return static_cast<u64>(ts.tv_sec) * 1000000000ull + static_cast<u64>(ts.tv_nsec);
}

} // namespace sim
