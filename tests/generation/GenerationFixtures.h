#pragma once

// JSON documents beside these tests (tests/generation/fixtures/).

#include <QByteArray>
#include <QFile>
#include <QString>

namespace vexlo::test {

inline QString generationFixturePath(const QString &name) {
    return QStringLiteral(VEXLO_TEST_SOURCE_DIR "/fixtures/") + name;
}

// The fixture's bytes; empty (with a warning) when it cannot be read.
inline QByteArray generationFixture(const QString &name) {
    QFile file(generationFixturePath(name));
    if (!file.open(QIODevice::ReadOnly)) {
        qWarning("cannot read fixture %s", qPrintable(file.fileName()));
        return {};
    }
    return file.readAll();
}

} // namespace vexlo::test
