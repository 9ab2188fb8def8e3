#include "TestSupport.h"

#include "platform/memorypressure/PsiMemoryPressureSource.h"
#include "platform/sleep/LogindSleepNotifier.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>

using namespace vexlo::platform;

namespace {

// Sends PrepareForSleep(start) from a connection of its own.
void sendPrepareForSleep(QDBusConnection &from, bool start) {
    QDBusMessage signal = QDBusMessage::createSignal(LogindSleepNotifier::kPath, LogindSleepNotifier::kInterface,
                                                     QStringLiteral("PrepareForSleep"));
    signal << start;
    QVERIFY(from.send(signal));
}

} // namespace

class SleepAndPressureTest : public QObject {
    Q_OBJECT

private slots:
    // logind's signal on a private session bus, where a second connection
    // plays logind by owning its name.
    void prepareForSleepFromLogindMeansAboutToSleep() {
        QDBusConnection bus = QDBusConnection::sessionBus();
        if (!bus.isConnected())
            QSKIP("no session bus (run under dbus-run-session)");
        QDBusConnection logind = QDBusConnection::connectToBus(QDBusConnection::SessionBus, "fake-logind");
        QDBusConnection stranger = QDBusConnection::connectToBus(QDBusConnection::SessionBus, "stranger");
        QVERIFY(logind.isConnected() && stranger.isConnected());
        QVERIFY(logind.registerService(LogindSleepNotifier::kService));

        auto notifier = makeLogindSleepNotifier(bus);
        QVERIFY(notifier);
        QVERIFY(notifier->isAvailable());
        QSignalSpy spy(notifier.get(), &SleepNotifier::aboutToSleep);

        sendPrepareForSleep(stranger, true); // not logind: not listened to
        sendPrepareForSleep(logind, false);  // the wake-up
        sendPrepareForSleep(logind, true);
        QTRY_COMPARE(spy.count(), 1);
        QTest::qWait(50);
        QCOMPARE(spy.count(), 1);

        logind.unregisterService(LogindSleepNotifier::kService);
        QDBusConnection::disconnectFromBus("fake-logind");
        QDBusConnection::disconnectFromBus("stranger");
    }

    void noBusGivesNoNotifier() {
        QVERIFY(!makeLogindSleepNotifier(QDBusConnection(QStringLiteral("never-connected"))));
    }

    void anAbsentOrClosedPressureFileGivesNoSource() {
        QTemporaryDir dir;
        QVERIFY(!makePsiMemoryPressureSource(dir.filePath("no-such-file")));
        // A folder cannot be opened for writing, not even by the superuser.
        QVERIFY(!makePsiMemoryPressureSource(dir.path()));
    }

    void triggersAreWrittenWithTheirTerminatingNul() {
        // A plain file takes any write, so it shows what the kernel receives.
        QTemporaryDir dir;
        const QString path = dir.filePath("memory");
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.close();
        auto source = makePsiMemoryPressureSource(path);
        QVERIFY(source);
        QVERIFY(file.open(QIODevice::ReadOnly));
        // Both triggers went to offset 0 of their own descriptors: the critical one is last.
        QCOMPARE(file.readAll(), psiCriticalTriggers().first() + '\0');
    }

    void theKernelsPressureFileWhenThereIsOne() {
        if (!QFile::exists("/proc/pressure/memory"))
            QSKIP("this kernel has no pressure-stall information");
        auto source = makePsiMemoryPressureSource();
        if (!source)
            QSKIP("this kernel refuses pressure-stall triggers here");
        QVERIFY(source->isAvailable());
    }
};

VEXLO_TEST_CLASS(SleepAndPressureTest)
#include "SleepAndPressureTest.moc"
