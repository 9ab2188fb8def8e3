#include "TestSupport.h"
#include "X11TestSupport.h"

#include "platform/clipboard/ClipboardService.h"
#include "platform/paste/PasteService.h"
#include "platform/permissions/PermissionProbe.h"
#include "platform/window/WindowService.h"

#include <QClipboard>
#include <QFile>
#include <QGuiApplication>
#include <QProcess>
#include <QTemporaryDir>
#include <QWidget>
#include <QtTest>

using namespace vexlo;
using namespace vexlo::platform;

namespace {

// A terminal emulator whose shell copies what it reads, byte for byte, into a
// file: the terminal is put in raw mode without echo first (so no line
// discipline swallows or changes a byte, a ^V included), then `dd` copies
// exactly as many bytes as the expected paste, each as it arrives. The file appears once the
// terminal is in raw mode, so a paste sent after that is read whole.
class TerminalProcess {
public:
    ~TerminalProcess() {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
    }

    // `command` is the terminal and its options up to (and with) the one that
    // runs a program; `bytes` how many bytes the shell is to read.
    bool start(const QStringList &command, qsizetype bytes) {
        if (!m_dir.isValid())
            return false;
        m_file = m_dir.filePath(QStringLiteral("received"));
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("LC_ALL"), QStringLiteral("C.UTF-8"));
        m_process.setProcessEnvironment(environment);
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.setStandardOutputFile(QProcess::nullDevice());
        const QString script = QStringLiteral("stty raw -echo && : > \"$2\" && exec dd bs=1 count=\"$1\" status=none >> \"$2\"");
        m_process.start(command.first(), command.mid(1) + QStringList{QStringLiteral("sh"), QStringLiteral("-c"),
                                                                        script, QStringLiteral("sh"),
                                                                        QString::number(bytes), m_file});
        return m_process.waitForStarted(5000);
    }

    qint64 processId() const { return m_process.processId(); }
    bool isReading() const { return QFile::exists(m_file); }
    QByteArray received() const {
        QFile file(m_file);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

private:
    QTemporaryDir m_dir;
    QString m_file;
    QProcess m_process;
};

} // namespace

// The front window, activation, the clipboard and the paste, against real X
// clients under openbox.
class WindowPasteTest : public QObject {
    Q_OBJECT

    test::WindowManager m_wm;
    std::unique_ptr<WindowService> m_windows;
    std::unique_ptr<ClipboardService> m_clipboard;

    WindowRef refOf(test::ClientProcess &client) {
        return WindowRef{client.windowId(), client.processId(), {}, {}};
    }

    // Puts one of our own windows in front, so the paste has to bring the target back.
    std::unique_ptr<QWidget> ownWindowInFront() {
        auto own = std::make_unique<QWidget>();
        own->resize(200, 100);
        own->show();
        if (!QTest::qWaitForWindowExposed(own.get()))
            return nullptr;
        m_windows->activateOwnWindow(own->winId());
        if (!QTest::qWaitFor([&] { return m_windows->isActive(WindowRef{own->winId(), 0, {}, {}}); }, 5000))
            return nullptr;
        return own;
    }

private slots:
    void initTestCase() {
        if (!test::onX11())
            QSKIP("needs an X server");
        QVERIFY(m_wm.start());
        m_windows = makeX11WindowService();
        QVERIFY(m_windows && m_windows->isAvailable());
        m_clipboard = makeX11ClipboardService();
        QVERIFY(m_clipboard);
    }
    void cleanupTestCase() {
        m_clipboard.reset();
        m_windows.reset();
        m_wm.stop();
    }

    void frontWindowIsTheActiveApplication() {
        test::ClientProcess client;
        QVERIFY(client.start({QStringLiteral("text")}));
        QTRY_VERIFY(m_windows->frontWindow() && m_windows->frontWindow()->windowId == client.windowId());
        const WindowRef front = *m_windows->frontWindow();
        QCOMPARE(front.processId, client.processId());
        QCOMPARE(front.applicationId, QStringLiteral("vexlotestclient"));
        QCOMPARE(front.title, QStringLiteral("Vexlo test text field"));
        QVERIFY(m_windows->isActive(front));
        QVERIFY(m_windows->isAlive(front));
    }

    void ownWindowIsNeverTheFrontWindow() {
        test::ClientProcess client;
        QVERIFY(client.start({QStringLiteral("text")}));
        const auto own = ownWindowInFront();
        QVERIFY(own);
        QVERIFY(!m_windows->frontWindow());
    }

    void activationBringsARememberedWindowBack() {
        test::ClientProcess first, second;
        QVERIFY(first.start({QStringLiteral("text")}));
        QVERIFY(second.start({QStringLiteral("text")}));
        QTRY_VERIFY(m_windows->isActive(refOf(second)));
        QVERIFY(!m_windows->isActive(refOf(first)));
        QVERIFY(m_windows->activate(refOf(first)));
        QTRY_VERIFY(m_windows->isActive(refOf(first)));
    }

    void endedProcessIsNotAlive() {
        test::ClientProcess client;
        QVERIFY(client.start({QStringLiteral("text")}));
        const WindowRef ref = refOf(client);
        QVERIFY(m_windows->isAlive(ref));
        client.kill();
        QTRY_VERIFY(!m_windows->isAlive(ref));
        QVERIFY(!m_windows->activate(ref));
        // A window id the server never handed out.
        QVERIFY(!m_windows->isAlive(WindowRef{0x7ffffff0, 0, {}, {}}));
    }

    // On an X server with XTEST both probes grant, and asking again only re-probes.
    void permissionsAreGrantedOnX11() {
        auto probe = makeX11PermissionProbe();
        QVERIFY(probe);
        QVERIFY(probe->screenCaptureGranted());
        QVERIFY(probe->accessibilityGranted());
        QVERIFY(probe->requestScreenCapture());
        QVERIFY(probe->requestAccessibility());
    }

    void clipboardCopyReadsBack() {
        const QString draft = QStringLiteral("  Thanks, Anna — see you at 10:30.\n\nBest,\nJo  ");
        QVERIFY(m_clipboard->setText(draft));
        QCOMPARE(m_clipboard->text(), std::optional<QString>(draft));
    }

    // The primary selection is a selection of its own: filling it leaves the clipboard alone.
    void primarySelectionReadsBackBesideTheClipboard() {
        QVERIFY(m_clipboard->setText(QStringLiteral("on the clipboard")));
        const QString draft = QStringLiteral("  ls -la ~/Documents — ✓  ");
        QVERIFY(m_clipboard->setSelectionText(draft));
        QCOMPARE(QGuiApplication::clipboard()->text(QClipboard::Selection), draft);
        QCOMPARE(m_clipboard->text(), std::optional<QString>(QStringLiteral("on the clipboard")));
    }

    void pasteReachesTheRememberedWindow() {
        auto paste = makeX11PasteService(m_windows.get(), m_clipboard.get());
        QVERIFY(paste && paste->isAvailable());
        test::ClientProcess client;
        QVERIFY(client.start({QStringLiteral("text")}));
        const WindowRef target = refOf(client);
        QTRY_VERIFY(m_windows->isActive(target));
        const auto own = ownWindowInFront();
        QVERIFY(own);
        const QString draft = QStringLiteral("Sounds good — Thursday works. ✓");
        QVERIFY(m_clipboard->setText(draft));
        QCOMPARE(test::run(paste->paste(target, makeCancelToken())), PasteOutcome::pasted);
        QTRY_COMPARE(client.text(), draft);
    }

    // The user still holds the hot key's modifier: the keystroke waits for it.
    void pasteWaitsForHeldModifiers() {
        auto paste = makeX11PasteService(m_windows.get(), m_clipboard.get());
        test::TestDisplay display;
        test::ClientProcess client;
        QVERIFY(client.start({QStringLiteral("text")}));
        const WindowRef target = refOf(client);
        QTRY_VERIFY(m_windows->isActive(target));
        QVERIFY(m_clipboard->setText(QStringLiteral("held")));
        constexpr quint32 superL = 0xffeb;
        display.key(superL, true);
        QTimer::singleShot(300, [&display] { display.key(superL, false); });
        QCOMPARE(test::run(paste->paste(target, makeCancelToken())), PasteOutcome::pasted);
        QTRY_COMPARE(client.text(), QStringLiteral("held"));
    }

    // Terminals hand Ctrl+V to the program inside: the paste uses the keys the
    // terminal binds, found by its class, and the text arrives exactly.
    void pasteReachesATerminal_data() {
        QTest::addColumn<QStringList>("command");
        QTest::addColumn<QString>("windowClass");
        QTest::addColumn<bool>("remembered");
        const QStringList xterm{QStringLiteral("xterm"), QStringLiteral("-u8"), QStringLiteral("-e")};
        // xterm pastes the primary selection with Shift+Insert.
        QTest::newRow("xterm") << xterm << "xterm" << true;
        // No remembered window: the keys follow the window in front.
        QTest::newRow("xterm in front, none remembered") << xterm << "xterm" << false;
        // A VTE terminal, which binds Ctrl+Shift+V.
        QTest::newRow("LXTerminal")
            << QStringList{QStringLiteral("lxterminal"), QStringLiteral("--no-remote"), QStringLiteral("-e")}
            << "lxterminal" << true;
    }
    void pasteReachesATerminal() {
        QFETCH(QStringList, command);
        QFETCH(QString, windowClass);
        QFETCH(bool, remembered);
        auto paste = makeX11PasteService(m_windows.get(), m_clipboard.get());
        const QString draft = QStringLiteral("  git log --oneline -3 # Sounds good — Thursday works. ✓ ");
        const QByteArray expected = draft.toUtf8();
        TerminalProcess terminal;
        QVERIFY2(terminal.start(command, expected.size()), qPrintable(command.first() + " did not start"));
        QTRY_VERIFY_WITH_TIMEOUT(m_windows->frontWindow() && m_windows->frontWindow()->processId == terminal.processId(),
                                 10000);
        // The window as the capture remembers it, class included.
        const WindowRef target = *m_windows->frontWindow();
        QCOMPARE(target.applicationId, windowClass);
        QTRY_VERIFY_WITH_TIMEOUT(terminal.isReading(), 10000);
        std::unique_ptr<QWidget> own;
        if (remembered) {
            own = ownWindowInFront();
            QVERIFY(own);
        } else {
            // Nothing brings it back: it has to hold the focus already.
            QTRY_VERIFY(m_windows->isActive(target));
        }
        // Something selected earlier must not be what lands.
        QGuiApplication::clipboard()->setText(QStringLiteral("an old selection"), QClipboard::Selection);
        QVERIFY(m_clipboard->setText(draft));
        const std::optional<WindowRef> pasteTarget = remembered ? std::optional<WindowRef>(target) : std::nullopt;
        QCOMPARE(test::run(paste->paste(pasteTarget, makeCancelToken())), PasteOutcome::pasted);
        QTRY_COMPARE_WITH_TIMEOUT(terminal.received(), expected, 10000);
        // The clipboard still holds the draft for a paste by hand.
        QCOMPARE(m_clipboard->text(), std::optional<QString>(draft));
    }

    void pasteIntoAClientThatEndedReportsTargetGone() {
        auto paste = makeX11PasteService(m_windows.get(), m_clipboard.get());
        test::ClientProcess client;
        QVERIFY(client.start({QStringLiteral("text")}));
        const WindowRef target = refOf(client);
        client.kill();
        QTRY_VERIFY(!m_windows->isAlive(target));
        QCOMPARE(test::run(paste->paste(target, makeCancelToken())), PasteOutcome::targetGone);
    }

    void cancelledPasteSendsNothing() {
        auto paste = makeX11PasteService(m_windows.get(), m_clipboard.get());
        test::ClientProcess client;
        QVERIFY(client.start({QStringLiteral("text")}));
        const WindowRef target = refOf(client);
        QTRY_VERIFY(m_windows->isActive(target));
        const auto own = ownWindowInFront();
        QVERIFY(own);
        QVERIFY(m_clipboard->setText(QStringLiteral("never")));
        const CancelTokenPtr token = makeCancelToken();
        // Cancelled before the paste could finish: with the target already
        // active and no modifier held, nothing would be waited for.
        token->cancel();
        QVERIFY_THROWS_EXCEPTION(CancelledError, test::run(paste->paste(target, token)));
        QTest::qWait(200);
        QCOMPARE(client.text(), QString());
    }
};

VEXLO_TEST_CLASS(WindowPasteTest)
#include "WindowPasteTest.moc"
