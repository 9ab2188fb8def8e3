/*
 * Carries cancellation and wake-ups between coroutines on the Qt event loop. A CancelToken keeps
 * callbacks that cancel() takes out under the mutex and runs after releasing it; a Latch keeps
 * coroutine handles that fire() resumes through postToEventLoop. spawn and awaitReply build on
 * these: one delays a task's body by a turn, the other waits on a latch that either the reply or
 * the token can fire.
 */
#include "base/Async.h"

#include "base/Logging.h"

#include <QNetworkReply>
#include <QTimer>

VEXLO_LOGGING_CATEGORY(lcAsync, "async")

namespace vexlo {

void postToEventLoop(std::function<void()> fn) {
    auto *app = QCoreApplication::instance();
    if (!app) {
        fn();
        return;
    }
    QMetaObject::invokeMethod(app, std::move(fn), Qt::QueuedConnection);
}

CancelToken::Registration &CancelToken::Registration::operator=(Registration &&other) noexcept {
    if (this != &other) {
        reset();
        m_token = std::move(other.m_token);
        m_id = std::exchange(other.m_id, 0);
    }
    return *this;
}

void CancelToken::Registration::reset() {
    if (auto token = m_token.lock(); token && m_id != 0) {
        std::function<void()> removed;
        {
            const std::lock_guard lock(token->m_mutex);
            auto it = token->m_callbacks.find(m_id);
            if (it != token->m_callbacks.end()) {
                removed = std::move(it->second);
                token->m_callbacks.erase(it);
            }
        }
        // The callback (and what it holds) is destroyed outside the lock.
    }
    m_token.reset();
    m_id = 0;
}

void CancelToken::cancel() {
    std::map<quint64, std::function<void()>> callbacks;
    {
        const std::lock_guard lock(m_mutex);
        // The flag changes under the same lock onCancel checks it with, so a callback is either in
        // the map taken here or run by onCancel itself, and none is missed.
        if (m_cancelled.exchange(true, std::memory_order_acq_rel))
            return;
        callbacks = std::move(m_callbacks);
        m_callbacks.clear();
    }
    // Run without the lock, so a callback may register or reset on this same token without a
    // deadlock.
    for (auto &[id, fn] : callbacks)
        fn();
}

CancelToken::Registration CancelToken::onCancel(const std::shared_ptr<CancelToken> &token,
                                                std::function<void()> fn) {
    if (!token)
        return {};
    {
        const std::lock_guard lock(token->m_mutex);
        if (!token->isCancelled()) {
            const quint64 id = token->m_nextId++;
            token->m_callbacks.emplace(id, std::move(fn));
            return Registration(token, id);
        }
    }
    fn();
    return {};
}

void Latch::fire() const {
    if (m_state->fired)
        return;
    m_state->fired = true;
    auto waiters = std::exchange(m_state->waiters, {});
    if (waiters.empty())
        return;
    // Keep the state alive until the waiters have resumed.
    postToEventLoop([state = m_state, waiters = std::move(waiters)] {
        for (auto waiter : waiters)
            waiter.resume();
    });
}

QCoro::Task<> yieldToEventLoop() {
    Latch later;
    postToEventLoop([later] { later.fire(); });
    co_await later;
}

namespace {

QCoro::Task<> runSpawned(TaskBody body, CancelTokenPtr token) {
    // Lets spawn return first, so the owner can store the handle; a task cancelled by then never
    // calls its body.
    co_await yieldToEventLoop();
    if (token->isCancelled())
        co_return;
    try {
        co_await body(token);
    } catch (const CancelledError &) {
    } catch (const std::exception &error) {
        qCWarning(lcAsync) << "A background task ended with an error:" << error.what();
    }
}

} // namespace

TaskHandle spawn(TaskBody body) {
    auto token = makeCancelToken();
    runSpawned(std::move(body), token);
    return TaskHandle(token);
}

QCoro::Task<QNetworkReply *> awaitReply(QNetworkReply *reply, CancelTokenPtr token) {
    if (!reply->isFinished()) {
        Latch latch;
        QObject::connect(reply, &QNetworkReply::finished, reply, [latch] { latch.fire(); });
        QPointer<QNetworkReply> guard(reply);
        // The guard turns null if the reply is deleted during the wait. abort() may already have
        // fired the latch through finished; a second fire() does nothing.
        auto registration = CancelToken::onCancel(token, [guard, latch] {
            if (guard)
                guard->abort();
            latch.fire();
        });
        co_await latch;
    }
    // The latch does not tell who fired it, so the token is checked after the wait; a cancel wins
    // even over a reply that has finished.
    if (token && token->isCancelled()) {
        if (!reply->isFinished())
            reply->abort();
        throw CancelledError();
    }
    co_return reply;
}

} // namespace vexlo
