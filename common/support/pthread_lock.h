// Scoped hold of a POSIX mutex, for the records that keep the POSIX primitives (the block
// reader's process-wide lock, the thread pool's queues and semaphores).
#pragma once

#include <pthread.h>

class PthreadLock
{
public:
    explicit PthreadLock(pthread_mutex_t &m) : m_(m) { pthread_mutex_lock(&m_); }
    ~PthreadLock() { pthread_mutex_unlock(&m_); }
    PthreadLock(const PthreadLock &) = delete;
    PthreadLock &operator=(const PthreadLock &) = delete;

private:
    pthread_mutex_t &m_;
};
