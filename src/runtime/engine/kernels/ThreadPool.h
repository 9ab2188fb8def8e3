#pragma once

// The kernels' worker threads. parallelFor(n, fn) runs fn(begin, end) over
// [0, n) cut into small chunks that the calling thread and the workers take
// from a shared counter, so a core taken by another program only slows its own
// chunk instead of stalling everyone at the barrier.
//
// Workers spin for a bounded time (about 50 µs) when work may follow at once
// (between the kernels of one token), then sleep on a condition variable;
// the caller likewise spins briefly and then sleeps until the last chunk is
// done. One parallelFor at a time per pool (the model's generation lock).

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace vexlo::engine {

class ThreadPool {
public:
    // threads counts the calling thread: 1 means no workers.
    explicit ThreadPool(int threads);
    ~ThreadPool();
    ThreadPool(const ThreadPool &) = delete;
    ThreadPool &operator=(const ThreadPool &) = delete;

    int threadCount() const { return m_threads; }

    // fn(begin, end) over [0, count) in chunks of at least grain items.
    void parallelFor(int64_t count, int64_t grain, const std::function<void(int64_t, int64_t)> &fn);

    // Half the cores (at least 1, at most 8), or VEXLO_ENGINE_THREADS: decoding
    // is bound by memory bandwidth, which half the cores nearly saturate, and the
    // rest stay free for the desktop (a thread that loses its core stalls every
    // barrier of a token).
    static int defaultThreadCount();

private:
    struct Job;
    void workerLoop();
    void runChunks(Job &job);

    int m_threads;
    std::vector<std::thread> m_workers;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::condition_variable m_finished;
    std::shared_ptr<Job> m_job; // guarded by m_mutex
    std::atomic<uint64_t> m_generation{0};
    std::atomic<int> m_sleepers{0};
    bool m_stop = false;
};

} // namespace vexlo::engine
