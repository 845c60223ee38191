#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <unistd.h>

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
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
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

double seconds_since(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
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

TEST(Thpool, WaitOnIdlePoolReturnsAtOnce)
{
    threadpool pool = thpool_init(2);
    const auto t0 = std::chrono::steady_clock::now();
    thpool_wait(pool);
    EXPECT_LT(seconds_since(t0), 0.5);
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
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(count, 0);
        thpool_destroy(pool);
        EXPECT_EQ(count, 0);
    }
}

TEST(Thpool, DestroyOfIdlePoolIsQuickAndDropsQueuedJobs)
{
    threadpool pool = thpool_init(1);
    thpool_pause(pool);
    std::atomic<int> count{0};
    for (int i = 0; i < 3; i++)
        thpool_add_work(pool, count_job, &count);
    // The parked worker holds no job; release it only after destroy has been asked for, from
    // another thread, so that the queued jobs are still queued when the pool goes.
    std::thread releaser([pool] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        thpool_resume(pool);
    });
    thpool_destroy(pool);
    releaser.join();
    EXPECT_LE(count, 1); // the worker may have taken one job before parking

    threadpool idle = thpool_init(1);
    const auto t0 = std::chrono::steady_clock::now();
    thpool_destroy(idle);
    EXPECT_LT(seconds_since(t0), 0.9);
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
    std::this_thread::sleep_for(std::chrono::milliseconds(100)); // let the signal land
    std::atomic<int> count{0};
    thpool_add_work(pool, count_job, &count);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(count, 0);
    thpool_resume(pool);
    thpool_wait(pool);
    EXPECT_EQ(count, 1);
    thpool_destroy(pool);
}
