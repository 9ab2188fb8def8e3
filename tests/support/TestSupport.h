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

namespace detail {
template <typename T>
QCoro::Task<std::optional<std::conditional_t<std::is_void_v<T>, bool, T>>> capture(QCoro::Task<T> task,
                                                                                  std::exception_ptr &error) {
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(task);
            co_return true;
        } else {
            co_return co_await std::move(task);
        }
    } catch (...) {
        error = std::current_exception();
    }
    co_return std::nullopt;
}
} // namespace detail

// Runs the event loop until the task has finished and returns its value.
// An exception the task throws is rethrown here.
template <typename T>
T run(QCoro::Task<T> &&task) {
    std::exception_ptr error;
    auto result = QCoro::waitFor(detail::capture(std::move(task), error));
    if (error)
        std::rethrow_exception(error);
    if constexpr (!std::is_void_v<T>)
        return std::move(*result);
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
