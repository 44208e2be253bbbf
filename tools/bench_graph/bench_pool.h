// A persistent thread pool for the benchmark's own kernels (the baselines and
// the bandwidth probe): n - 1 workers plus the caller, tasks claimed from an
// atomic counter, like the CPU backend's pool.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

// Spreads numbered tasks over threads that sleep between jobs. run() publishes a job under the
// mutex and bumps a generation number, then works alongside the woken threads, all claiming
// indices until none is left. It returns once every worker has checked in, so calls must not
// overlap.
class Pool {
  public:
    explicit Pool(int n) : n_(n) {
        for (int i = 1; i < n; i++) threads_.emplace_back([this, i] { loop(i); });
    }
    ~Pool() {
        {
            std::lock_guard<std::mutex> l(mu_);
            quit_ = true;
        }
        cv_.notify_all();
        for (auto &t : threads_) t.join();
    }
    Pool(const Pool &) = delete;
    Pool &operator=(const Pool &) = delete;
    int size() const { return n_; }
    // fn(task, thread) for task in [0, n_tasks).
    void run(int64_t n_tasks, const std::function<void(int64_t, int)> &fn) {
        if (n_ == 1) {
            for (int64_t t = 0; t < n_tasks; t++) fn(t, 0);
            return;
        }
        {
            std::lock_guard<std::mutex> l(mu_);
            fn_ = &fn;
            n_tasks_ = n_tasks;
            next_ = 0;
            // Counts workers, not tasks: with n_ = 4, all three must check in, even one that
            // claimed nothing, before the next job may overwrite these fields.
            pending_ = n_ - 1;
            gen_++;
        }
        cv_.notify_all();
        work(0);
        std::unique_lock<std::mutex> l(mu_);
        done_.wait(l, [this] { return pending_ == 0; });
    }

  private:
    void work(int id) {
        for (;;) {
            // Each thread overshoots once: 3 tasks on 2 threads leave the counter at 5.
            int64_t t = next_.fetch_add(1);
            if (t >= n_tasks_) break;
            (*fn_)(t, id);
        }
    }
    void loop(int id) {
        uint64_t seen = 0;
        std::unique_lock<std::mutex> l(mu_);
        for (;;) {
            // The generation test covers spurious wakeups and a job posted before this thread
            // first waits.
            cv_.wait(l, [&] { return quit_ || gen_ != seen; });
            if (quit_) return;
            seen = gen_;
            l.unlock();
            work(id);
            l.lock();
            if (--pending_ == 0) done_.notify_one();
        }
    }
    int n_;
    std::vector<std::thread> threads_;
    std::mutex mu_;
    std::condition_variable cv_, done_;
    // Borrowed from the caller of run(), and not used after it returns.
    const std::function<void(int64_t, int)> *fn_ = nullptr;
    int64_t n_tasks_ = 0;
    std::atomic<int64_t> next_{0};
    int pending_ = 0;
    uint64_t gen_ = 0;
    bool quit_ = false;
};
