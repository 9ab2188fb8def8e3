// Shared main of every test executable: runs each registered QtTest class.
// VEXLO_TEST_CLASS=Name (comma-separated) limits the run to those classes;
// the usual QtTest arguments (function names, -v2, ...) are passed through.
#include "TestSupport.h"

#include <QApplication>
#include <QStandardPaths>
#include <QStringList>
#include <QTemporaryDir>

#include <cstdio>
#include <cstdlib>

int main(int argc, char **argv) {
    if (qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    // Nothing a test does may touch the user's own configuration, cache or data.
    QTemporaryDir home;
    qputenv("XDG_CONFIG_HOME", (home.path() + "/config").toUtf8());
    qputenv("XDG_CACHE_HOME", (home.path() + "/cache").toUtf8());
    qputenv("XDG_DATA_HOME", (home.path() + "/data").toUtf8());

    QApplication app(argc, argv);
    app.setOrganizationName(QStringLiteral("ardelsun"));
    app.setApplicationName(QStringLiteral("vexlo-tests"));
    app.setQuitOnLastWindowClosed(false);

    QStringList only;
    if (!qEnvironmentVariableIsEmpty("VEXLO_TEST_CLASS"))
        only = qEnvironmentVariable("VEXLO_TEST_CLASS").split(',', Qt::SkipEmptyParts);

    int failures = 0;
    int ran = 0;
    for (const auto &entry : vexlo::test::registry()) {
        if (!only.isEmpty() && !only.contains(QString::fromLatin1(entry.name)))
            continue;
        auto object = entry.make();
        failures += QTest::qExec(object.get(), argc, argv) != 0 ? 1 : 0;
        ++ran;
    }
    std::printf("%d test classes ran, %d failed\n", ran, failures);
    return failures == 0 && ran > 0 ? 0 : 1;
}
