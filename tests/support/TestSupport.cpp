#include "TestSupport.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>

namespace vexlo::test {

std::vector<RegisteredClass> &registry() {
    static std::vector<RegisteredClass> classes;
    return classes;
}

QStringList filesUnder(const QString &folder) {
    QStringList out;
    QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext())
        out.append(QDir(folder).relativeFilePath(it.next()));
    out.sort();
    return out;
}

QByteArray readFile(const QString &path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

std::chrono::milliseconds awaitTimeout() {
    bool ok = false;
    const qint64 fromEnvironment = qEnvironmentVariableIntValue("VEXLO_TEST_AWAIT_TIMEOUT_MS", &ok);
    return std::chrono::milliseconds(ok && fromEnvironment > 0 ? fromEnvironment : 5000);
}

} // namespace vexlo::test
