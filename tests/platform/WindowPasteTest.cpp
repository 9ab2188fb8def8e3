#include "TestSupport.h"
#include "X11TestSupport.h"

#include "platform/clipboard/ClipboardService.h"
#include "platform/paste/PasteService.h"
#include "platform/permissions/PermissionProbe.h"
#include "platform/window/WindowService.h"

#include <QWidget>
#include <QtTest>

using namespace vexlo;
using namespace vexlo::platform;

// The front window, activation, the clipboard and the paste, against real X
// clients under openbox.
class WindowPasteTest : public QObject {
    Q_OBJECT

    test::WindowManager m_wm;
    std::unique_ptr<WindowService> m_windows;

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
    }
    void cleanupTestCase() {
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
        auto clipboard = makeX11ClipboardService();
        QVERIFY(clipboard);
        const QString draft = QStringLiteral("  Thanks, Anna — see you at 10:30.\n\nBest,\nJo  ");
        QVERIFY(clipboard->setText(draft));
        QCOMPARE(clipboard->text(), std::optional<QString>(draft));
    }

    void pasteReachesTheRememberedWindow() {
        auto clipboard = makeX11ClipboardService();
        auto paste = makeX11PasteService(m_windows.get());
        QVERIFY(paste && paste->isAvailable());
        test::ClientProcess client;
        QVERIFY(client.start({QStringLiteral("text")}));
        const WindowRef target = refOf(client);
        QTRY_VERIFY(m_windows->isActive(target));
        const auto own = ownWindowInFront();
        QVERIFY(own);
        const QString draft = QStringLiteral("Sounds good — Thursday works. ✓");
        QVERIFY(clipboard->setText(draft));
        QCOMPARE(test::run(paste->paste(target, makeCancelToken())), PasteOutcome::pasted);
        QTRY_COMPARE(client.text(), draft);
    }

    // The user still holds the hot key's modifier: the keystroke waits for it.
    void pasteWaitsForHeldModifiers() {
        auto clipboard = makeX11ClipboardService();
        auto paste = makeX11PasteService(m_windows.get());
        test::TestDisplay display;
        test::ClientProcess client;
        QVERIFY(client.start({QStringLiteral("text")}));
        const WindowRef target = refOf(client);
        QTRY_VERIFY(m_windows->isActive(target));
        QVERIFY(clipboard->setText(QStringLiteral("held")));
        constexpr quint32 superL = 0xffeb;
        display.key(superL, true);
        QTimer::singleShot(300, [&display] { display.key(superL, false); });
        QCOMPARE(test::run(paste->paste(target, makeCancelToken())), PasteOutcome::pasted);
        QTRY_COMPARE(client.text(), QStringLiteral("held"));
    }

    void pasteIntoAClientThatEndedReportsTargetGone() {
        auto paste = makeX11PasteService(m_windows.get());
        test::ClientProcess client;
        QVERIFY(client.start({QStringLiteral("text")}));
        const WindowRef target = refOf(client);
        client.kill();
        QTRY_VERIFY(!m_windows->isAlive(target));
        QCOMPARE(test::run(paste->paste(target, makeCancelToken())), PasteOutcome::targetGone);
    }

    void cancelledPasteSendsNothing() {
        auto clipboard = makeX11ClipboardService();
        auto paste = makeX11PasteService(m_windows.get());
        test::ClientProcess client;
        QVERIFY(client.start({QStringLiteral("text")}));
        const WindowRef target = refOf(client);
        QTRY_VERIFY(m_windows->isActive(target));
        const auto own = ownWindowInFront();
        QVERIFY(own);
        QVERIFY(clipboard->setText(QStringLiteral("never")));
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
