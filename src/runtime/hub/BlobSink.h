#pragma once

// Writes (and hashes) a blob's bytes on a worker thread, so several transfers
// use several cores and the GUI thread only moves data. The GUI thread pushes
// chunks; the queue is bounded by the caller, which stops reading its reply
// while pending() is high and resumes from onRoom.

#include "base/Async.h"
#include "runtime/hub/Sha256.h"

#include <QByteArray>
#include <QFile>
#include <QMutex>

#include <deque>
#include <functional>
#include <memory>

namespace vexlo::hub {

class BlobSink {
public:
    // The sink writes at the file's current position.
    BlobSink(QFile *file, Sha256 *hash);

    // GUI thread.
    void push(QByteArray chunk);
    qint64 pending() const;
    // The first write error, or empty.
    QString error() const;
    // Drops queued chunks; a write in progress completes.
    void abort();
    // Resumes when no worker runs any more (nothing queued or aborted).
    QCoro::Task<> idle();
    // Called on the GUI thread when pending() fell below the low-water mark.
    void setOnRoom(std::function<void()> onRoom);

    static constexpr qint64 kHighWater = qint64(2) << 20;
    static constexpr qint64 kLowWater = qint64(512) << 10;

private:
    struct State;
    static void work(std::shared_ptr<State> state);
    std::shared_ptr<State> m_state;
};

} // namespace vexlo::hub
