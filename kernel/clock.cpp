// Real and fast unit clocks, and the kernel's sleep and time calls on the current unit's clock.
#include "kernel/clock.h"

#include <chrono>
#include <cmath>
#include <thread>

#include "kernel/kernel.h"
#include "kernel/kthread_internal.h"

namespace kernel {

namespace {

std::uint64_t host_now_ns() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
}

void host_sleep_ns(std::uint64_t ns) {
    if (ns > 0)
        std::this_thread::sleep_for(std::chrono::nanoseconds(ns));
}

} // namespace

RealClock::RealClock() : m_origin(host_now_ns()) {}

std::uint64_t RealClock::now_ns() const {
    return host_now_ns() - m_origin;
}

void RealClock::sleep_ns(std::uint64_t ns) {
    const std::uint64_t deadline = now_ns() + ns;
    for (std::uint64_t now = now_ns(); now < deadline; now = now_ns())
        host_sleep_ns(deadline - now);
}

FastClock::FastClock(double factor) : m_origin(host_now_ns()), m_factor(factor > 0 ? factor : 1.0) {}

std::uint64_t FastClock::now_ns() const {
    return static_cast<std::uint64_t>(static_cast<double>(host_now_ns() - m_origin) * m_factor);
}

std::uint64_t FastClock::host_ns(std::uint64_t unit_ns) const {
    return static_cast<std::uint64_t>(std::ceil(static_cast<double>(unit_ns) / m_factor));
}

void FastClock::sleep_ns(std::uint64_t ns) {
    // Loops on the unit clock so that rounding never makes a sleep shorter than asked.
    const std::uint64_t deadline = now_ns() + ns;
    for (std::uint64_t now = now_ns(); now < deadline; now = now_ns())
        host_sleep_ns(host_ns(deadline - now));
}

} // namespace kernel

namespace {

void unit_sleep_ns(std::uint64_t ns) {
    kernel::Kernel& k = kernel::current();
    // A kernel thread's sleep ends early when the thread is asked to stop.
    if (kernel::kthread_sleep_ns(k.clock(), ns))
        return;
    k.clock().sleep_ns(ns);
}

} // namespace

void msleep(unsigned int msecs) {
    unit_sleep_ns(static_cast<std::uint64_t>(msecs) * 1000000ull);
}

void usleep_range(unsigned long min_us, unsigned long /*max_us*/) {
    unit_sleep_ns(static_cast<std::uint64_t>(min_us) * 1000ull);
}

void udelay(unsigned long usecs) {
    kernel::current().clock().sleep_ns(static_cast<std::uint64_t>(usecs) * 1000ull);
}

u64 ktime_get_ns() {
    return kernel::current().clock().now_ns();
}
