#include <atomic>
#include <dirent.h>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include <sys/syscall.h>

#include <gtest/gtest.h>

#include "pool/thpool.h"

namespace {

struct Recorder {
    std::mutex m;
    std::vector<std::string> order;
    std::atomic<int> running{0};
    std::atomic<int> overlap{0};
};

struct Job {
    Recorder *rec;
    std::string name;
};

void record_job(void *arg)
{
    auto *job = static_cast<Job *>(arg);
    if (job->rec->running.fetch_add(1) != 0)
        job->rec->overlap++;
    std::this_thread::yield(); // room for a second worker, if there were one, to start a job
    {
        std::scoped_lock lock(job->rec->m);
        job->rec->order.push_back(job->name);
    }
    job->rec->running--;
}

void count_job(void *arg)
{
    (*static_cast<std::atomic<int> *>(arg))++;
}

// Names of this process's threads, as the system shows them.
std::set<std::string> thread_names()
{
    std::set<std::string> names;
    DIR *dir = opendir("/proc/self/task");
    while (dirent *e = readdir(dir)) {
        if (e->d_name[0] == '.')
            continue;
        std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
        std::string name;
        std::getline(comm, name);
        names.insert(name);
    }
    closedir(dir);
    return names;
}

// The system call this process's thread `name` is blocked in, or -1 (running, or not found).
long blocked_in(const std::string &name)
{
    long call = -1;
    DIR *dir = opendir("/proc/self/task");
    while (dirent *e = readdir(dir)) {
        const std::string task = std::string("/proc/self/task/") + e->d_name;
        std::ifstream comm(task + "/comm");
        std::string comm_name;
        std::getline(comm, comm_name);
        if (e->d_name[0] == '.' || comm_name != name)
            continue;
        std::ifstream syscall(task + "/syscall");
        if (!(syscall >> call))
            call = -1;
    }
    closedir(dir);
    return call;
}

// Waits until the pool's first worker is parked: asleep in the pause handler, not waiting for a
// job.
void wait_until_parked()
{
    for (;;) {
        const long call = blocked_in("thread-pool-0");
        if (call == SYS_nanosleep || call == SYS_clock_nanosleep)
            return;
        std::this_thread::yield();
    }
}

} // namespace

TEST(Thpool, OneWorkerRunsJobsInQueueOrder)
{
    threadpool pool = thpool_init(1);
    ASSERT_NE(pool, nullptr);
    Recorder rec;
    Job jobs[] = {{&rec, "A"}, {&rec, "B"}, {&rec, "C"}};
    for (Job &j : jobs)
        ASSERT_EQ(thpool_add_work(pool, record_job, &j), 0);
    thpool_wait(pool);
    EXPECT_EQ(rec.order, (std::vector<std::string>{"A", "B", "C"}));
    EXPECT_EQ(rec.overlap, 0);
    thpool_destroy(pool);
}

TEST(Thpool, SeveralWorkersRunEveryJob)
{
    threadpool pool = thpool_init(4);
    ASSERT_NE(pool, nullptr);
    std::atomic<int> count{0};
    for (int i = 0; i < 1000; i++)
        thpool_add_work(pool, count_job, &count);
    thpool_wait(pool);
    EXPECT_EQ(count, 1000);
    thpool_destroy(pool);
}

TEST(Thpool, WaitOnIdlePoolReturns)
{
    threadpool pool = thpool_init(2);
    thpool_wait(pool);
    thpool_destroy(pool);
}

// Zero and negative counts give a pool without workers: queued jobs never run and are released.
TEST(Thpool, NoWorkersForZeroOrNegativeCounts)
{
    for (int n : {0, -3}) {
        SCOPED_TRACE(n);
        threadpool pool = thpool_init(n);
        ASSERT_NE(pool, nullptr);
        std::atomic<int> count{0};
        thpool_add_work(pool, count_job, &count);
        thpool_destroy(pool);
        EXPECT_EQ(count, 0);
    }
}

// A parked worker keeps destroy waiting only until it is released; an idle one not at all.
TEST(Thpool, DestroyEndsParkedAndIdleWorkers)
{
    threadpool pool = thpool_init(1);
    thpool_pause(pool);
    wait_until_parked();
    std::atomic<int> count{0};
    for (int i = 0; i < 3; i++)
        thpool_add_work(pool, count_job, &count);
    std::atomic<bool> destroying{false};
    std::thread releaser([&] {
        while (!destroying)
            std::this_thread::yield();
        thpool_resume(pool);
    });
    destroying = true;
    thpool_destroy(pool);
    releaser.join();

    thpool_destroy(thpool_init(1));
}

TEST(Thpool, WorkersCarryTheirNames)
{
    threadpool pool = thpool_init(2);
    const auto names = thread_names();
    EXPECT_TRUE(names.count("thread-pool-0"));
    EXPECT_TRUE(names.count("thread-pool-1"));
    thpool_destroy(pool);
}

TEST(Thpool, PauseParksWorkersUntilResume)
{
    threadpool pool = thpool_init(1);
    thpool_pause(pool);
    wait_until_parked();
    std::atomic<int> count{0};
    thpool_add_work(pool, count_job, &count);
    EXPECT_EQ(count, 0); // the worker stays in the pause handler until resumed
    thpool_resume(pool);
    thpool_wait(pool);
    EXPECT_EQ(count, 1);
    thpool_destroy(pool);
}
