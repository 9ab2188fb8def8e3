/*
 * Checks the tray menu from outside: the lines it shows for a setup state, what choosing an entry
 * sets off, and the colour of the icon. A test seeds and starts a SetupRig, builds a TrayMenu on
 * its AppState and emits aboutToShow, because the entries are made at that moment. It then reads
 * the actions as text or triggers them by their text, so no menu has to open on screen.
 */
#include "TestSupport.h"

#include "SetupRig.h"
#include "app/PermissionsViewModel.h"
#include "app/TrayMenu.h"

#include <QMenu>
#include <QSignalSpy>

using namespace vexlo;
using vexlo::test::SetupRig;

namespace {

// The menu as the user reads it: "-" for a separator, "(text)" for a line or
// entry that cannot be chosen.
QStringList readMenu(QMenu *menu) {
    QStringList lines;
    for (QAction *action : menu->actions()) {
        // Separators are actions too, so they are sorted out before the enabled check and the text
        // are used.
        if (action->isSeparator())
            lines.append(QStringLiteral("-"));
        else if (!action->isEnabled())
            lines.append(QLatin1Char('(') + action->text() + QLatin1Char(')'));
        else
            lines.append(action->text());
    }
    return lines;
}

// Finds the first action with exactly this text, or null. The tests trigger the result directly,
// so a renamed entry must be renamed there as well.
QAction *entry(QMenu *menu, const QString &text) {
    for (QAction *action : menu->actions())
        if (action->text() == text)
            return action;
    return nullptr;
}

} // namespace

class TrayMenuTest : public QObject {
    Q_OBJECT
private slots:
    void entries_data() {
        QTest::addColumn<bool>("complete");
        QTest::addColumn<bool>("accessibility");
        QTest::addColumn<bool>("needsRelaunch");
        QTest::addColumn<bool>("canCheck");
        QTest::addColumn<QStringList>("menu");
        QTest::newRow("setup complete")
            << true << true << false << false
            << QStringList{"Capture", "Settings", "-", "(Check for Updates...)", "Quit"};
        QTest::newRow("updates can be checked")
            << true << true << false << true << QStringList{"Capture", "Settings", "-", "Check for Updates...", "Quit"};
        // Accessibility is missing here too, yet "Relaunch Vexlo" is expected and "Fix
        // Accessibility" is not: a pending relaunch takes its place.
        QTest::newRow("relaunch pending and paste missing")
            << false << false << true << false
            << QStringList{"(Setup: Needs relaunch)", "Continue Setup", "Relaunch Vexlo", "-", "Capture", "Settings",
                           "-", "(Check for Updates...)", "Quit"};
        QTest::newRow("paste missing")
            << false << false << false << false
            << QStringList{"(Setup: Setup required)", "Continue Setup", "Fix Accessibility", "-", "Capture",
                           "Settings", "-", "(Check for Updates...)", "Quit"};
        // With the permissions granted there is nothing to fix, so the setup part holds just the
        // status line and "Continue Setup".
        QTest::newRow("only the first run missing")
            << false << true << false << false
            << QStringList{"(Setup: Setup required)", "Continue Setup", "-", "Capture", "Settings", "-",
                           "(Check for Updates...)", "Quit"};
    }
    void entries() {
        QFETCH(bool, complete);
        QFETCH(bool, accessibility);
        QFETCH(bool, needsRelaunch);
        QFETCH(bool, canCheck);
        QFETCH(QStringList, menu);
        SetupRig rig;
        // Seeded for all rows, so an unfinished AI step is not what brings up the setup lines.
        rig.seedValidatedEndpoint();
        if (complete)
            rig.seedFirstRun();
        rig.accessibilityGranted = accessibility;
        rig.start();
        if (needsRelaunch) {
            // The relaunch flag is set by hand after start(), and the step flags derived from it
            // are then recomputed before the menu reads them.
            rig.app().permissionsViewModel().setScreenCaptureNeedsRelaunch(true);
            rig.app().permissionsViewModel().recomputeStepFlags();
        }
        rig.settle();
        TrayMenu tray(rig.app());
        // Has to be set before aboutToShow, since the rebuild decides then whether the update
        // entry is enabled.
        tray.canCheckForUpdates = [canCheck] { return canCheck; };
        // The menu is rebuilt as it is about to open.
        emit tray.menu()->aboutToShow();
        QCOMPARE(readMenu(tray.menu()), menu);
    }

    void entriesCallTheirOwners() {
        SetupRig rig;
        // The missing permission is what makes "Fix Accessibility" appear, next to "Continue
        // Setup".
        rig.accessibilityGranted = false;
        rig.start();
        TrayMenu tray(rig.app());
        int checks = 0;
        tray.canCheckForUpdates = [] { return true; };
        tray.checkForUpdates = [&checks] { ++checks; };
        emit tray.menu()->aboutToShow();
        auto &permissions = rig.app().permissionsViewModel();
        // The spies are connected before the first trigger, so a size of 1 means that one choice
        // sent exactly one signal.
        QSignalSpy onboarding(&permissions, &PermissionsViewModel::onboardingRequested);
        QSignalSpy help(&permissions, &PermissionsViewModel::permissionHelpRequested);
        QSignalSpy settings(&rig.app(), &AppState::settingsRequested);
        QSignalSpy quit(&tray, &TrayMenu::quitRequested);
        // Set to true first, so the check below shows that "Continue Setup" clears the deferral as
        // well as asking for the onboarding.
        rig.preferences->setValue(PermissionsViewModel::onboardingDeferredKey, true);
        entry(tray.menu(), QStringLiteral("Continue Setup"))->trigger();
        QCOMPARE(onboarding.size(), 1);
        QVERIFY(!permissions.onboardingDeferred());
        entry(tray.menu(), QStringLiteral("Fix Accessibility"))->trigger();
        QCOMPARE(help.size(), 1);
        entry(tray.menu(), QStringLiteral("Settings"))->trigger();
        QCOMPARE(settings.size(), 1);
        entry(tray.menu(), QStringLiteral("Check for Updates..."))->trigger();
        QCOMPARE(checks, 1);
        entry(tray.menu(), QStringLiteral("Capture"))->trigger();
        // The region selector comes up through queued events, so they are run before looking at
        // the fake.
        rig.settle();
        QVERIFY(rig.selector->visible);
        // The entry only emits a signal, so the test process keeps running.
        entry(tray.menu(), QStringLiteral("Quit"))->trigger();
        QCOMPARE(quit.size(), 1);
    }

    void iconIsOneColour() {
        const QIcon icon = trayIcon(QColor(Qt::white));
        QVERIFY(!icon.isNull());
        const QImage image = icon.pixmap(32, 32).toImage();
        QSet<QRgb> colours;
        // Only fully opaque pixels count, because smoothed edges are partly transparent. The mask
        // drops the alpha, turning 0xffffffff into 0xffffff. Comparing with a set of one colour
        // also fails for an icon with no opaque pixel, whose set would be empty.
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x)
                if (qAlpha(image.pixel(x, y)) == 255)
                    colours.insert(image.pixel(x, y) & 0xffffff);
        QCOMPARE(colours, QSet<QRgb>{0xffffff});
    }
};

VEXLO_TEST_CLASS(TrayMenuTest)

#include "TrayMenuTest.moc"
