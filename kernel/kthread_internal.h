// Private to the kernel stand-in: the sleep of a kernel thread, which kthread_stop interrupts.
#pragma once

#include <cstdint>

#include "kernel/clock.h"

namespace kernel {

// When the calling thread is a kernel thread, sleeps ns of unit time on `clock` or until
// kthread_stop is called for it, and returns true. Returns false (without sleeping) otherwise.
bool kthread_sleep_ns(Clock& clock, std::uint64_t ns);

} // namespace kernel
