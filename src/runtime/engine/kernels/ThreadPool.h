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
//
// Handing out a job takes no lock while the workers are awake: the job sits in
// one of a few slots, published by a generation number; a worker counts itself
// into the slot, then checks that the slot still holds that generation, and
// the caller refills a slot only once nobody is counted in it. (A mutex there
// put workers that arrived together to sleep in the kernel, a wake-up per
// product on a loaded machine.)

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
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
    struct Job {
        std::atomic<uint64_t> generation{0}; // 0: being filled
        std::atomic<int> users{0};
        const std::function<void(int64_t, int64_t)> *fn = nullptr;
        int64_t count = 0;
        int64_t chunk = 1;
        std::atomic<int64_t> next{0};
        std::atomic<int64_t> done{0};
    };
    static constexpr int kSlots = 8;

    void workerLoop();
    void runChunks(Job &job);

    int m_threads;
    std::vector<std::thread> m_workers;
    Job m_slots[kSlots];
    std::mutex m_mutex; // for sleeping and waking only
    std::condition_variable m_wake;
    std::condition_variable m_finished;
    std::atomic<uint64_t> m_generation{0};
    std::atomic<int> m_sleepers{0};
    std::atomic<bool> m_callerSleeping{false};
    std::atomic<bool> m_stop{false};
};

} // namespace vexlo::engine
