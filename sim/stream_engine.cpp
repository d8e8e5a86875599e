// The FPGA sample stream engine.
#include "sim/stream_engine.h"

#include "kernel/errno.h"

namespace sim {

struct StreamEngine::Impl {};

StreamEngine::StreamEngine(Fpga&, kernel::Clock&) : m_impl(std::make_unique<Impl>()) {}
StreamEngine::~StreamEngine() = default;
int StreamEngine::submit(const kernel::DmaTransfer&, kernel::DmaCompletion*) { return -EOPNOTSUPP; }
void StreamEngine::terminate_all() {}
void StreamEngine::set_paced(bool) {}
u64 StreamEngine::overruns() const { return 0; }
u64 StreamEngine::scans_produced() const { return 0; }

} // namespace sim
