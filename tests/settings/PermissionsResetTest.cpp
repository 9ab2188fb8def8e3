/*
 * Checks that the permission rows show what the view model holds, that the grant, relaunch and
 * recheck buttons follow it, and that a full reset runs only after the accepting answer. Every
 * test row gets its own rig from init, but the view is built later by openAdvanced, so a test can
 * set probes or the provider before the tab exists. The probes are flags that reach the view model
 * through a refresh or a button click. Tests therefore change the flag first, trigger the read and
 * then look at the labels.
 */
#include "TestSupport.h"

#include "SettingsRig.h"

#include "app/PermissionsViewModel.h"
#include "app/ProviderSettingsViewModel.h"
#include "settings/PermissionsResetSections.h"
#include "settings/SettingsView.h"

#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>

using namespace vexlo;
using namespace vexlo::settings;
using namespace vexlo::test;

// The Advanced tab's permission rows and the reset behind its confirmation, on
// a whole AppState with scripted permission probes and dialog answers.
class PermissionsResetTest : public QObject {
    Q_OBJECT

    std::unique_ptr<FlowRig> rig;
    ScriptedDialogs dialogs;
    std::unique_ptr<SettingsView> view;
    AppState &app() { return rig->app(); }
    // Usable only after openAdvanced has built the view; init alone leaves it null.
    PermissionsResetSections *sections() { return view->permissionsResetSections(); }

    void openAdvanced() {
        view = std::make_unique<SettingsView>(app(), dialogs, RuntimeEnvironment::production);
        view->setSelectedTab(SettingsTab::advanced);
        // The view must really be shown: isVisible is false for every child of a hidden window,
        // and the tests below rely on it.
        view->show();
        rig->settle();
    }

private slots:
    void init() {
        rig = std::make_unique<FlowRig>();
        rig->start();
    }
    void cleanup() {
        // The view holds references into the rig's AppState, so it has to go first.
        view.reset();
        rig.reset();
    }

    void rowsFollowThePermissions_data() {
        QTest::addColumn<bool>("screen");
        QTest::addColumn<bool>("relaunch");
        QTest::addColumn<bool>("accessibility");
        QTest::addColumn<QString>("screenText");
        QTest::addColumn<bool>("screenHelp");
        QTest::addColumn<QString>("accessibilityText");
        QTest::newRow("all granted") << true << false << true << "Granted" << false << "Granted";
        QTest::newRow("screen missing") << false << false << true << "Not Granted" << true << "Granted";
        // The screen probe answers granted here, yet the pending relaunch decides both the text
        // and the help block.
        QTest::newRow("relaunch pending") << true << true << true << "Needs Relaunch" << true << "Granted";
        QTest::newRow("accessibility missing") << true << false << false << "Granted" << false << "Not Granted";
    }
    void rowsFollowThePermissions() {
        QFETCH(bool, screen);
        QFETCH(bool, relaunch);
        QFETCH(bool, accessibility);
        QFETCH(QString, screenText);
        QFETCH(bool, screenHelp);
        QFETCH(QString, accessibilityText);
        rig->permissions->screen = screen;
        rig->permissions->accessibility = accessibility;
        openAdvanced();
        auto &permissions = app().permissionsViewModel();
        permissions.refreshScreenRecordingState();
        permissions.refreshAccessibilityState();
        // Set after both refreshes, so the value from the row is the last word before the labels
        // are read.
        permissions.setScreenCaptureNeedsRelaunch(relaunch);
        QCOMPARE(sections()->screenRecordingStatus()->text(), screenText);
        QCOMPARE(sections()->screenRecordingHelp()->isVisible(), screenHelp);
        // The two buttons take turns inside the help block: relaunch while one is pending, grant
        // otherwise. When the block is hidden neither can be visible, so there is nothing to tell
        // apart.
        if (screenHelp) {
            QCOMPARE(sections()->relaunchButton()->isVisible(), relaunch);
            QCOMPARE(sections()->grantScreenRecording()->isVisible(), !relaunch);
        }
        QCOMPARE(sections()->accessibilityStatus()->text(), accessibilityText);
        QCOMPARE(sections()->accessibilityHelp()->isVisible(), !accessibility);
    }

    void grantAccessThenRelaunchThenRecheck() {
        rig->permissions->screen = false;
        openAdvanced();
        app().permissionsViewModel().refreshScreenRecordingState();
        // Refused: the help for the missing permission is shown.
        QSignalSpy help(&app().permissionsViewModel(), &PermissionsViewModel::permissionHelpRequested);
        // The probe still answers false, so the request is refused: one help signal and an
        // unchanged label.
        QTest::mouseClick(sections()->grantScreenRecording(), Qt::LeftButton);
        QCOMPARE(help.size(), 1);
        QCOMPARE(sections()->screenRecordingStatus()->text(), QStringLiteral("Not Granted"));
        // Granted during this run: a relaunch is pending, whatever the probe says.
        app().permissionsViewModel().setScreenCaptureNeedsRelaunch(true);
        QCOMPARE(sections()->screenRecordingStatus()->text(), QStringLiteral("Needs Relaunch"));
        QVERIFY(sections()->relaunchButton()->isVisible());
        QVERIFY(!sections()->grantScreenRecording()->isVisible());
        auto *recheck = sections()->findChild<QPushButton *>(QStringLiteral("recheckScreenRecording"));
        QTest::mouseClick(recheck, Qt::LeftButton);
        QVERIFY(sections()->screenRecordingHelp()->isVisible()); // still missing: the block stays
        rig->permissions->screen = true;
        // With the probe true and the relaunch flag still up the label would read "Needs
        // Relaunch", as in the third row above. Reading "Granted" shows that rechecking has
        // dropped the flag as well.
        QTest::mouseClick(recheck, Qt::LeftButton);
        QCOMPARE(sections()->screenRecordingStatus()->text(), QStringLiteral("Granted"));
        QVERIFY(!sections()->screenRecordingHelp()->isVisible());
    }

    void resetAsksFirst() {
        // A provider other than the one a reset restores serves as the marker: it must survive the
        // cancelled reset and be gone after the accepted one.
        app().providerSettingsViewModel().setSelectedProvider(ProviderOption::mlxLocal);
        openAdvanced();
        // Answer 1 is the second button, Cancel.
        dialogs.answers = {1};
        QTest::mouseClick(sections()->resetButton(), Qt::LeftButton);
        QCOMPARE(dialogs.asked.size(), 1);
        QCOMPARE(dialogs.asked[0].title, QStringLiteral("Reset all Vexlo app data?"));
        QCOMPARE(dialogs.asked[0].buttons, (QStringList{QStringLiteral("Reset App Data"), QStringLiteral("Cancel")}));
        // Gives a reset that was started by mistake the chance to run before the stored provider
        // is checked.
        rig->settle();
        QVERIFY(!sections()->isResetRunning());
        QCOMPARE(app().defaults().string(ProviderSettingsViewModel::providerKey), std::optional<QString>("mlx_local"));

        // Leaves the Advanced tab on purpose of the last checks: the reset itself has to bring it
        // back.
        view->setSelectedTab(SettingsTab::general);
        dialogs.answers = {0};
        sections()->confirmReset();
        // The reset runs through the event loop, so its end is awaited before the results are
        // read.
        QTRY_VERIFY(!sections()->isResetRunning());
        rig->settle();
        QCOMPARE(app().providerSettingsViewModel().selectedProvider(), ProviderOption::openAIAPI);
        QCOMPARE(toString(view->selectedTab()), toString(SettingsTab::advanced));
        auto *notice = view->findChild<QLabel *>(QStringLiteral("settingsNotice"));
        // Only the start of the notice is fixed; on failure the whole text is printed.
        QVERIFY2(notice->text().startsWith(QStringLiteral("App data reset.")), qPrintable(notice->text()));
        QVERIFY(notice->isVisible());
    }
};

VEXLO_TEST_CLASS(PermissionsResetTest)
#include "PermissionsResetTest.moc"
