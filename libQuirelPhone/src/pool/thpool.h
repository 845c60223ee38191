// A small fixed-size pool of named POSIX worker threads running queued jobs in order.
// Thread-safe: jobs may be added from any thread; one pool alive at a time (the keep-alive and
// hold flags are process-wide).
#pragma once

#include <cstdint>

extern "C" {

typedef struct thpool_ *threadpool;

// Creates a pool of `num_threads` workers (negative counts as 0); returns once all run. Null on
// failure.
threadpool thpool_init(int32_t num_threads);
// Queues a job; 0 on success, -1 on failure.
int32_t thpool_add_work(threadpool, void (*function_p)(void *), void *arg_p);
// Returns when the queue is empty and no worker runs a job.
void thpool_wait(threadpool);
// Parks every live worker of the pool (SIGUSR1).
void thpool_pause(threadpool);
// Releases every parked worker, of every pool.
void thpool_resume(threadpool);
// Stops the workers, drops queued jobs and releases everything.
void thpool_destroy(threadpool);
}
