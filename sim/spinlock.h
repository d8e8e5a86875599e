// A small test-and-set spinlock for the models' short critical sections (a few register bytes),
// where a mutex would cost more than the work it guards.
#pragma once

#include <atomic>

namespace sim {

class SpinLock {
public:
    void lock() {
        while (m_flag.exchange(true, std::memory_order_acquire)) {
            while (m_flag.load(std::memory_order_relaxed))
                relax();
        }
    }
    void unlock() { m_flag.store(false, std::memory_order_release); }

private:
    static void relax() {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
    }

    std::atomic<bool> m_flag{false};
};

} // namespace sim
