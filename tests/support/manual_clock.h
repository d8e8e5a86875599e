// A unit clock that moves only when told or slept on, so that timing in tests stays exact.
#pragma once

#include <atomic>
#include <cstdint>

#include "kernel/clock.h"

namespace tmtest {

// Unit time advances through advance(), set() and sleeps (a sleep returns at once, having moved
// the clock). A thread that waits on a host primitive for unit time waits 1/wait_divisor of it in
// host time and then looks again, so a model thread waiting for the next scan notices an
// advance() soon.
class ManualClock final : public kernel::Clock {
public:
    explicit ManualClock(std::uint64_t wait_divisor = 1) : m_wait_divisor(wait_divisor) {}
    std::uint64_t now_ns() const override { return m_now.load(); }
    void sleep_ns(std::uint64_t ns) override { m_now.fetch_add(ns); }
    std::uint64_t host_ns(std::uint64_t unit_ns) const override { return unit_ns / m_wait_divisor; }
    void advance(std::uint64_t ns) { m_now.fetch_add(ns); }
    void set(std::uint64_t ns) { m_now.store(ns); }

private:
    std::atomic<std::uint64_t> m_now{0};
    const std::uint64_t m_wait_divisor;
};

} // namespace tmtest
