#include "runtime/engine/kernels/ThreadPool.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define VEXLO_PAUSE() _mm_pause()
#else
#define VEXLO_PAUSE() std::this_thread::yield()
#endif

namespace vexlo::engine {

namespace {
constexpr auto kSpin = std::chrono::microseconds(50);
}

int ThreadPool::defaultThreadCount() {
    if (const char *env = std::getenv("VEXLO_ENGINE_THREADS")) {
        const int n = std::atoi(env);
        if (n > 0)
            return std::min(n, 256);
    }
    const int cores = int(std::thread::hardware_concurrency());
    return std::clamp(cores / 2, 1, 8);
}

ThreadPool::ThreadPool(int threads) : m_threads(std::max(1, threads)) {
    for (int i = 1; i < m_threads; ++i)
        m_workers.emplace_back([this] { workerLoop(); });
}

ThreadPool::~ThreadPool() {
    {
        std::lock_guard lock(m_mutex);
        m_stop.store(true);
        m_generation.fetch_add(1);
    }
    m_wake.notify_all();
    for (auto &t : m_workers)
        t.join();
}

void ThreadPool::runChunks(Job &job) {
    for (;;) {
        const int64_t begin = job.next.fetch_add(job.chunk, std::memory_order_relaxed);
        if (begin >= job.count)
            break;
        const int64_t end = std::min(job.count, begin + job.chunk);
        (*job.fn)(begin, end);
        // Sequentially consistent, with the caller's store of m_callerSleeping
        // and its reload of done, so the caller either sees the count or is woken.
        const int64_t done = job.done.fetch_add(end - begin) + (end - begin);
        if (done == job.count && m_callerSleeping.load()) {
            std::lock_guard lock(m_mutex);
            m_finished.notify_all();
        }
    }
}

void ThreadPool::workerLoop() {
    uint64_t seen = 0;
    for (;;) {
        const auto spinUntil = std::chrono::steady_clock::now() + kSpin;
        int spins = 0;
        uint64_t generation;
        while ((generation = m_generation.load(std::memory_order_acquire)) == seen) {
            VEXLO_PAUSE();
            if ((++spins & 63) == 0 && std::chrono::steady_clock::now() > spinUntil) {
                std::unique_lock lock(m_mutex);
                m_sleepers.fetch_add(1);
                m_wake.wait(lock, [&] { return m_generation.load() != seen; });
                m_sleepers.fetch_sub(1);
            }
        }
        if (m_stop.load())
            return;
        seen = generation;
        // Counted in before the check, so the caller never refills the slot
        // under us; a slot already refilled or being refilled is left alone.
        Job &job = m_slots[generation % kSlots];
        job.users.fetch_add(1);
        if (job.generation.load() == generation)
            runChunks(job);
        job.users.fetch_sub(1, std::memory_order_release);
    }
}

void ThreadPool::parallelFor(int64_t count, int64_t grain, const std::function<void(int64_t, int64_t)> &fn) {
    if (count <= 0)
        return;
    grain = std::max<int64_t>(1, grain);
    if (m_threads == 1 || count <= grain) {
        fn(0, count);
        return;
    }
    const uint64_t generation = m_generation.load(std::memory_order_relaxed) + 1;
    Job &job = m_slots[generation % kSlots];
    // Closed first, then empty: a worker still in it from kSlots jobs ago
    // only finds no chunk left and leaves.
    job.generation.store(0);
    while (job.users.load() != 0)
        std::this_thread::yield();
    // About four chunks per thread, so a thread that loses its core holds back little.
    const int64_t chunks = int64_t(m_threads) * 4;
    job.fn = &fn;
    job.count = count;
    job.chunk = std::max(grain, (count + chunks - 1) / chunks);
    job.next.store(0, std::memory_order_relaxed);
    job.done.store(0, std::memory_order_relaxed);
    job.generation.store(generation, std::memory_order_release);
    m_generation.store(generation, std::memory_order_seq_cst);
    if (m_sleepers.load() > 0) {
        // Taking the lock orders this against a worker between its check and its wait.
        { std::lock_guard lock(m_mutex); }
        m_wake.notify_all();
    }
    runChunks(job);
    const auto spinUntil = std::chrono::steady_clock::now() + kSpin;
    int spins = 0;
    while (job.done.load(std::memory_order_acquire) < count) {
        VEXLO_PAUSE();
        if ((++spins & 63) == 0 && std::chrono::steady_clock::now() > spinUntil) {
            std::unique_lock lock(m_mutex);
            m_callerSleeping.store(true);
            m_finished.wait_for(lock, std::chrono::milliseconds(1), [&] { return job.done.load() >= count; });
            m_callerSleeping.store(false);
        }
    }
}
} // namespace vexlo::engine
