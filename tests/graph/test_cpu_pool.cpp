// The CPU backend's worker pool: every task runs once, its writes are seen
// by the caller, at every thread count (more threads than processors
// included), with and without the spin window, across runs that find the
// workers spinning, falling asleep or long asleep.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "cpu_pool.h"

namespace {

struct Tally {
    std::vector<std::atomic<int>> hits;
    std::vector<int64_t> value;  // written by the task, read by the caller
    std::atomic<int> bad_thread{0};
    int n_threads;
    explicit Tally(int64_t n, int nt) : hits((size_t)n), value((size_t)n, 0), n_threads(nt) {}
};

void count_task(void *arg, int64_t task, int thread) {
    Tally *t = static_cast<Tally *>(arg);
    t->hits[(size_t)task].fetch_add(1, std::memory_order_relaxed);
    t->value[(size_t)task] = task * 3 + 1;
    if (thread < 0 || thread >= t->n_threads) t->bad_thread.fetch_add(1);
}

// Runs n_tasks on the pool and checks that each ran once and wrote its value.
void run_and_check(cpu_pool *pool, int64_t n_tasks) {
    Tally t(n_tasks, cpu_pool_n_threads(pool));
    cpu_pool_run(pool, n_tasks, count_task, &t);
    for (int64_t i = 0; i < n_tasks; i++) {
        ASSERT_EQ(t.hits[(size_t)i].load(), 1) << "task " << i << " of " << n_tasks;
        ASSERT_EQ(t.value[(size_t)i], i * 3 + 1) << "task " << i << " of " << n_tasks;
    }
    ASSERT_EQ(t.bad_thread.load(), 0);
}

struct PoolCase {
    int threads, spin_us;
};

class PoolRuns : public ::testing::TestWithParam<PoolCase> {};

// Back-to-back runs of every size, so that some runs leave workers out and
// the next takes them in again; the sizes around the thread count matter.
TEST_P(PoolRuns, EveryTaskOnceAtEverySize) {
    const PoolCase c = GetParam();
    cpu_pool *pool = cpu_pool_create_spin(c.threads, c.spin_us);
    ASSERT_NE(pool, nullptr);
    ASSERT_EQ(cpu_pool_n_threads(pool), c.threads);
    const int64_t sizes[] = {0, 1, 2, c.threads - 1, c.threads, c.threads + 1, 3 * c.threads + 2, 1000};
    for (int rep = 0; rep < 200; rep++)
        for (int64_t n : sizes)
            if (n >= 0) run_and_check(pool, n);
    cpu_pool_destroy(pool);
}

// Pauses before each run, below, around and past the spin window, so that
// runs find workers spinning, on their way to sleep, and asleep.
TEST_P(PoolRuns, RunsAfterIdlePeriods) {
    const PoolCase c = GetParam();
    cpu_pool *pool = cpu_pool_create_spin(c.threads, c.spin_us);
    ASSERT_NE(pool, nullptr);
    const int pauses_us[] = {0, 20, 60, 100, 140, 250, 2000, 20000};
    for (int rep = 0; rep < 6; rep++)
        for (int us : pauses_us) {
            std::this_thread::sleep_for(std::chrono::microseconds(us));
            run_and_check(pool, 4 * c.threads + 3);
            run_and_check(pool, 1 + rep % (c.threads + 1));
        }
    cpu_pool_destroy(pool);
}

INSTANTIATE_TEST_SUITE_P(Pool, PoolRuns,
                         ::testing::Values(PoolCase{1, 100}, PoolCase{2, 100}, PoolCase{3, 0}, PoolCase{8, 100},
                                           PoolCase{15, 100}, PoolCase{16, 0}, PoolCase{64, 100},
                                           PoolCase{64, 0}),
                         [](const ::testing::TestParamInfo<PoolCase> &i) {
                             return "t" + std::to_string(i.param.threads) + "_spin" + std::to_string(i.param.spin_us);
                         });

// A pool with more threads than the machine has processors never spins;
// one within the machine keeps the window it was given.
TEST(Pool, SpinsOnlyWithinTheMachine) {
    const int cpus = (int)std::thread::hardware_concurrency();
    cpu_pool *over = cpu_pool_create_spin(cpus + 2, 100);
    ASSERT_NE(over, nullptr);
    EXPECT_EQ(cpu_pool_spin_us(over), 0);
    run_and_check(over, 1000);
    cpu_pool_destroy(over);
    cpu_pool *two = cpu_pool_create(2);
    ASSERT_NE(two, nullptr);
    EXPECT_EQ(cpu_pool_spin_us(two), cpus >= 2 ? CPU_POOL_SPIN_US : 0);
    cpu_pool_destroy(two);
}

// Destroying a pool whose workers spin, sleep, or never ran returns.
TEST(Pool, DestroyFromEveryState) {
    cpu_pool *fresh = cpu_pool_create(4);
    ASSERT_NE(fresh, nullptr);
    cpu_pool_destroy(fresh);
    cpu_pool *spinning = cpu_pool_create(4);
    ASSERT_NE(spinning, nullptr);
    run_and_check(spinning, 100);
    cpu_pool_destroy(spinning);
    cpu_pool *asleep = cpu_pool_create(4);
    ASSERT_NE(asleep, nullptr);
    run_and_check(asleep, 100);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    cpu_pool_destroy(asleep);
    cpu_pool_destroy(nullptr);
}

// Concurrent pools (as separate backends have) do not disturb each other.
TEST(Pool, IndependentPoolsOnSeveralThreads) {
    std::vector<std::thread> callers;
    std::atomic<int> failures{0};
    for (int c = 0; c < 4; c++)
        callers.emplace_back([&failures, c] {
            cpu_pool *pool = cpu_pool_create(3 + c);
            if (!pool) {
                failures++;
                return;
            }
            for (int rep = 0; rep < 300; rep++) {
                const int64_t n = 1 + (rep * 7 + c) % 50;
                Tally t(n, cpu_pool_n_threads(pool));
                cpu_pool_run(pool, n, count_task, &t);
                for (int64_t i = 0; i < n; i++)
                    if (t.hits[(size_t)i].load() != 1 || t.value[(size_t)i] != i * 3 + 1) failures++;
            }
            cpu_pool_destroy(pool);
        });
    for (auto &t : callers) t.join();
    EXPECT_EQ(failures.load(), 0);
}

}  // namespace
