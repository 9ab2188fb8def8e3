/*
 * Tests the desktop integration through its real channels, the autostart entry on disk and the
 * session bus. Exec values are checked in both directions first, since the later tests use the
 * same quoting to build and expect entries. The autostart tests then share the single file at
 * entryPath(), so each removes what it put there before the next one runs. The last test registers
 * a fake file manager on the bus and waits for the service's call to arrive.
 */
#include "TestSupport.h"

#include "base/Error.h"
#include "platform/autostart/AutostartService.h"
#include "platform/autostart/DesktopEntry.h"
#include "platform/desktop/DesktopService.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QtTest>

using namespace vexlo;
using namespace vexlo::platform;

// Stands in for the file manager on the session bus.
class FakeFileManager : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.FileManager1")
public:
    // Gathers the URIs of all calls, so a repeated call would show up as extra items.
    QStringList shown;
public slots:
    // The parameter types form the D-Bus signature callers must match, a string list and a string,
    // so the unused second one (the startup id) has to stay.
    void ShowItems(const QStringList &uris, const QString &) { shown += uris; }
};

class DesktopAutostartTest : public QObject {
    Q_OBJECT

    static QString entryPath() {
        // Must name the same file the service uses, as the tests write, read and look for the
        // entry here directly.
        return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
               QStringLiteral("/autostart/com.ardelsun.vexlo.desktop");
    }
    static void writeEntry(const QByteArray &content) {
        // The autostart folder may not exist yet, and opening a file for writing does not create
        // it.
        QDir().mkpath(QFileInfo(entryPath()).absolutePath());
        QFile file(entryPath());
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(content);
    }

private slots:
    void execQuotingRoundTrips_data() {
        QTest::addColumn<QString>("program");
        QTest::addColumn<QString>("value");
        QTest::newRow("plain") << "/usr/bin/vexlo" << "/usr/bin/vexlo";
        QTest::newRow("space") << "/opt/My Apps/vexlo" << "\"/opt/My Apps/vexlo\"";
        // A literal $ in a quoted argument is \\$ in the file, a backslash four of them.
        QTest::newRow("dollar and quote") << "/home/a$b/x\"y" << "\"/home/a\\\\$b/x\\\\\"y\"";
        // Two layers of escaping each double the backslash: one in the path becomes two by quoting
        // the argument and four by the escaping of string values in the file. The eight in this
        // literal are those four, written in C++.
        QTest::newRow("backslash twice escaped") << "/tmp/a\\b" << "\"/tmp/a\\\\\\\\b\"";
        // A percent sign starts a field code such as %U, so a literal one is doubled. It does not
        // call for quotes, so the value stays bare.
        QTest::newRow("percent") << "/tmp/100%/vexlo" << "/tmp/100%%/vexlo";
        QTest::newRow("backquote") << "/tmp/`x`" << "\"/tmp/\\\\`x\\\\`\"";
    }
    void execQuotingRoundTrips() {
        QFETCH(QString, program);
        QFETCH(QString, value);
        // Checks the written form first and then reads it back, where the whole path must come out
        // as one argument, spaces included.
        QCOMPARE(desktopentry::execValue(program), value);
        QCOMPARE(desktopentry::execArguments(value), std::optional<QStringList>(QStringList{program}));
    }

    void execArgumentsReadsOtherEntries() {
        // The two spaces must not produce an empty argument, and the field code is kept as it
        // stands rather than expanded.
        QCOMPARE(desktopentry::execArguments(QStringLiteral("vexlo --hidden  %U")),
                 std::optional<QStringList>(QStringList{"vexlo", "--hidden", "%U"}));
        QVERIFY(!desktopentry::execArguments(QStringLiteral("\"unterminated")));
    }

    void enableWritesAnEntryThatStartsThisProgram() {
        auto autostart = makeXdgAutostartService();
        // Starts from a known state, whether or not an earlier run left an entry behind.
        autostart->setEnabled(false);
        QCOMPARE(autostart->status(), AutostartService::Status::notRegistered);
        autostart->setEnabled(true);
        QCOMPARE(autostart->status(), AutostartService::Status::enabled);
        QFile file(entryPath());
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QString content = QString::fromUtf8(file.readAll());
        QVERIFY(content.startsWith(QStringLiteral("[Desktop Entry]\n")));
        QVERIFY(content.contains(QStringLiteral("\nType=Application\n")));
        // The newlines on both sides make this match a complete line, so extra arguments after the
        // program would fail it.
        QVERIFY(content.contains(QStringLiteral("\nExec=") +
                                 desktopentry::execValue(QCoreApplication::applicationFilePath()) + '\n'));
        autostart->setEnabled(false);
        QVERIFY(!QFile::exists(entryPath()));
        QCOMPARE(autostart->status(), AutostartService::Status::notRegistered);
    }

    void statusOfEntriesWrittenByOthers_data() {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<int>("status");
        // Quoted the way the service does it, so the rows also hold when the test program's path
        // contains spaces or other special characters.
        const QByteArray self = desktopentry::execValue(QCoreApplication::applicationFilePath()).toUtf8();
        QTest::newRow("another program") << QByteArray("[Desktop Entry]\nType=Application\nExec=/usr/bin/other\n")
                                         << int(AutostartService::Status::notFound);
        // Entries for this program that are switched off count as notRegistered, while entries
        // that do not start it, or cannot be read as such, count as notFound.
        QTest::newRow("switched off by the desktop")
            << QByteArray("[Desktop Entry]\nExec=" + self + "\nX-GNOME-Autostart-enabled=false\n")
            << int(AutostartService::Status::notRegistered);
        QTest::newRow("hidden") << QByteArray("[Desktop Entry]\nExec=" + self + "\nHidden=true\n")
                                << int(AutostartService::Status::notRegistered);
        QTest::newRow("no Exec") << QByteArray("[Desktop Entry]\nType=Application\n")
                                 << int(AutostartService::Status::notFound);
        QTest::newRow("garbage") << QByteArray("\x01\x02 not an entry") << int(AutostartService::Status::notFound);
        // An Exec line counts only inside the [Desktop Entry] group, even when it names this
        // program.
        QTest::newRow("Exec in another group") << QByteArray("[Desktop Action x]\nExec=" + self + "\n")
                                               << int(AutostartService::Status::notFound);
        // The program alone decides; added arguments do not make the entry someone else's.
        QTest::newRow("this program with arguments")
            << QByteArray("[Desktop Entry]\nExec=" + self + " --minimized\n") << int(AutostartService::Status::enabled);
    }
    void statusOfEntriesWrittenByOthers() {
        QFETCH(QByteArray, content);
        QFETCH(int, status);
        writeEntry(content);
        QCOMPARE(int(makeXdgAutostartService()->status()), status);
        QFile::remove(entryPath());
    }

    void enableThatCannotWriteSaysWhy() {
        const QString folder = QFileInfo(entryPath()).absolutePath();
        // The folder has to go first, because a file cannot be created under a name a directory
        // still holds.
        QDir(folder).removeRecursively();
        {
            // The scope closes the file but leaves it on disk. With a plain file in the way the
            // folder cannot be made, which blocks writing even for a user whom permissions would
            // not stop.
            QFile blocker(folder); // a file where the folder should be
            QVERIFY(blocker.open(QIODevice::WriteOnly));
        }
        auto autostart = makeXdgAutostartService();
        QVERIFY_THROWS_EXCEPTION(MessageError, autostart->setEnabled(true));
        // Clears the name again, so that the autostart folder can be created afterwards.
        QFile::remove(folder);
    }

    void revealAsksTheFileManagerToSelectTheFile() {
        QDBusConnection bus = QDBusConnection::sessionBus();
        if (!bus.isConnected())
            QSKIP("needs a session bus");
        FakeFileManager fileManager;
        // The object is registered before the name, so a caller that finds the service also finds
        // the object. Registering the name succeeds only if no other process on this bus owns it.
        QVERIFY(bus.registerObject(QStringLiteral("/org/freedesktop/FileManager1"), &fileManager,
                                   QDBusConnection::ExportAllSlots));
        QVERIFY(bus.registerService(QStringLiteral("org.freedesktop.FileManager1")));
        auto desktop = makeFreedesktopService();
        QTemporaryDir dir;
        // The file is never created, so revealing must not depend on its existence. The space in
        // the name checks that the path is turned into a proper file URL.
        const QString path = dir.filePath(QStringLiteral("report 1.txt"));
        QVERIFY(desktop->revealInFileManager(path));
        // The call is delivered by the event loop, so the list is polled rather than compared at
        // once.
        QTRY_COMPARE(fileManager.shown, QStringList{QUrl::fromLocalFile(path).toString()});
        bus.unregisterService(QStringLiteral("org.freedesktop.FileManager1"));
        bus.unregisterObject(QStringLiteral("/org/freedesktop/FileManager1"));
    }
};

VEXLO_TEST_CLASS(DesktopAutostartTest)
#include "DesktopAutostartTest.moc"
