// Recursive locks and the calling thread's id.
#pragma once

#include <pthread.h>

namespace core {

// A recursive lock; the attribute is kept beside the mutex for its whole life.
struct t_mutex {
    pthread_mutex_t mutex;
    pthread_mutexattr_t attr;
};

// Failures of the system calls are ignored: a lock that could not be set up
// behaves as the system's default mutex.
void MutexInit(t_mutex* lock);
void MutexLock(t_mutex* lock);
void MutexUnlock(t_mutex* lock);
void MutexDestroy(t_mutex* lock);

// The calling thread's system handle; log lines print its low 32 bits.
pthread_t GetThId();

// Holds a lock for one scope.
class MutexScope {
public:
    explicit MutexScope(t_mutex* lock) : m_lock(lock) { MutexLock(m_lock); }
    ~MutexScope() { MutexUnlock(m_lock); }
    MutexScope(const MutexScope&) = delete;
    MutexScope& operator=(const MutexScope&) = delete;

private:
    t_mutex* m_lock;
};

}  // namespace core
