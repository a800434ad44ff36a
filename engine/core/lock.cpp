#include "lock.h"

#include <cstring>

namespace core {

void MutexInit(t_mutex* lock) {
    if (lock == nullptr) {
        return;
    }
    std::memset(lock, 0, sizeof(*lock));
    pthread_mutexattr_init(&lock->attr);
    pthread_mutexattr_settype(&lock->attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&lock->mutex, &lock->attr);
}

void MutexLock(t_mutex* lock) {
    if (lock != nullptr) {
        pthread_mutex_lock(&lock->mutex);
    }
}

void MutexUnlock(t_mutex* lock) {
    if (lock != nullptr) {
        pthread_mutex_unlock(&lock->mutex);
    }
}

void MutexDestroy(t_mutex* lock) {
    if (lock == nullptr) {
        return;
    }
    pthread_mutex_destroy(&lock->mutex);
    pthread_mutexattr_destroy(&lock->attr);
}

pthread_t GetThId() {
    return pthread_self();
}

}  // namespace core
