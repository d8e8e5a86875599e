// The kernel's sleeping mutex on a host mutex.
#include "kernel/mutex.h"

void __mutex_init(struct mutex* lock, const char* name) {
    lock->name = name;
}
void mutex_lock(struct mutex* lock) {
    lock->m.lock();
}
void mutex_unlock(struct mutex* lock) {
    lock->m.unlock();
}
int mutex_trylock(struct mutex* lock) {
    return lock->m.try_lock() ? 1 : 0;
}
