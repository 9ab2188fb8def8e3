#pragma once

#include <QObject>
#include <QString>
#include <QTemporaryDir>
#include <QtTest/QtTest>

#include <functional>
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

// Runs the event loop until the task has finished and returns its value
// (exceptions propagate).
template <typename T>
T run(QCoro::Task<T> &&task) {
    return QCoro::waitFor(std::move(task));
}

// Path of a fixture file in the test's source folder.
QString fixturePath(const QString &relative);

} // namespace vexlo::test

#define VEXLO_TEST_CLASS(Class) static ::vexlo::test::Registrar<Class> vexloRegistrar_##Class(#Class);
