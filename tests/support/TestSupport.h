#pragma once

#include <QObject>
#include <QString>
#include <QTemporaryDir>
#include <QtTest/QtTest>

#include <exception>
#include <functional>
#include <optional>
#include <type_traits>
#include <memory>
#include <vector>

#include <qcoro/qcorotask.h>

namespace vexlo::test {

using Factory = std::function<std::unique_ptr<QObject>()>;

struct RegisteredClass {
    const char *name;
    Factory make;
};

std::vector<RegisteredClass> &registry();

template <typename T>
struct Registrar {
    explicit Registrar(const char *name) { registry().push_back({name, [] { return std::make_unique<T>(); }}); }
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

template <typename T>
QCoro::Task<> captureInto(QCoro::Task<T> task, Awaited<T> *out) {
    try {
        if constexpr (std::is_void_v<T>)
            co_await std::move(task);
        else
            out->value.emplace(co_await std::move(task));
    } catch (...) {
        out->error = std::current_exception();
    }
}

// Runs the event loop until the task has finished; hands back its value or its exception.
template <typename T>
Awaited<T> awaitResult(QCoro::Task<T> &&task) {
    Awaited<T> out;
    QCoro::waitFor(captureInto<T>(std::move(task), &out));
    return out;
}

// Runs the event loop until the task has finished and returns its value.
// An exception the task throws is rethrown here.
template <typename T>
T run(QCoro::Task<T> &&task) {
    auto result = awaitResult(std::move(task));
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

#define VEXLO_TEST_CLASS(Class) static ::vexlo::test::Registrar<Class> vexloRegistrar_##Class(#Class);
