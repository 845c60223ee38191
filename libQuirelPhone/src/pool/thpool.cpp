/*
 * Runs queued jobs on a fixed set of detached worker threads. thpool_add_work links a job in at
 * the rear of a queue and posts a binary semaphore; a worker that wakes takes the front job, runs
 * it with no pool lock held and frees its node. The counts of live and busy workers tell
 * thpool_init when its workers are up, thpool_wait when the work is done and thpool_destroy when
 * the memory can go. Jobs still queued at a destroy are dropped, so a caller that needs them done
 * calls thpool_wait first.
 */
#include "thpool.h"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <pthread.h>
#include <unistd.h>

#include <sys/prctl.h>

#include "support/pthread_lock.h"
#include "support/trace.h"

namespace {

// Process-wide: a destroy stops the workers of every pool, an init revives them all. Atomic
// because workers and the SIGUSR1 handler read them without a lock.
std::atomic<int32_t> threads_keepalive{0};
std::atomic<int32_t> threads_on_hold{0};

// v is 0 or 1, so it says that there is work, not how much: three posts before a wait let one
// worker through. jobqueue_pull makes up for this by posting again while jobs remain.
struct bsem {
    pthread_mutex_t mutex;
    pthread_cond_t cond;
    int32_t v;
};

// prev leads from the front towards the rear: with A pushed before B, A's prev is B and B's is
// null.
struct job {
    job *prev;
    void (*function)(void *arg);
    void *arg;
};

struct jobqueue {
    pthread_mutex_t rwmutex;
    job *front;
    job *rear;
    bsem *has_jobs;
    int32_t len;
};

struct thread {
    int32_t id;
    pthread_t pthread;
    struct thpool_ *thpool_p;
};

} // namespace

// Once workers run, the counters change only under thcount_lock; they are atomic so that init,
// destroy and pause can read them without it.
struct thpool_ {
    thread **threads;
    std::atomic<int32_t> num_threads_alive;
    std::atomic<int32_t> num_threads_working;
    pthread_mutex_t thcount_lock;
    pthread_cond_t threads_all_idle;
    jobqueue *jobqueue_p;
};

namespace {

void bsem_init(bsem *b, int32_t value)
{
    if (value < 0 || value > 1) {
        trace_err("bsem_init(): Binary semaphore can take only values 1 or 0");
        std::exit(1);
    }
    pthread_mutex_init(&b->mutex, nullptr);
    pthread_cond_init(&b->cond, nullptr);
    b->v = value;
}

void bsem_reset(bsem *b)
{
    bsem_init(b, 0);
}

void bsem_post(bsem *b)
{
    PthreadLock lock(b->mutex);
    b->v = 1;
    pthread_cond_signal(&b->cond);
}

void bsem_post_all(bsem *b)
{
    PthreadLock lock(b->mutex);
    b->v = 1;
    pthread_cond_broadcast(&b->cond);
}

void bsem_wait(bsem *b)
{
    PthreadLock lock(b->mutex);
    // A loop, because a wakeup may be spurious or another worker may have taken the post first.
    while (b->v != 1)
        pthread_cond_wait(&b->cond, &b->mutex);
    b->v = 0;
}

int jobqueue_init(jobqueue *q)
{
    q->len = 0;
    q->front = nullptr;
    q->rear = nullptr;
    q->has_jobs = static_cast<bsem *>(std::malloc(sizeof(bsem)));
    if (q->has_jobs == nullptr)
        return -1;
    pthread_mutex_init(&q->rwmutex, nullptr);
    bsem_init(q->has_jobs, 0);
    return 0;
}

// Called with rwmutex held.
void jobqueue_push(jobqueue *q, job *newjob)
{
    newjob->prev = nullptr;
    if (q->len == 0) {
        q->front = newjob;
        q->rear = newjob;
    } else {
        q->rear->prev = newjob;
        q->rear = newjob;
    }
    q->len++;
    bsem_post(q->has_jobs);
}

// Called with rwmutex held.
job *jobqueue_pull(jobqueue *q)
{
    job *j = q->front;
    if (q->len == 0)
        return nullptr;
    if (q->len == 1) {
        q->front = nullptr;
        q->rear = nullptr;
        q->len = 0;
    } else {
        q->front = j->prev;
        q->len--;
        // More jobs wait: wake a further worker.
        bsem_post(q->has_jobs);
    }
    return j;
}

// The jobs are freed without being run, and what their arg points to is left alone. Pulling posts
// the semaphore while jobs remain, hence the reset after the loop.
void jobqueue_clear(jobqueue *q)
{
    while (q->len > 0)
        std::free(jobqueue_pull(q));
    q->front = nullptr;
    q->rear = nullptr;
    bsem_reset(q->has_jobs);
    q->len = 0;
}

void jobqueue_destroy(jobqueue *q)
{
    jobqueue_clear(q);
    std::free(q->has_jobs);
}

// Runs on the signalled worker's own stack, so a job stops wherever it was, still holding its
// locks. The flag is polled, so a resume can take up to a second to be noticed.
void thread_hold(int)
{
    threads_on_hold = 1;
    while (threads_on_hold == 1)
        sleep(1);
}

void *thread_do(void *arg)
{
    auto *self = static_cast<thread *>(arg);
    thpool_ *pool = self->thpool_p;

    char name[16];
    // Linux keeps 15 characters of a thread name: ids up to 999 fit after the 12 of the prefix,
    // and 1000 is cut to "thread-pool-100".
    std::snprintf(name, sizeof name, "thread-pool-%d", self->id);
    prctl(PR_SET_NAME, name);

    struct sigaction act {
    };
    sigemptyset(&act.sa_mask);
    act.sa_flags = 0;
    act.sa_handler = thread_hold;
    if (sigaction(SIGUSR1, &act, nullptr) == -1)
        trace_err("thread_do(): cannot handle SIGUSR1");

    {
        PthreadLock lock(pool->thcount_lock);
        pool->num_threads_alive++;
    }

    while (threads_keepalive == 1) {
        bsem_wait(pool->jobqueue_p->has_jobs);
        // The wakeup may come from thpool_destroy, after which no further job is started.
        if (threads_keepalive != 1)
            break;

        {
            // Counted as busy before the pull: otherwise thpool_wait could see an empty queue and
            // no busy worker while a job just taken out had yet to run.
            PthreadLock lock(pool->thcount_lock);
            pool->num_threads_working++;
        }
        job *j;
        {
            PthreadLock lock(pool->jobqueue_p->rwmutex);
            j = jobqueue_pull(pool->jobqueue_p);
        }
        if (j != nullptr) {
            j->function(j->arg);
            std::free(j);
        }
        {
            PthreadLock lock(pool->thcount_lock);
            pool->num_threads_working--;
            if (pool->num_threads_working == 0)
                pthread_cond_signal(&pool->threads_all_idle);
        }
    }

    PthreadLock lock(pool->thcount_lock);
    pool->num_threads_alive--;
    return nullptr;
}

// False when the worker could not be started; nothing of it is left then.
bool thread_init(thpool_ *pool, thread **slot, int32_t id)
{
    *slot = static_cast<thread *>(std::malloc(sizeof(thread)));
    if (*slot == nullptr) {
        trace_err("thpool_init(): Could not allocate memory for thread\n");
        return false;
    }
    (*slot)->thpool_p = pool;
    (*slot)->id = id;
    // The worker reads its id and pool as soon as it starts, so both are set before this call.
    if (pthread_create(&(*slot)->pthread, nullptr, thread_do, *slot) != 0) {
        trace_err("thpool_init(): Could not create thread\n");
        std::free(*slot);
        *slot = nullptr;
        return false;
    }
    pthread_detach((*slot)->pthread);
    return true;
}

} // namespace

threadpool thpool_init(int32_t num_threads)
{
    threads_on_hold = 0;
    // Set before the first worker starts, which would otherwise leave its loop at once.
    threads_keepalive = 1;
    if (num_threads < 0)
        num_threads = 0;

    auto *pool = static_cast<thpool_ *>(std::malloc(sizeof(thpool_)));
    if (pool == nullptr) {
        trace_err("thpool_init(): Could not allocate memory for thread pool\n");
        return nullptr;
    }
    // malloc constructs nothing, so the atomics are built in place before use.
    new (&pool->num_threads_alive) std::atomic<int32_t>(0);
    new (&pool->num_threads_working) std::atomic<int32_t>(0);

    pool->jobqueue_p = static_cast<jobqueue *>(std::malloc(sizeof(jobqueue)));
    if (pool->jobqueue_p == nullptr || jobqueue_init(pool->jobqueue_p) == -1) {
        trace_err("thpool_init(): Could not allocate memory for job queue\n");
        std::free(pool->jobqueue_p);
        std::free(pool);
        return nullptr;
    }

    // The extra slot keeps the size above zero for a pool without workers, where malloc might
    // return null and look like a failure.
    pool->threads = static_cast<thread **>(std::malloc(sizeof(thread *) * (num_threads + 1)));
    if (pool->threads == nullptr) {
        trace_err("thpool_init(): Could not allocate memory for threads\n");
        jobqueue_destroy(pool->jobqueue_p);
        std::free(pool->jobqueue_p);
        std::free(pool);
        return nullptr;
    }

    pthread_mutex_init(&pool->thcount_lock, nullptr);
    pthread_cond_init(&pool->threads_all_idle, nullptr);

    // The pool runs inside the host's process: a worker that cannot start makes the pool fail,
    // after the ones already started have been stopped, rather than end the process or wait for
    // a worker that never comes.
    int32_t started = 0;
    while (started < num_threads && thread_init(pool, &pool->threads[started], started))
        started++;

    // thpool_destroy takes the live count as the number of slots to free, so every started worker
    // must have counted itself first.
    while (pool->num_threads_alive != started) {
    }
    if (started < num_threads) {
        thpool_destroy(pool);
        return nullptr;
    }
    return pool;
}

// The pool frees the job node after the run, but never arg_p, which stays with the caller or the
// function.
int32_t thpool_add_work(threadpool pool, void (*function_p)(void *), void *arg_p)
{
    auto *newjob = static_cast<job *>(std::malloc(sizeof(job)));
    if (newjob == nullptr) {
        trace_err("thpool_add_work(): Could not allocate memory for new job\n");
        return -1;
    }
    newjob->function = function_p;
    newjob->arg = arg_p;

    PthreadLock lock(pool->jobqueue_p->rwmutex);
    jobqueue_push(pool->jobqueue_p, newjob);
    return 0;
}

void thpool_wait(threadpool pool)
{
    // Lock order is thcount_lock, then rwmutex. Workers take them one at a time; code holding
    // rwmutex must not ask for thcount_lock.
    PthreadLock lock(pool->thcount_lock);
    for (;;) {
        int32_t len;
        {
            // The queue has its own lock; thcount_lock is held only for the counters.
            PthreadLock qlock(pool->jobqueue_p->rwmutex);
            len = pool->jobqueue_p->len;
        }
        if (len == 0 && pool->num_threads_working == 0)
            break;
        pthread_cond_wait(&pool->threads_all_idle, &pool->thcount_lock);
    }
}

void thpool_destroy(threadpool pool)
{
    if (pool == nullptr)
        return;

    // Read before the workers leave, since the count falls to zero as they do.
    const int32_t threads_total = pool->num_threads_alive;
    threads_keepalive = 0;

    const double timeout = 1.0;
    time_t start;
    time_t end;
    time(&start);
    double elapsed = 0.0;
    // Each post lets a single worker through, as bsem_wait clears v again, so four idle workers
    // need four posts.
    while (elapsed < timeout && pool->num_threads_alive > 0) {
        bsem_post_all(pool->jobqueue_p->has_jobs);
        time(&end);
        elapsed = difftime(end, start);
    }
    // Workers still inside a job are waited for without limit, now at one post a second.
    while (pool->num_threads_alive > 0) {
        bsem_post_all(pool->jobqueue_p->has_jobs);
        sleep(1);
    }
    // The last worker may still be releasing thcount_lock after its final decrement.
    {
        PthreadLock lock(pool->thcount_lock);
    }

    jobqueue_destroy(pool->jobqueue_p);
    std::free(pool->jobqueue_p);
    for (int32_t n = 0; n < threads_total; n++)
        std::free(pool->threads[n]);
    std::free(pool->threads);
    std::free(pool);
}

void thpool_pause(threadpool pool)
{
    for (int32_t n = 0; n < pool->num_threads_alive; n++)
        pthread_kill(pool->threads[n]->pthread, SIGUSR1);
}

// The argument is ignored: the flag is shared, so paused workers of every pool go on.
void thpool_resume(threadpool)
{
    threads_on_hold = 0;
}
