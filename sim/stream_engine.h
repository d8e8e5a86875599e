// The FPGA's sample stream engine: while the acquisition enable word runs, it fills the DMA blocks
// the driver submitted with scans of the channels in the stream mask, one per conversion of the
// chips that the sample tick admits.
#pragma once

#include <memory>

#include "kernel/clock.h"
#include "kernel/dma.h"
#include "kernel/types.h"

namespace sim {

class Fpga;
class Signals;

enum class Pacing {
    Paced,   // scans are due at their times in unit time
    Unpaced, // every submitted block is filled as fast as possible (benchmarks)
};

class StreamEngine final : public kernel::DmaChannel {
public:
    StreamEngine(Fpga& fpga, kernel::Clock& clock);
    ~StreamEngine() override;
    StreamEngine(const StreamEngine&) = delete;
    StreamEngine& operator=(const StreamEngine&) = delete;

    int submit(const kernel::DmaTransfer& transfer, kernel::DmaCompletion* completion) override;
    void terminate_all() override;

    void set_pacing(Pacing pacing);
    // The signals behind the FPGA's analog inputs. With them, the engine keeps one period of each
    // periodic signal per channel and copies it instead of converting every sample anew; without,
    // every sample is converted through Fpga::ain_counts.
    void set_signals(const Signals* signals);

    // Scans dropped because no block was free when they were due.
    u64 overruns() const;
    // Scans written into blocks since construction.
    u64 scans_produced() const;
    // Scans of the present (or last) stream the engine has dealt with: written, dropped as
    // overruns or held back by the trigger, with the partly filled block handed over where its
    // flush time had come. Once it reaches the scans due, the engine has caught up with the clock.
    u64 scans_settled() const;
    // Unit time of scan 0 of the present (or last) stream, and of scan n (rounded down to whole
    // ns): one scan per conversion of the chips that the sample tick admits (sim/README.md).
    u64 stream_start_ns() const;
    u64 scan_time_ns(u64 n) const;
    // How many scans of that stream are due by unit time t (scan n is due once its time, before
    // rounding, has come).
    u64 scans_due(u64 t_ns) const;
    // CPU time the engine's thread has used (for the benchmarks).
    u64 thread_cpu_ns() const;

    struct Impl;

private:
    std::unique_ptr<Impl> m_impl;
};

} // namespace sim
