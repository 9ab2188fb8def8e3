/*
 * Checks whether a feed address allows update checks, how two version strings compare, and how a
 * feed document becomes a sentence about the latest version. Only the first test builds updaters;
 * the others call static functions on literal input.
 */
#include "TestSupport.h"

#include "app/AppUpdater.h"

using namespace vexlo;

class AppUpdaterTest : public QObject {
    Q_OBJECT
private slots:
    void withoutAnHttpsFeedItCannotCheck() {
        AppUpdater none(QString(), QStringLiteral("1.0"));
        QVERIFY(!none.canCheckForUpdates());
        none.checkForUpdates(); // does nothing
        AppUpdater plain(QStringLiteral("http://updates.example/feed.json"), QStringLiteral("1.0"));
        QVERIFY(!plain.canCheckForUpdates());
        AppUpdater secure(QStringLiteral("https://updates.example/feed.json"), QStringLiteral("1.0"));
        QVERIFY(secure.canCheckForUpdates());
        // The spy attaches after the constructor has run, so a notice emitted inside the
        // constructor would be missed here.
        QSignalSpy spy(&secure, &AppUpdater::canCheckForUpdatesChanged);
        QTRY_COMPARE(spy.size(), 1); // the initial notice, one turn later
        QVERIFY(secure.canCheckForUpdates());
    }

    void versions_data() {
        QTest::addColumn<QString>("a");
        QTest::addColumn<QString>("b");
        QTest::addColumn<int>("expected");
        // A missing part counts as zero, so 1.2 equals 1.2.0.
        QTest::newRow("equal") << "1.2.0" << "1.2" << 0;
        // As text 1.10 sorts before 1.9; as numbers 10 is above 9, so the result is 1.
        QTest::newRow("numeric, not text") << "1.10" << "1.9" << 1;
        QTest::newRow("older") << "0.1.0" << "0.2" << -1;
        QTest::newRow("suffix ignored") << "v2.0-beta" << "2.0" << 0;
    }
    void versions() {
        QFETCH(QString, a);
        QFETCH(QString, b);
        QFETCH(int, expected);
        QCOMPARE(AppUpdater::compareVersions(a, b), expected);
    }

    void feedDocuments() {
        const QByteArray newer = "{\"version\":\"0.2.0\",\"url\":\"https://x.example/v\"}";
        const QByteArray same = "{\"version\":\"0.1.0\"}";
        // The newer version is still announced, but an address that is not https is left out of
        // the sentence.
        const QByteArray plainURL = "{\"version\":\"9\",\"url\":\"http://x.example\"}";
        // The version must be a JSON string: a number gives no description, just as unparsable
        // input does.
        const QByteArray numeric = "{\"version\":3}";
        QCOMPARE(AppUpdater::describeFeed(newer, QStringLiteral("0.1.0")),
                 QStringLiteral("Vexlo 0.2.0 is available (you have 0.1.0). Download it from https://x.example/v."));
        QCOMPARE(AppUpdater::describeFeed(same, QStringLiteral("0.1.0")),
                 QStringLiteral("Vexlo 0.1.0 is the latest version."));
        QCOMPARE(AppUpdater::describeFeed(plainURL, QStringLiteral("1")),
                 QStringLiteral("Vexlo 9 is available (you have 1)."));
        QVERIFY(!AppUpdater::describeFeed("not json", QStringLiteral("1")));
        QVERIFY(!AppUpdater::describeFeed(numeric, QStringLiteral("1")));
    }
};

VEXLO_TEST_CLASS(AppUpdaterTest)
#include "AppUpdaterTest.moc"
