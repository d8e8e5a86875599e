// Kernel threads on host threads. The host thread exists from kthread_create_on_node on, parked
// until wake_up_process lets it run threadfn or kthread_stop dismisses it.
#include "kernel/kthread.h"

#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "kernel/errno.h"
#include "kernel/kthread_internal.h"
#include "kernel/state.h"

// Runs each kernel thread on a host thread and lets other threads wake, stop and reap it. Creation
// starts the host thread in task_main, where it waits on the task's condition variable, and puts
// the task in the kernel state's list, which owns it. Waking and stopping set flags under the
// task's mutex and notify, so the parked wait and a sleep in threadfn react to the same signal.
// Code inside threadfn finds its own task through a thread-local pointer. Stopping joins the host
// thread before the task is freed.
struct task_struct {
    int (*threadfn)(void*) = nullptr;
    void* data = nullptr;
    std::string name;
    kernel::Kernel* kernel = nullptr;

    std::mutex mutex; // guards the flags below and is the sleep's wait lock
    std::condition_variable cv;
    bool woken = false;
    bool should_stop = false;
    int result = -EINTR;

    std::thread thread;
};

namespace {

// Set just while threadfn runs. On other host threads it is null, which makes kthread_should_stop
// and kthread_sleep_ns return false.
thread_local task_struct* t_task = nullptr;

void task_main(task_struct* task) {
    {
        std::unique_lock<std::mutex> lock(task->mutex);
        // The predicate looks at the flags first, so a wake or stop that came before this thread
        // got here is not lost.
        task->cv.wait(lock, [task] { return task->woken || task->should_stop; });
        // Stopped before it got to run (even if woken): threadfn is not called, as in the
        // kernel, and the result stays -EINTR.
        if (task->should_stop)
            return;
    }
    kernel::Scope scope(*task->kernel);
    t_task = task;
    int result = task->threadfn(task->data);
    t_task = nullptr;
    std::lock_guard<std::mutex> lock(task->mutex);
    task->result = result;
}

// Asks the task to stop, waits for its thread and returns the result.
int stop_and_join(task_struct* task) {
    {
        std::lock_guard<std::mutex> lock(task->mutex);
        task->should_stop = true;
    }
    task->cv.notify_all();
    // Once joined, the task's thread can no longer write result, so it is read without the mutex.
    if (task->thread.joinable())
        task->thread.join();
    return task->result;
}

} // namespace

namespace kernel {

// Destroying a joinable std::thread terminates the process, so a started task must be joined
// before it gets here.
void TaskDeleter::operator()(task_struct* task) const {
    delete task;
}

bool kthread_sleep_ns(Clock& clock, std::uint64_t ns) {
    task_struct* task = t_task;
    if (!task)
        return false;
    const std::uint64_t deadline = clock.now_ns() + ns;
    std::unique_lock<std::mutex> lock(task->mutex);
    // Waiting releases the mutex, so a stop can set its flag meanwhile. An early wake-up waits
    // only for the rest: with a deadline of 1000 and a clock at 400, 600 remain.
    for (std::uint64_t now = clock.now_ns(); now < deadline && !task->should_stop; now = clock.now_ns())
        task->cv.wait_for(lock, std::chrono::nanoseconds(clock.host_ns(deadline - now)));
    return true;
}

void stop_all_tasks(Kernel& k) {
    Kernel::State& st = k.state();
    std::list<TaskPtr> tasks;
    {
        std::lock_guard<std::mutex> lock(st.task_mutex);
        // The list is taken out so that no join happens under task_mutex, which a thread still
        // running needs if it creates another task. The tasks are freed when the local list goes
        // out of scope.
        tasks.swap(st.tasks);
    }
    for (auto& task : tasks)
        stop_and_join(task.get());
}

} // namespace kernel

struct task_struct* kthread_create_on_node(int (*threadfn)(void* data), void* data, int /*node*/,
                                           const char* namefmt, ...) {
    if (!threadfn)
        return static_cast<task_struct*>(ERR_PTR(-EINVAL));
    kernel::Kernel& k = kernel::current();
    kernel::TaskPtr task(new task_struct);
    task->threadfn = threadfn;
    task->data = data;
    task->kernel = &k;
    if (namefmt) {
        char name[64];
        va_list args;
        va_start(args, namefmt);
        std::vsnprintf(name, sizeof(name), namefmt, args);
        va_end(args);
        task->name = name;
    }
    try {
        // The fields task_main reads are filled in before the thread starts. If the start fails,
        // the TaskPtr frees the task on return.
        task->thread = std::thread(task_main, task.get());
    } catch (const std::system_error&) {
        return static_cast<task_struct*>(ERR_PTR(-ENOMEM));
    }
    task_struct* raw = task.get();
    kernel::Kernel::State& st = k.state();
    std::lock_guard<std::mutex> lock(st.task_mutex);
    st.tasks.push_back(std::move(task));
    return raw;
}

int wake_up_process(struct task_struct* task) {
    if (IS_ERR_OR_NULL(task))
        return 0;
    {
        std::lock_guard<std::mutex> lock(task->mutex);
        if (task->woken || task->should_stop)
            return 0;
        task->woken = true;
    }
    task->cv.notify_all();
    return 1;
}

bool kthread_should_stop(void) {
    task_struct* task = t_task;
    if (!task)
        return false;
    std::lock_guard<std::mutex> lock(task->mutex);
    return task->should_stop;
}

int kthread_stop(struct task_struct* task) {
    if (IS_ERR_OR_NULL(task))
        return -EINVAL;
    int result = stop_and_join(task);
    // The state comes from the task's own kernel, not the caller's current one, and is fetched
    // before remove_if frees the task.
    kernel::Kernel::State& st = task->kernel->state();
    std::lock_guard<std::mutex> lock(st.task_mutex);
    st.tasks.remove_if([task](const kernel::TaskPtr& t) { return t.get() == task; });
    return result;
}

const char* kthread_name(const struct task_struct* task) {
    return IS_ERR_OR_NULL(task) ? "" : task->name.c_str();
}
