#include "TestSupport.h"

#include "base/Preferences.h"
#include "generation/PresetStore.h"

#include <QFile>
#include <QProcess>

#include <csignal>

using namespace vexlo;

namespace {

bool fileContains(const QString &path, const QByteArray &needle) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) && file.readAll().contains(needle);
}

} // namespace

// Starts the real application with its own configuration folder, waits until it
// has written its preferences, stops it with SIGTERM and reads what it left.
class AppStartTest : public QObject {
    Q_OBJECT
private:
    QTemporaryDir m_home;
    QString configHome() const { return m_home.filePath(QStringLiteral("config")); }
    QString preferencesFile() const { return configHome() + QStringLiteral("/ardelsun/vexlo.ini"); }

    // Runs the application until `needle` shows in its preferences file, then
    // sends SIGTERM, and checks that it exited cleanly.
    void runUntilWritten(const QByteArray &needle) {
        QProcess app;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), configHome());
        if (!env.contains(QStringLiteral("DISPLAY")))
            env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        app.setProcessEnvironment(env);
        app.setProcessChannelMode(QProcess::ForwardedChannels);
        app.start(QStringLiteral(VEXLO_APP_BINARY), {});
        QVERIFY(app.waitForStarted(30000));
        QTRY_VERIFY_WITH_TIMEOUT(fileContains(preferencesFile(), needle) || app.state() == QProcess::NotRunning, 30000);
        QCOMPARE(app.state(), QProcess::Running);
        ::kill(pid_t(app.processId()), SIGTERM);
        if (!app.waitForFinished(30000)) {
            app.kill();
            QFAIL("the application did not quit on SIGTERM");
        }
        QCOMPARE(app.exitStatus(), QProcess::NormalExit);
        QCOMPARE(app.exitCode(), 0);
    }

private slots:
    void firstStartSeedsAndQuitsCleanly() {
        QVERIFY(m_home.isValid());
        runUntilWritten("settings.presetsV1");
        if (QTest::currentTestFailed())
            return;

        Preferences prefs(preferencesFile());
        const auto loaded = PresetStore::loadStoredPresets(prefs);
        QVERIFY(loaded.source == PresetStore::LoadSource::stored);
        QCOMPARE(loaded.presets, PresetStore::seedPresets());
        // Only the presets are written at start.
        QVERIFY(!prefs.contains(QStringLiteral("settings.userProfileV1")));
        QVERIFY(!prefs.contains(QStringLiteral("settings.contextDefaultsV1")));
    }

    // A damaged stored document survives a start: it is not overwritten by the
    // built-in presets, and a copy is kept aside.
    void unreadablePresetsSurviveAStart() {
        const QByteArray damaged = R"({"schemaVersion":1,"presets":[{"kind":"poem"}]})";
        {
            Preferences prefs(preferencesFile());
            prefs.setJson(PresetStore::presetsKey, damaged);
            prefs.sync();
        }
        runUntilWritten("settings.presetsV1.unreadable");
        if (QTest::currentTestFailed())
            return;
        Preferences prefs(preferencesFile());
        QCOMPARE(prefs.bytes(PresetStore::presetsKey).value(), damaged);
        QCOMPARE(prefs.bytes(PresetStore::presetsKey + QStringLiteral(".unreadable")).value(), damaged);
    }
};

VEXLO_TEST_CLASS(AppStartTest)
#include "AppStartTest.moc"
