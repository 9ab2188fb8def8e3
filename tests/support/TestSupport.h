#pragma once

#include <QObject>
#include <QString>
#include <QEventLoop>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest/QtTest>

#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <source_location>
#include <type_traits>
#include <memory>
#include <stdexcept>
#include <vector>

#include <qcoro/qcorotask.h>

namespace vexlo::test {

using Factory = std::function<std::unique_ptr<QObject>()>;

struct RegisteredClass {
    const char *name;
    Factory make;
    bool helper = false; // runs only when named (a child process of another test)
};

std::vector<RegisteredClass> &registry();

template <typename T>
struct Registrar {
    explicit Registrar(const char *name, bool helper = false) {
        registry().push_back({name, [] { return std::make_unique<T>(); }, helper});
    }
};

// A finished task's value or exception. QCoro::waitFor never returns when the
// awaited task throws, so the task is awaited inside a coroutine that catches.
template <typename T>
struct Awaited {
    std::optional<T> value;
    std::exception_ptr error;
};

template <>
struct Awaited<void> {
    std::exception_ptr error;
};

// What awaitResult() reports for a task that did not finish in time.
class AwaitTimeout : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// How long awaitResult() waits by default: 5 s, or VEXLO_TEST_AWAIT_TIMEOUT_MS.
std::chrono::milliseconds awaitTimeout();

namespace detail {

template <typename T>
struct AwaitState {
    Awaited<T> result;
    bool done = false;
    QEventLoop *loop = nullptr;
};

template <typename T>
QCoro::Task<> captureInto(QCoro::Task<T> task, std::shared_ptr<AwaitState<T>> state) {
    try {
        if constexpr (std::is_void_v<T>)
            co_await std::move(task);
        else
            state->result.value.emplace(co_await std::move(task));
    } catch (...) {
        state->result.error = std::current_exception();
    }
    state->done = true;
    if (state->loop)
        state->loop->quit();
}

} // namespace detail

// Runs the event loop until the task has finished; hands back its value or its
// exception. A task still running after `timeout` fails the current test and
// is reported as an AwaitTimeout error (it is left suspended, never resumed
// into this frame), so one hung coroutine fails its test instead of holding
// the whole executable until CTest's limit.
template <typename T>
Awaited<T> awaitResult(QCoro::Task<T> &&task, std::chrono::milliseconds timeout = awaitTimeout(),
                       std::source_location where = std::source_location::current()) {
    auto state = std::make_shared<detail::AwaitState<T>>();
    // Named before it runs on: see "Awaiting" in base/Async.h.
    QCoro::Task<> runner = detail::captureInto<T>(std::move(task), state);
    if (!state->done) {
        QEventLoop loop;
        state->loop = &loop;
        QTimer timer;
        timer.setSingleShot(true);
        QObject::connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
        timer.start(timeout);
        loop.exec();
        state->loop = nullptr;
    }
    if (!state->done) {
        const QByteArray message = "The awaited task did not finish within " + QByteArray::number(qint64(timeout.count())) +
                                   " ms (VEXLO_TEST_AWAIT_TIMEOUT_MS sets the limit).";
        QTest::qFail(message.constData(), where.file_name(), int(where.line()));
        Awaited<T> timedOut;
        timedOut.error = std::make_exception_ptr(AwaitTimeout(message.toStdString()));
        return timedOut;
    }
    return std::move(state->result);
}

// Runs the event loop until the task has finished and returns its value.
// An exception the task throws (or AwaitTimeout) is rethrown here.
template <typename T>
T run(QCoro::Task<T> &&task, std::chrono::milliseconds timeout = awaitTimeout(),
      std::source_location where = std::source_location::current()) {
    auto result = awaitResult(std::move(task), timeout, where);
    if (result.error)
        std::rethrow_exception(result.error);
    if constexpr (!std::is_void_v<T>)
        return std::move(*result.value);
}

// Path of a fixture file in the test's source folder.
inline QString fixturePath(const QString &relative) {
#ifdef VEXLO_TEST_SOURCE_DIR
    return QStringLiteral(VEXLO_TEST_SOURCE_DIR "/") + relative;
#else
    return relative;
#endif
}

} // namespace vexlo::test

// Registers a test class: CTest runs it as its own test, <folder>.<Class>.
#define VEXLO_TEST_CLASS(Class) static ::vexlo::test::Registrar<Class> vexloRegistrar_##Class(#Class);
// Registers a class that another test runs in a child process of this
// executable (--class Class); it is neither listed nor run on its own.
#define VEXLO_TEST_HELPER_CLASS(Class) static ::vexlo::test::Registrar<Class> vexloRegistrar_##Class(#Class, true);
