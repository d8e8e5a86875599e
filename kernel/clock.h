// The unit's clock: every sleep and every reading of time in the driver goes through it.
#pragma once

#include <cstdint>

#include "kernel/types.h"

namespace kernel {

class Clock {
public:
    virtual ~Clock() = default;
    // Unit time in nanoseconds since the clock was made (monotonic).
    virtual std::uint64_t now_ns() const = 0;
    // Sleeps for at least `ns` of unit time.
    virtual void sleep_ns(std::uint64_t ns) = 0;
    // Converts unit time to host time for waits on host primitives (condition variables).
    virtual std::uint64_t host_ns(std::uint64_t unit_ns) const = 0;
};

// Unit time is host time.
class RealClock final : public Clock {
public:
    RealClock();
    std::uint64_t now_ns() const override;
    void sleep_ns(std::uint64_t ns) override;
    std::uint64_t host_ns(std::uint64_t unit_ns) const override { return unit_ns; }

private:
    std::uint64_t m_origin;
};

// Unit time runs `factor` times faster than host time: a 100 ms sleep takes 100 ms / factor of
// host time, and threads still interleave because every sleep really sleeps.
class FastClock final : public Clock {
public:
    explicit FastClock(double factor = 1000.0);
    std::uint64_t now_ns() const override;
    void sleep_ns(std::uint64_t ns) override;
    std::uint64_t host_ns(std::uint64_t unit_ns) const override;
    double factor() const { return m_factor; }

private:
    std::uint64_t m_origin;
    double m_factor;
};

} // namespace kernel

// Kernel time services, through the current unit's clock.
void msleep(unsigned int msecs);
void usleep_range(unsigned long min_us, unsigned long max_us);
void udelay(unsigned long usecs);
u64 ktime_get_ns();
