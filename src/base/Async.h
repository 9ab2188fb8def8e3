#pragma once

// Small toolkit for the application's asynchronous work on the GUI thread.
//
// - CancelToken: the cancellation flag of one task. A task checks it after every
//   co_await (token->throwIfCancelled()) and ends without touching state when set.
//   Waits registered with onCancel() are woken at once on cancel(). The flag may
//   be read from any thread (a worker checks it between steps); cancel() and the
//   registrations are safe from any thread too, and the callbacks run on the
//   thread that cancels.
// - TaskHandle: what an owner keeps for a running task: cancel() and identity.
//   A task clears its owner's handle only if the handle is still its own
//   (clearIfSame), so a newer task's handle is never lost.
// - spawn(): starts a kept task on a later turn of the event loop, so the handle
//   is stored before the body runs.
// - Latch: a one-shot event coroutines can await; fire() resumes every waiter
//   on the next turn of the event loop.
// - SharedFlight<T>: one in-flight operation awaited by many callers; every
//   caller gets its value or its error.
//
// Awaiting: name a task before awaiting it.
//
//     auto task = fetch(url, token, [&](int n) { ... });
//     co_await std::move(task);         // not: co_await fetch(url, token, [&](int n) { ... });
//
// g++ 12 can destroy a temporary made in the full expression of a co_await
// twice (for example a lambda turned into a std::function argument, or either
// branch of a ?:), which corrupts memory long after the line that did it.
// A task made in a statement of its own has its temporaries destroyed at the
// end of that statement, before any suspension. Because those temporaries are
// then gone while the task runs on, coroutines take their parameters by value
// (a const reference to a temporary would dangle). Awaiting a named object
// (a latch, a future, a reply) needs nothing more. AsyncTest shows the rule.

#include "base/Error.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QPointer>

#include <qcoro/qcorotask.h>

#include <atomic>
#include <coroutine>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

class QNetworkReply;

namespace vexlo {

// Schedules fn on the next turn of the GUI event loop.
void postToEventLoop(std::function<void()> fn);

class CancelToken {
public:
    // RAII registration of a cancellation callback.
    class Registration {
    public:
        Registration() = default;
        Registration(std::weak_ptr<CancelToken> token, quint64 id) : m_token(std::move(token)), m_id(id) {}
        Registration(Registration &&other) noexcept { *this = std::move(other); }
        Registration &operator=(Registration &&other) noexcept;
        Registration(const Registration &) = delete;
        Registration &operator=(const Registration &) = delete;
        ~Registration() { reset(); }
        void reset();

    private:
        std::weak_ptr<CancelToken> m_token;
        quint64 m_id = 0;
    };

    bool isCancelled() const { return m_cancelled.load(std::memory_order_acquire); }
    void throwIfCancelled() const {
        if (isCancelled())
            throw CancelledError();
    }
    // Sets the flag and runs the registered callbacks (once, on this thread).
    void cancel();

    // Runs fn when the token is cancelled (at once when it already is).
    // Keep the returned registration alive for as long as fn may run.
    static Registration onCancel(const std::shared_ptr<CancelToken> &token, std::function<void()> fn);

private:
    std::atomic<bool> m_cancelled{false};
    std::mutex m_mutex; // guards the two members below
    quint64 m_nextId = 1;
    std::map<quint64, std::function<void()>> m_callbacks;
};

using CancelTokenPtr = std::shared_ptr<CancelToken>;

inline CancelTokenPtr makeCancelToken() { return std::make_shared<CancelToken>(); }

// Throws CancelledError when token is set and cancelled. A null token never is.
inline void checkCancelled(const CancelTokenPtr &token) {
    if (token)
        token->throwIfCancelled();
}

class TaskHandle {
public:
    TaskHandle() = default;
    explicit TaskHandle(CancelTokenPtr token) : m_token(std::move(token)) {}

    bool isValid() const { return m_token != nullptr; }
    explicit operator bool() const { return isValid(); }
    void cancel() const {
        if (m_token)
            m_token->cancel();
    }
    bool isCancelled() const { return m_token && m_token->isCancelled(); }
    const CancelTokenPtr &token() const { return m_token; }
    bool isSameTask(const CancelTokenPtr &token) const { return m_token && m_token == token; }
    friend bool operator==(const TaskHandle &a, const TaskHandle &b) { return a.m_token == b.m_token; }

    // Cancels the task in slot (if any) and empties the slot.
    static void cancelAndClear(TaskHandle &slot) {
        slot.cancel();
        slot = {};
    }
    // Empties slot only when it still holds the task identified by token.
    static bool clearIfSame(TaskHandle &slot, const CancelTokenPtr &token) {
        if (slot.isSameTask(token)) {
            slot = {};
            return true;
        }
        return false;
    }

private:
    CancelTokenPtr m_token;
};

class Latch {
    struct State {
        bool fired = false;
        std::vector<std::coroutine_handle<>> waiters;
    };

public:
    Latch() : m_state(std::make_shared<State>()) {}

    bool isFired() const { return m_state->fired; }
    // Marks the latch fired; every waiting coroutine resumes on the next turn
    // of the event loop, in the order they began to wait.
    void fire() const;

    struct Awaiter {
        std::shared_ptr<State> state;
        bool await_ready() const noexcept { return state->fired; }
        void await_suspend(std::coroutine_handle<> handle) { state->waiters.push_back(handle); }
        void await_resume() const noexcept {}
    };
    Awaiter operator co_await() const { return Awaiter{m_state}; }

private:
    std::shared_ptr<State> m_state;
};

// Awaitable that resumes on the next turn of the event loop.
QCoro::Task<> yieldToEventLoop();

using TaskBody = std::function<QCoro::Task<>(CancelTokenPtr)>;

// Starts body on a later turn of the event loop and returns its handle at once.
// A body that ends with CancelledError ends quietly; any other escaping error
// is logged (kept tasks handle their own failures).
TaskHandle spawn(TaskBody body);

// Awaits a reply's end. Cancelling the token aborts the reply and throws
// CancelledError; otherwise the reply is returned finished (with or without an
// error) and the caller owns it.
QCoro::Task<QNetworkReply *> awaitReply(QNetworkReply *reply, CancelTokenPtr token);

template <typename T>
class SharedFlight {
    static_assert(!std::is_void_v<T>, "use a value type (for example bool) for SharedFlight");

    struct State {
        std::optional<T> value;
        std::exception_ptr error;
        bool done = false;
        std::vector<Latch> waiters;
    };
    struct Slot {
        std::shared_ptr<State> current;
    };

public:
    SharedFlight() : m_slot(std::make_shared<Slot>()) {}

    bool isRunning() const { return m_slot->current != nullptr; }

    // Joins the operation in flight, or starts one with start() when none is.
    // Cancelling `waiter` only stops this caller's wait (CancelledError); the
    // operation itself goes on for the others.
    QCoro::Task<T> run(std::function<QCoro::Task<T>()> start, CancelTokenPtr waiter = {}) {
        if (!m_slot->current) {
            auto state = std::make_shared<State>();
            m_slot->current = state;
            launch(m_slot, state, std::move(start));
        }
        auto state = m_slot->current;
        co_return co_await wait(state, std::move(waiter));
    }

    // Waits for the operation in flight; nullopt when none is.
    QCoro::Task<std::optional<T>> join(CancelTokenPtr waiter = {}) {
        auto state = m_slot->current;
        if (!state)
            co_return std::nullopt;
        co_return co_await wait(state, std::move(waiter));
    }

private:
    static QCoro::Task<T> wait(std::shared_ptr<State> state, CancelTokenPtr waiter) {
        if (!state->done) {
            Latch latch;
            state->waiters.push_back(latch);
            auto registration = waiter ? CancelToken::onCancel(waiter, [latch] { latch.fire(); })
                                       : CancelToken::Registration();
            co_await latch;
        }
        checkCancelled(waiter);
        if (!state->done)
            throw CancelledError();
        if (state->error)
            std::rethrow_exception(state->error);
        co_return *state->value;
    }

    static QCoro::Task<> launch(std::weak_ptr<Slot> slot, std::shared_ptr<State> state,
                                std::function<QCoro::Task<T>()> start) {
        try {
            state->value.emplace(co_await start());
        } catch (...) {
            state->error = std::current_exception();
        }
        state->done = true;
        if (auto owner = slot.lock(); owner && owner->current == state)
            owner->current.reset();
        for (const auto &latch : state->waiters)
            latch.fire();
        state->waiters.clear();
    }

    std::shared_ptr<Slot> m_slot;
};

} // namespace vexlo
