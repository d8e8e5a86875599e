// The FPGA's sample stream engine: while the acquisition enable word runs, it fills the DMA blocks
// the driver submitted with scans of the channels in the stream mask, at the sample clock's rate.
#pragma once

#include <memory>

#include "kernel/clock.h"
#include "kernel/dma.h"
#include "kernel/types.h"

namespace sim {

class Fpga;

class StreamEngine final : public kernel::DmaChannel {
public:
    StreamEngine(Fpga& fpga, kernel::Clock& clock);
    ~StreamEngine() override;
    StreamEngine(const StreamEngine&) = delete;
    StreamEngine& operator=(const StreamEngine&) = delete;

    int submit(const kernel::DmaTransfer& transfer, kernel::DmaCompletion* completion) override;
    void terminate_all() override;

    // Paced (default): scans are produced at the sample clock's rate of unit time. Unpaced: every
    // submitted block is filled as fast as possible (benchmarks).
    void set_paced(bool paced);
    // Scans dropped because no block was free when they were due.
    u64 overruns() const;
    // Scans written into blocks since construction.
    u64 scans_produced() const;

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

} // namespace sim
