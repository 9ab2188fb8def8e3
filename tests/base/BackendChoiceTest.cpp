/*
 * Runs chooseBackend over a table of environment settings and compares the backend it picks. A
 * recognised value in the service's own variable wins, then the platform-wide variable, then the
 * default passed by the caller, here x11.
 */
#include "TestSupport.h"

#include "base/BackendChoice.h"

#include <QtTest>

using namespace vexlo;

class BackendChoiceTest : public QObject {
    Q_OBJECT

private slots:
    void choice_data() {
        QTest::addColumn<QByteArray>("platform");
        QTest::addColumn<QByteArray>("service");
        QTest::addColumn<QString>("expected");
        QTest::newRow("nothing set") << QByteArray() << QByteArray() << "x11";
        QTest::newRow("service null") << QByteArray() << QByteArray("null") << "null";
        QTest::newRow("service named") << QByteArray() << QByteArray("X11") << "x11";
        QTest::newRow("platform null") << QByteArray("null") << QByteArray() << "null";
        // The platform alone would give null, so x11 here can only come from the service variable.
        QTest::newRow("service overrides platform") << QByteArray("null") << QByteArray("x11") << "x11";
        QTest::newRow("mistyped service value uses the real one") << QByteArray() << QByteArray("nul") << "x11";
        // The unknown value nul is passed over and does not lead straight to the default: the
        // platform setting is asked next and gives null.
        QTest::newRow("mistyped service value still honours the platform") << QByteArray("null")
                                                                           << QByteArray("nul") << "null";
        QTest::newRow("unknown platform") << QByteArray("wayland") << QByteArray() << "x11";
    }
    void choice() {
        QFETCH(QByteArray, platform);
        QFETCH(QByteArray, service);
        QFETCH(QString, expected);
        // Empty columns are written too, so a variable that is present but empty has to count as
        // not set.
        qputenv("VEXLO_PLATFORM", platform);
        qputenv("VEXLO_TESTSERVICE_BACKEND", service);
        const bool mistyped = service == "nul" || platform == "wayland";
        // Must be announced before the call. QtTest also fails the row if the announced warning
        // never comes, so this checks that a mistyped value is reported.
        if (mistyped)
            QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^Unknown value")));
        const BackendChoice choice = chooseBackend(QStringLiteral("TESTSERVICE"), QStringLiteral("x11"));
        QCOMPARE(choice.backend, expected);
        qunsetenv("VEXLO_PLATFORM");
        qunsetenv("VEXLO_TESTSERVICE_BACKEND");
    }
};

VEXLO_TEST_CLASS(BackendChoiceTest)
#include "BackendChoiceTest.moc"
