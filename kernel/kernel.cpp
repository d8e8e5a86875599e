// The kernel instance of one unit and the thread's current instance.
#include "kernel/kernel.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "kernel/state.h"

namespace kernel {

namespace {
// Each thread starts with null here and gets an instance only through a Scope.
thread_local Kernel* t_current = nullptr;
} // namespace

// Members initialize in declaration order: m_options takes the options first, then m_clock moves
// the clock out of it, leaving m_options.clock null.
Kernel::Kernel(KernelOptions options)
    : m_options(std::move(options)),
      m_clock(m_options.clock ? std::move(m_options.clock) : std::make_unique<RealClock>()),
      m_log(m_options.log_capacity), m_state(std::make_unique<State>()) {
    // A failed open does not fail construction; root_fd stays negative and open_beneath then
    // answers -ENOENT.
    m_state->root_fd = ::open(m_options.root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
}

Kernel::~Kernel() {
    // Threads run driver code that may still reach this instance: stop them before anything goes.
    stop_all_tasks(*this);
    // Register windows go only after the threads stop, since an access to an unmapped window would
    // fault.
    unmap_all(*this);
    if (m_state->root_fd >= 0)
        ::close(m_state->root_fd);
}

Clock& Kernel::clock() {
    return *m_clock;
}
KernelLog& Kernel::log() {
    return m_log;
}
const std::filesystem::path& Kernel::root() const {
    return m_options.root;
}
const std::string& Kernel::rsa_public_key_path() const {
    return m_options.rsa_public_key_path;
}
void Kernel::set_command_runner(CommandRunner* runner) {
    m_runner = runner;
}
CommandRunner* Kernel::command_runner() const {
    return m_runner;
}
MemFigures& Kernel::memory() {
    return m_memory;
}
Kernel::State& Kernel::state() {
    return *m_state;
}

Kernel& current() {
    if (!t_current) {
        std::fprintf(stderr, "kernel: no current kernel instance on this thread "
                             "(driver code must run inside a kernel::Scope)\n");
        std::abort();
    }
    return *t_current;
}

Kernel* current_or_null() {
    return t_current;
}

// Scopes must end on their own thread in reverse order: with A then B, ending B restores A, and
// ending A restores what preceded it.
Scope::Scope(Kernel& k) : m_previous(t_current) {
    t_current = &k;
}
Scope::~Scope() {
    t_current = m_previous;
}

// A device bound to an instance works even on a thread without a Scope; otherwise current() aborts
// if there is none.
Kernel& device_kernel(const struct device* dev) {
    if (dev && dev->kernel)
        return *dev->kernel;
    return current();
}

} // namespace kernel
