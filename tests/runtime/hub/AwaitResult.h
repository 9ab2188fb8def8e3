#pragma once

// QCoro 0.8's waitFor() never returns when the awaited task throws; this
// waits for a task and hands back its value or its exception instead.

#include <qcoro/qcorotask.h>

#include <exception>
#include <optional>
#include <type_traits>

namespace vexlo::test {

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

template <typename T>
Awaited<T> awaitResult(QCoro::Task<T> &&task) {
    Awaited<T> out;
    QCoro::waitFor(captureInto<T>(std::move(task), &out));
    return out;
}

} // namespace vexlo::test
