/*
 * Chunks pushed on the GUI thread pass through a locked queue to a pooled worker, which writes
 * each one and then adds it to the hash. At most one worker runs per sink, so bytes keep their
 * order. Workers hold the shared State, but file and hash are raw pointers: their owner must keep
 * them until idle() completes.
 */
#include "runtime/hub/BlobSink.h"

#include <QMutexLocker>
#include <QThreadPool>

namespace vexlo::hub {

namespace {
// The pool is shared by all sinks, so at most eight write at once; it is never deleted, so no
// destructor waits for threads at exit.
QThreadPool &writerPool() {
    static QThreadPool *pool = [] {
        auto *p = new QThreadPool();
        p->setMaxThreadCount(8);
        p->setExpiryTimeout(5000);
        return p;
    }();
    return *pool;
}
} // namespace

struct BlobSink::State {
    QFile *file = nullptr;
    Sha256 *hash = nullptr;

    mutable QMutex mutex;
    std::deque<QByteArray> queue;
    qint64 pending = 0;
    bool running = false;
    bool aborted = false;
    QString error;

    // GUI thread only.
    QList<Latch> idleWaiters;
    std::function<void()> onRoom;
};

BlobSink::BlobSink(QFile *file, Sha256 *hash) : m_state(std::make_shared<State>()) {
    m_state->file = file;
    m_state->hash = hash;
}

void BlobSink::push(QByteArray chunk) {
    bool start = false;
    {
        QMutexLocker lock(&m_state->mutex);
        if (m_state->aborted)
            return;
        m_state->pending += chunk.size();
        m_state->queue.push_back(std::move(chunk));
        if (!m_state->running) {
            // Set under the lock that work() takes to clear it, so a chunk is either seen by the
            // current worker or starts a new one.
            m_state->running = true;
            start = true;
        }
    }
    if (start) {
        auto state = m_state;
        writerPool().start([state] { work(state); });
    }
}

qint64 BlobSink::pending() const {
    QMutexLocker lock(&m_state->mutex);
    return m_state->pending;
}

QString BlobSink::error() const {
    QMutexLocker lock(&m_state->mutex);
    return m_state->error;
}

void BlobSink::abort() {
    QMutexLocker lock(&m_state->mutex);
    m_state->aborted = true;
    m_state->queue.clear();
    m_state->pending = 0;
}

void BlobSink::setOnRoom(std::function<void()> onRoom) {
    m_state->onRoom = std::move(onRoom);
}

QCoro::Task<> BlobSink::idle() {
    auto state = m_state;
    for (;;) {
        {
            QMutexLocker lock(&state->mutex);
            if (!state->running)
                co_return;
        }
        Latch latch;
        // No wakeup is lost: the worker posts its notice to this same thread after clearing
        // running. The loop checks again because a push may have started another worker.
        state->idleWaiters.append(latch);
        co_await latch;
    }
}

void BlobSink::work(std::shared_ptr<State> state) {
    for (;;) {
        QByteArray chunk;
        {
            QMutexLocker lock(&state->mutex);
            if (state->queue.empty() || state->aborted) {
                state->queue.clear();
                state->pending = 0;
                state->running = false;
                break;
            }
            chunk = std::move(state->queue.front());
            state->queue.pop_front();
        }
        QString failure;
        bool skip = false;
        {
            QMutexLocker lock(&state->mutex);
            // After a failed write, later chunks are drained unwritten, which still lowers
            // pending.
            skip = !state->error.isEmpty();
        }
        if (!skip) {
            if (state->file->write(chunk) != chunk.size())
                failure = state->file->errorString();
            else if (state->hash)
                state->hash->addData(chunk);
        }
        bool room = false;
        {
            QMutexLocker lock(&state->mutex);
            if (!failure.isEmpty() && state->error.isEmpty())
                state->error = failure;
            const qint64 before = state->pending;
            state->pending -= chunk.size();
            // True only on the crossing: 600 KiB less a 200 KiB chunk signals once, and the next
            // chunk does not.
            room = before >= kLowWater && state->pending < kLowWater;
        }
        if (room) {
            postToEventLoop([state] {
                if (state->onRoom)
                    state->onRoom();
            });
        }
    }
    postToEventLoop([state] {
        // Emptied before firing, so a resumed waiter can append itself again without disturbing
        // this loop.
        const auto waiters = std::exchange(state->idleWaiters, {});
        for (const auto &latch : waiters)
            latch.fire();
    });
}

} // namespace vexlo::hub
