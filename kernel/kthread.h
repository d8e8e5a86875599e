// Kernel threads: created stopped, started by wake_up_process, stopped by kthread_stop.
#pragma once

#include "kernel/types.h"

struct task_struct; // opaque; owned by the kernel instance until kthread_stop

#define NUMA_NO_NODE (-1)

// Returns the new task, or ERR_PTR(-errno). The thread runs threadfn(data) once woken, with the
// creating thread's kernel instance as its current kernel.
struct task_struct* kthread_create_on_node(int (*threadfn)(void* data), void* data, int node,
                                           const char* namefmt, ...) __attribute__((format(printf, 4, 5)));
#define kthread_create(fn, data, ...) kthread_create_on_node((fn), (data), NUMA_NO_NODE, __VA_ARGS__)
int wake_up_process(struct task_struct* task);
// True in a kernel thread once kthread_stop has been called for it.
bool kthread_should_stop(void);
// Asks the thread to stop, wakes it from any msleep, waits for threadfn to return and returns its
// result (-EINTR if it never ran). The task is freed. Not to be called from the thread itself.
// Threads still running when the kernel instance goes away are stopped the same way.
int kthread_stop(struct task_struct* task);
const char* kthread_name(const struct task_struct* task);
