// Unit clocks, sleeps and kernel threads.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "kernel/clock.h"
#include "kernel/errno.h"
#include "kernel/kthread.h"
#include "kernel/mutex.h"
#include "unit_fixture.h"

namespace {

using Threads = ktest::UnitTest;

// Only a lower bound is checked, since the host may oversleep. The 1 ns case is the delicate one:
// at factor 1000 it is a fraction of a host nanosecond.
TEST(FastClockTest, SleepsAtLeastTheUnitTime) {
    kernel::FastClock clock(1000.0);
    for (u64 ns : {1ull, 1000ull, 1000000ull, 100000000ull}) {
        const u64 start = clock.now_ns();
        clock.sleep_ns(ns);
        EXPECT_GE(clock.now_ns() - start, ns);
    }
    // 2,000,000 unit nanoseconds divided by the factor 1000 are 2000 host nanoseconds.
    EXPECT_EQ(clock.host_ns(2000000), 2000u);
}

TEST(FastClockTest, IsMonotonic) {
    kernel::FastClock clock(50.0);
    u64 last = clock.now_ns();
    for (int i = 0; i < 1000; ++i) {
        const u64 now = clock.now_ns();
        // Two readings may be equal; they just must not go back.
        EXPECT_GE(now, last);
        last = now;
    }
}

TEST_F(Threads, MsleepUsesTheUnitClock) {
    const u64 start = ktime_get_ns();
    msleep(100);
    usleep_range(500, 1000);
    udelay(10);
    // Sums the lower bounds: 100 ms, 500 us from the range and 10 us.
    EXPECT_GE(ktime_get_ns() - start, 100500000ull + 10000ull);
}

// The thread writes the atomics while the test reads them. The expected unit is a plain pointer
// because it is set before the thread is created.
struct Poller {
    std::atomic<int> polls{0};
    std::atomic<bool> saw_kernel{false};
    kernel::Kernel* expected = nullptr;
};

// Rechecks the stop request after each sleep, so an interrupted msleep ends the loop without
// another poll.
int poll_until_stopped(void* data) {
    auto* p = static_cast<Poller*>(data);
    p->saw_kernel = kernel::current_or_null() == p->expected;
    while (!kthread_should_stop()) {
        ++p->polls;
        msleep(1000);
    }
    return 42;
}

TEST_F(Threads, StopWakesASleepingThreadAndReturnsItsResult) {
    // Slow unit clock: one 1000 ms poll is 1000 s of host time, so only an interrupted sleep
    // lets this test finish.
    auto slow = make_kernel(root(), 1.0);
    kernel::Scope scope(*slow);
    Poller p;
    p.expected = slow.get();
    task_struct* t = kthread_create(poll_until_stopped, &p, "poller%d", 7);
    ASSERT_FALSE(IS_ERR_OR_NULL(t));
    EXPECT_STREQ(kthread_name(t), "poller7");
    EXPECT_EQ(wake_up_process(t), 1);
    EXPECT_EQ(wake_up_process(t), 0) << "already running";
    // Without this wait the stop could come before the thread has run, and the result would not be
    // 42.
    while (p.polls.load() == 0)
        std::this_thread::yield();
    EXPECT_EQ(kthread_stop(t), 42);
    EXPECT_EQ(p.polls.load(), 1);
    EXPECT_TRUE(p.saw_kernel.load()) << "the thread runs with its creator's unit as current";
}

int must_not_run(void* data) {
    *static_cast<bool*>(data) = true;
    return 0;
}

TEST_F(Threads, StoppingAThreadNeverWokenDoesNotRunIt) {
    bool ran = false;
    task_struct* t = kthread_create(must_not_run, &ran, "idle");
    ASSERT_FALSE(IS_ERR_OR_NULL(t));
    // The function would have returned 0, so -EINTR shows that it was never entered.
    EXPECT_EQ(kthread_stop(t), -EINTR);
    EXPECT_FALSE(ran);
}

int return_early(void* data) {
    static_cast<std::atomic<bool>*>(data)->store(true);
    return -5;
}

TEST_F(Threads, ResultOfAThreadThatAlreadyReturned) {
    std::atomic<bool> ran{false};
    task_struct* t = kthread_create(return_early, &ran, "early");
    ASSERT_FALSE(IS_ERR_OR_NULL(t));
    wake_up_process(t);
    // Once the flag is set the function has nothing left but its return, so the stop must deliver
    // -5.
    while (!ran.load())
        std::this_thread::yield();
    EXPECT_EQ(kthread_stop(t), -5);
}

TEST_F(Threads, StopRightAfterWakeEitherRunsOrReportsEintr) {
    // Whether the thread got to run before the stop is a race; the result tells which.
    for (int i = 0; i < 50; ++i) {
        std::atomic<bool> ran{false};
        task_struct* t = kthread_create(return_early, &ran, "racy");
        ASSERT_FALSE(IS_ERR_OR_NULL(t));
        wake_up_process(t);
        // Read ran only after the stop has returned, when the thread can no longer change it.
        const int result = kthread_stop(t);
        EXPECT_EQ(result, ran.load() ? -5 : -EINTR);
    }
}

TEST_F(Threads, ShouldStopIsFalseOutsideKernelThreads) {
    EXPECT_FALSE(kthread_should_stop());
}

TEST_F(Threads, KernelDestructorStopsRunningThreads) {
    auto k = make_kernel(root(), 1.0);
    Poller p;
    p.expected = k.get();
    {
        kernel::Scope scope(*k);
        task_struct* running = kthread_create(poll_until_stopped, &p, "left running");
        ASSERT_FALSE(IS_ERR_OR_NULL(running));
        wake_up_process(running);
        // The new thread keeps this address after the block ends. That works only because it is
        // never woken and so never uses it.
        bool ran = false;
        ASSERT_FALSE(IS_ERR_OR_NULL(kthread_create(must_not_run, &ran, "never woken")));
        while (p.polls.load() == 0)
            std::this_thread::yield();
    }
    // Resets explicitly because p, declared after k, would otherwise be destroyed first while the
    // thread still uses it.
    k.reset(); // must return promptly although the thread sleeps 1000 s of host time
    EXPECT_EQ(p.polls.load(), 1);
}

// counter is a plain long that relies on lock; finished is atomic because the test polls it
// without the lock.
struct Shared {
    struct mutex lock;
    long counter = 0;
    std::atomic<int> finished{0};
};

int add_many(void* data) {
    auto* s = static_cast<Shared*>(data);
    for (int i = 0; i < 10000; ++i) {
        // Held for one increment only, so the two threads can alternate.
        mutex_guard guard(s->lock);
        ++s->counter;
    }
    ++s->finished;
    return 0;
}

TEST_F(Threads, MutexSerialisesThreads) {
    Shared s;
    mutex_init(&s.lock);
    // The name is the text of the argument given to mutex_init.
    EXPECT_STREQ(s.lock.name, "&s.lock");
    task_struct* a = kthread_create(add_many, &s, "a");
    task_struct* b = kthread_create(add_many, &s, "b");
    wake_up_process(a);
    wake_up_process(b);
    // Both threads must have finished their loops first: stopping one that had not started would
    // give -EINTR instead of 0.
    while (s.finished.load() < 2)
        std::this_thread::yield();
    EXPECT_EQ(kthread_stop(a), 0);
    EXPECT_EQ(kthread_stop(b), 0);
    EXPECT_EQ(s.counter, 20000);
    // Returns 1 when the lock was taken and 0 when it is already held, the reverse of the
    // 0-on-success codes.
    EXPECT_EQ(mutex_trylock(&s.lock), 1);
    EXPECT_EQ(mutex_trylock(&s.lock), 0);
    mutex_unlock(&s.lock);
}

} // namespace
