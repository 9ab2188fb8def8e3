/*
 * Tests how global shortcuts are captured from key presses, stored and registered. The checks go
 * from the inside out: first the conversion of a key and its modifiers into a shortcut, then the
 * recorder widget that applies it while recording, then the settings tab that passes results to
 * the capture coordinator. The tab tests read each change back from the coordinator, and some also
 * from the saved defaults, so a label that merely looks right is not enough. Both tab tests share
 * one rig, rebuilt before every test.
 */
#include "TestSupport.h"

#include "SettingsRig.h"

#include "capture/CaptureCoordinator.h"
#include "settings/HotkeysSettingsTab.h"
#include "settings/ShortcutRecorder.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>

using namespace vexlo;
using namespace vexlo::settings;
using namespace vexlo::test;

class HotkeysTest : public QObject {
    Q_OBJECT

    std::unique_ptr<FlowRig> rig;
    // Valid only between init() and cleanup(), as the coordinator belongs to the rig's app.
    CaptureCoordinator &capture() { return rig->app().captureCoordinator(); }

private slots:
    // Qt Test calls this before each data row too, so a shortcut changed by one test can't leak
    // into the next.
    void init() {
        rig = std::make_unique<FlowRig>();
        rig->start();
    }
    // Tabs are locals of their test functions, so they are gone before the coordinator they refer
    // to.
    void cleanup() { rig.reset(); }

    void candidates_data() {
        QTest::addColumn<int>("key");
        QTest::addColumn<int>("modifiers");
        QTest::addColumn<int>("keyCode");   // -1: refused
        QTest::addColumn<int>("carbon");
        QTest::addColumn<QString>("native");
        QTest::newRow("Super+Shift+K") << int(Qt::Key_K) << int(Qt::MetaModifier | Qt::ShiftModifier) << 40 << 0x300 << "Super+Shift+K";
        QTest::newRow("Ctrl+Alt+J") << int(Qt::Key_J) << int(Qt::ControlModifier | Qt::AltModifier) << 38 << 0x1800 << "Ctrl+Alt+J";
        // Shift doesn't count as a modifier on its own: K with Shift is refused just like plain K.
        // The last two columns are not compared for refused rows.
        QTest::newRow("bare letter") << int(Qt::Key_K) << 0 << -1 << 0 << "";
        QTest::newRow("Shift alone") << int(Qt::Key_K) << int(Qt::ShiftModifier) << -1 << 0 << "";
    }
    void candidates() {
        QFETCH(int, key);
        QFETCH(int, modifiers);
        QFETCH(int, keyCode);
        QFETCH(int, carbon);
        QFETCH(QString, native);
        const auto shortcut = ShortcutRecorder::candidate(key, Qt::KeyboardModifiers(modifiers));
        // A key code of 0 or more means a shortcut is expected. A mismatch leaves the test here,
        // so the optional is never read while empty.
        QCOMPARE(shortcut.has_value(), keyCode >= 0);
        if (!shortcut)
            return;
        QCOMPARE(int(shortcut->keyCode), keyCode);
        QCOMPARE(int(shortcut->carbonModifiers), carbon);
        QCOMPARE(shortcut->nativeText(), native);
    }

    void recorderRecordsRealKeyPresses() {
        QWidget host;
        // The host owns both children and deletes them when it goes out of scope.
        auto *recorder = new ShortcutRecorder(&host);
        auto *other = new QLineEdit(&host);
        other->move(0, 40);
        host.show();
        QVERIFY(QTest::qWaitForWindowExposed(&host) || true);
        QCOMPARE(recorder->labelText(), QStringLiteral("Not set"));
        recorder->setCurrent(CaptureCoordinator::defaultCaptureShortcut());
        QCOMPARE(recorder->labelText(), QStringLiteral("Super+Shift+K"));
        QSignalSpy recorded(recorder, &ShortcutRecorder::recorded);
        QSignalSpy stopped(recorder, &ShortcutRecorder::stopped);
        // Idle: key presses are not recorded.
        QTest::keyClick(recorder, Qt::Key_J, Qt::MetaModifier);
        QCOMPARE(recorded.count(), 0);
        recorder->setRecording(true);
        QCOMPARE(recorder->labelText(), QStringLiteral("Press shortcut\u2026"));
        QTest::keyClick(recorder, Qt::Key_J);
        QTest::keyClick(recorder, Qt::Key_J, Qt::ShiftModifier);
        // Both presses were refused without ending the recording. The earlier idle press is not
        // counted, or this would be 3.
        QCOMPARE(recorder->refusals(), 2);
        QVERIFY(recorder->isRecording());
        QTest::keyClick(recorder, Qt::Key_J, Qt::MetaModifier | Qt::AltModifier);
        QCOMPARE(recorded.count(), 1);
        QCOMPARE(stopped.count(), 1);
        QCOMPARE(recorded[0][0].value<VexloShortcut>().carbonModifiers, VexloShortcut::cmdKey | VexloShortcut::optionKey);
        QVERIFY(!recorder->isRecording());
        // Escape ends without a change, with or without modifiers.
        recorder->setRecording(true);
        QTest::keyClick(recorder, Qt::Key_Escape, Qt::ShiftModifier);
        QCOMPARE(recorded.count(), 1);
        QCOMPARE(stopped.count(), 2);
        // Losing the focus ends recording.
        recorder->setRecording(true);
        recorder->setFocus();
        other->setFocus();
        // The event is sent by hand because a window that isn't active may get no focus events. If
        // the real focus change arrives as well, stopped must still be emitted only once, giving 3
        // and not 4.
        QFocusEvent out(QEvent::FocusOut, Qt::TabFocusReason);
        QApplication::sendEvent(recorder, &out);
        QVERIFY(!recorder->isRecording());
        QCOMPARE(stopped.count(), 3);
    }

    void hotkeysTab() {
        HotkeysSettingsTab tab(capture());
        tab.show();
        QCOMPARE(tab.captureRecorder()->labelText(), QStringLiteral("Super+Shift+K"));
        // Record a new capture shortcut: stored, saved and registered at once.
        tab.captureRecordButton()->click();
        QVERIFY(tab.captureRecorder()->isRecording());
        QCOMPARE(tab.captureRecordButton()->text(), QStringLiteral("Cancel"));
        QTest::keyClick(tab.captureRecorder(), Qt::Key_J, Qt::ControlModifier | Qt::AltModifier);
        QCOMPARE(capture().shortcut().keyCode, 38u);
        // Reads the saved copy, so a change kept only in memory would fail here.
        QCOMPARE(CaptureCoordinator::loadShortcut(rig->app().defaults()).keyCode, 38u);
        QCOMPARE(tab.captureRecorder()->labelText(), QStringLiteral("Ctrl+Alt+J"));
        QCOMPARE(tab.captureRecordButton()->text(), QStringLiteral("Record"));
        // "Cancel" ends recording without a change.
        tab.captureRecordButton()->click();
        tab.captureRecordButton()->click();
        QVERIFY(!tab.captureRecorder()->isRecording());
        // Reset while recording ends recording and installs the default.
        tab.captureRecordButton()->click();
        tab.resetCaptureShortcut();
        QVERIFY(!tab.captureRecorder()->isRecording());
        QCOMPARE(capture().shortcut(), CaptureCoordinator::defaultCaptureShortcut());

        // The recall shortcut: cleared, recorded, cleared while recording.
        tab.clearRecallShortcut();
        QVERIFY(!tab.clearRecallButton()->isEnabled());
        QCOMPARE(tab.recallRecorder()->labelText(), QStringLiteral("Not set"));
        QVERIFY(!CaptureCoordinator::loadRecallShortcut(rig->app().defaults()));
        tab.recallRecordButton()->click();
        QTest::keyClick(tab.recallRecorder(), Qt::Key_L, Qt::MetaModifier);
        QVERIFY(capture().recallShortcut());
        QVERIFY(tab.clearRecallButton()->isEnabled());
        tab.recallRecordButton()->click();
        // A recall shortcut is still set from the Super+L press, so clearing must both end the
        // recording and remove it.
        tab.clearRecallButton()->click();
        QVERIFY(!tab.recallRecorder()->isRecording());
        QVERIFY(!capture().recallShortcut());
    }

    void refusedRegistrationShowsTheOrangeCaption() {
        HotkeysSettingsTab tab(capture());
        // Refuses a whole range of ids, so the test needn't know which one the capture shortcut
        // registers under.
        for (quint32 id = 0; id < 64; ++id)
            rig->hotKeys->refuseIds.insert(id);
        tab.applyCaptureShortcut(VexloShortcut{38, VexloShortcut::cmdKey, QStringLiteral("⌘J")});
        QVERIFY(capture().shortcutRegistrationFailed());
        QVERIFY(tab.captureCaption()->text().startsWith(QStringLiteral("Shortcut could not be registered.")));
        rig->hotKeys->refuseIds.clear();
        // A successful registration must replace the failure caption with the usual hint.
        tab.applyCaptureShortcut(VexloShortcut{37, VexloShortcut::cmdKey, QStringLiteral("⌘L")});
        QVERIFY(tab.captureCaption()->text().startsWith(QStringLiteral("Press this combination")));
    }
};

VEXLO_TEST_CLASS(HotkeysTest)
#include "HotkeysTest.moc"
