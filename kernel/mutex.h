// Sleeping kernel mutex and a scoped guard.
#pragma once

#include <mutex>

struct mutex {
    std::mutex m;
    const char* name = nullptr; // lock class name given at initialisation
};

void __mutex_init(struct mutex* lock, const char* name);
#define mutex_init(lock) __mutex_init((lock), #lock)
void mutex_lock(struct mutex* lock);
void mutex_unlock(struct mutex* lock);
int mutex_trylock(struct mutex* lock); // 1 when taken

// Holds a kernel mutex for the rest of the scope.
class mutex_guard {
public:
    explicit mutex_guard(struct mutex& lock) : m_lock(lock) { mutex_lock(&m_lock); }
    ~mutex_guard() { mutex_unlock(&m_lock); }
    mutex_guard(const mutex_guard&) = delete;
    mutex_guard& operator=(const mutex_guard&) = delete;

private:
    struct mutex& m_lock;
};
