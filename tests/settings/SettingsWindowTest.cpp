/*
 * Checks the settings window as a whole: the environment banner, the tab requested by the
 * application, the capture mode passed in both directions, live palette changes and the login
 * item's controls. Each test builds its own view, window, controller or tab as a local object, so
 * it is destroyed before cleanup() drops the rig whose AppState it uses. Many checks come in
 * pairs, one straight after an action and one after the event loop has run, because the moment a
 * change arrives is part of what is tested.
 */
#include "TestSupport.h"

#include "SettingsRig.h"

#include "app/LaunchAtLoginViewModel.h"
#include "app/PermissionsViewModel.h"
#include "companion/VisualKit.h"
#include "settings/GeneralSettingsTab.h"
#include "settings/SettingsStyle.h"
#include "settings/SettingsView.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTabBar>
#include <QTabWidget>

using namespace vexlo;
using namespace vexlo::settings;
using namespace vexlo::test;

class SettingsWindowTest : public QObject {
    Q_OBJECT

    std::unique_ptr<FlowRig> rig;
    // Used by the tests that build a view or window themselves; pendingTab() gives its controller
    // a separate one to own.
    ScriptedDialogs dialogs;
    AppState &app() { return rig->app(); }

private slots:
    void init() {
        rig = std::make_unique<FlowRig>();
        rig->start();
    }
    void cleanup() { rig.reset(); }

    // An empty badge means that no banner may exist at all, which is what production expects.
    void environmentBanner_data() {
        QTest::addColumn<int>("environment");
        QTest::addColumn<QString>("badge");
        QTest::newRow("production") << int(RuntimeEnvironment::production) << QString();
        QTest::newRow("development") << int(RuntimeEnvironment::development) << "Environment: DEV";
        QTest::newRow("staging") << int(RuntimeEnvironment::staging) << "Environment: STAGING";
    }
    void environmentBanner() {
        QFETCH(int, environment);
        QFETCH(QString, badge);
        SettingsView view(app(), dialogs, RuntimeEnvironment(environment));
        if (badge.isEmpty()) {
            QVERIFY(!view.environmentBanner());
            return;
        }
        QVERIFY(view.environmentBanner());
        view.show();
        // Lets the shown view finish its layout, since the geometry compared below is not final
        // before that.
        QCoreApplication::processEvents();
        // Only the end of the label is compared, so text in front of the environment's name does
        // not matter.
        QVERIFY(view.findChild<companion::VexloStatusBadge *>(QStringLiteral("environmentBadge"))->label().endsWith(badge));
        // Goes through the tabs by number, 0 to 3, because the banner has to stay above the tab
        // bar whichever page is showing.
        for (int tab = 0; tab < 4; ++tab) {
            view.setSelectedTab(SettingsTab(tab));
            QVERIFY(view.environmentBanner()->geometry().bottom() <= view.tabs()->geometry().top());
        }
    }

    // Follows a requested tab through a closed and an open window. A request waits in AppState
    // until a visible window takes it, and taking it clears it, so it cannot be applied again at
    // the next opening.
    void pendingTab() {
        SettingsWindowController controller(app(), std::make_unique<ScriptedDialogs>());
        // No pending tab: General.
        app().showSettingsWindow();
        // Tabs are compared as text so that a failure prints their names.
        QCOMPARE(toString(controller.window()->view()->selectedTab()), toString(SettingsTab::general));
        controller.window()->hide();
        // Asked while closed: taken when the window comes on screen, then cleared.
        app().setPendingSettingsTab(SettingsTab::presets);
        // The hidden window has not moved yet: the request alone changes nothing until
        // openSettings() brings the window up.
        QCOMPARE(toString(controller.window()->view()->selectedTab()), toString(SettingsTab::general));
        app().openSettings(SettingsTab::presets);
        QCOMPARE(toString(controller.window()->view()->selectedTab()), toString(SettingsTab::presets));
        QVERIFY(!app().pendingSettingsTab());
        // Asked while open: switches at once, also for the same tab again.
        controller.window()->view()->setSelectedTab(SettingsTab::general);
        // With the window open the request is enough by itself, without openSettings().
        app().setPendingSettingsTab(SettingsTab::advanced);
        rig->settle();
        QCOMPARE(toString(controller.window()->view()->selectedTab()), toString(SettingsTab::advanced));
        QVERIFY(!app().pendingSettingsTab());
        // Moves away by hand and then asks for Advanced again. The request equals the previous
        // one, so a window that reacted only to a different tab would stay on General.
        controller.window()->view()->setSelectedTab(SettingsTab::general);
        app().openSettings(SettingsTab::advanced);
        QCOMPARE(toString(controller.window()->view()->selectedTab()), toString(SettingsTab::advanced));
    }

    // The view changes its own mode during the click, but the application and the preferences
    // follow only on the next turn of the event loop. The checks before processEvents() fix that
    // delay, so a direct write from the click handler would fail here.
    void captureModeIsHandedBackOneTurnLater() {
        SettingsView view(app(), dialogs, RuntimeEnvironment::production);
        view.show();
        auto *picker = view.findChild<SegmentedControl *>(QStringLiteral("captureUnderstanding"));
        picker->button(1)->click();
        QCOMPARE(view.selectedCaptureUnderstandingMode(), CaptureUnderstandingMode::visionImage);
        QCOMPARE(app().captureUnderstandingMode(), CaptureUnderstandingMode::ocrText);
        // The key must be missing altogether, which shows that nothing was written yet, not even
        // the old mode.
        QVERIFY(!app().defaults().contains(AppState::captureUnderstandingModeKey));
        QCoreApplication::processEvents();
        QCOMPARE(app().captureUnderstandingMode(), CaptureUnderstandingMode::visionImage);
        QCOMPARE(app().defaults().string(AppState::captureUnderstandingModeKey), std::optional<QString>("vision_image"));
    }

    void captureModeFollowsChangesMadeElsewhere() {
        // Set before the view exists, so the view has to read the mode when it appears and cannot
        // rely on a change signal.
        app().setCaptureUnderstandingMode(CaptureUnderstandingMode::visionImage);
        SettingsView view(app(), dialogs, RuntimeEnvironment::production);
        view.show(); // appears with the application's mode
        QCOMPARE(view.selectedCaptureUnderstandingMode(), CaptureUnderstandingMode::visionImage);
        QCOMPARE(view.findChild<SegmentedControl *>(QStringLiteral("captureUnderstanding"))->current(), 1);
        app().setCaptureUnderstandingMode(CaptureUnderstandingMode::ocrText);
        rig->settle();
        // The view passes its mode back one turn late, so one more turn is run here. A stale
        // vision image written back by the view would then show up in the checks below.
        QCoreApplication::processEvents();
        QCOMPARE(view.selectedCaptureUnderstandingMode(), CaptureUnderstandingMode::ocrText);
        // The window's own echo writes nothing back.
        QCOMPARE(app().captureUnderstandingMode(), CaptureUnderstandingMode::ocrText);
        QCOMPARE(app().defaults().string(AppState::captureUnderstandingModeKey), std::optional<QString>("ocr_text"));
    }

    // A new desktop scheme while the window is open: symbols, captions, the
    // destructive and the prominent buttons take the new palette's colours
    // without the window being built again.
    void followsALiveSchemeChange() {
        // Starts from a known scheme, since the desktop's own could be light or dark.
        applyScheme(Scheme::light);
        // The view model reads the permission again only when refreshed, so both steps come before
        // the window is built.
        rig->permissions->screen = false;
        app().permissionsViewModel().refreshScreenRecordingState();
        SettingsWindow window(app(), dialogs, RuntimeEnvironment::production);
        window.show();
        window.view()->setSelectedTab(SettingsTab::advanced);
        app().launchAtLoginViewModel().setStatus(LaunchAtLoginViewModel::Status::disabled); // a secondary caption
        rig->settle();
        auto *tabs = window.view()->tabs();
        auto *status = window.findChild<QLabel *>(QStringLiteral("startupStatus"));
        auto *reset = window.findChild<QPushButton *>(QStringLiteral("resetAppData"));
        auto *grant = window.findChild<QPushButton *>(QStringLiteral("grantScreenRecording"));
        auto *baseURL = window.findChild<QLineEdit *>(QStringLiteral("baseURL"));
        // The widgets are looked up once and used for all three schemes. That is what shows they
        // were recoloured in place and not replaced.
        QVERIFY(status && reset && grant && baseURL);
        // Waits for the grant button's style sheet to carry the new fill, then makes the other
        // comparisons without waiting. The wait has to stay first, as the rest would otherwise
        // read colours of the previous scheme.
        auto check = [&](const QPalette &scheme) {
            const QColor fill =
                accentFillFor(scheme.color(QPalette::Highlight), scheme.color(QPalette::HighlightedText));
            // The new palette reaches the window within a few turns of the event loop.
            QTRY_VERIFY2(grant->styleSheet().contains(QStringLiteral("background: ") + fill.name()),
                         qPrintable(grant->styleSheet()));
            const QColor window = scheme.color(QPalette::Window);
            // The most opaque pixel is taken as the icon's colour because the pixels along its
            // smoothed edges are partly transparent.
            QCOMPARE(mostOpaqueInk(tabs->tabIcon(0).pixmap(QSize(16, 16)).toImage()), scheme.color(QPalette::WindowText));
            const QColor caption = status->palette().color(QPalette::WindowText);
            QVERIFY2(contrastRatio(caption, window) >= 4.5, qPrintable(caption.name()));
            QCOMPARE(caption, secondaryText(scheme));
            // The plain status red is adjusted until it reads on the button's own background, so
            // the expected colour is worked out against Button and not Window.
            QCOMPARE(reset->palette().color(QPalette::ButtonText),
                     readableOn(statusColor(StatusColor::red, scheme), scheme.color(QPalette::Button)));
            // A text field's border reads on its fill.
            const QImage field = baseURL->grab().toImage();
            // The middle of the top row lies on the border and away from the corners, where
            // rounding could mix in other colours.
            const QColor edge = field.pixelColor(field.width() / 2, 0);
            QVERIFY2(contrastRatio(edge, scheme.color(QPalette::Base)) >= 2.9, qPrintable(edge.name()));
        };
        check(fullLightPalette());
        QApplication::setPalette(fullDarkPalette());
        check(fullDarkPalette());
        // Going back to light catches a colour that changes once and then stays dark.
        QApplication::setPalette(fullLightPalette());
        check(fullLightPalette());
        // The palette belongs to the whole application, so it is put back for the tests that run
        // afterwards.
        applyScheme(Scheme::desktop);
    }

    // The switch is on only for enabled, and it is locked for requiresApproval and unavailable. An
    // unknown status leaves it off but usable, like disabled, and differs only in its caption. The
    // button to the login items appears for requiresApproval alone.
    void generalTabFollowsTheLoginItem_data() {
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("on");
        QTest::addColumn<bool>("enabled");
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("button");
        using S = LaunchAtLoginViewModel::Status;
        QTest::newRow("enabled") << int(S::enabled) << true << true << "Vexlo will open automatically after you sign in." << false;
        QTest::newRow("disabled") << int(S::disabled) << false << true << "Vexlo only opens when you launch it manually." << false;
        QTest::newRow("requiresApproval") << int(S::requiresApproval) << false << false
                                          << "The system needs approval before Vexlo can start at login." << true;
        QTest::newRow("unavailable") << int(S::unavailable) << false << false << "Startup control is unavailable for this build." << false;
        QTest::newRow("unknown") << int(S::unknown) << false << true << "Startup status could not be determined." << false;
    }
    void generalTabFollowsTheLoginItem() {
        QFETCH(int, status);
        QFETCH(bool, on);
        QFETCH(bool, enabled);
        QFETCH(QString, text);
        QFETCH(bool, button);
        GeneralSettingsTab tab(app().launchAtLoginViewModel());
        tab.show();
        // The status is set after the tab is shown, so the tab has to follow the change. The event
        // loop is not run before the checks, so the update has to happen within this call.
        app().launchAtLoginViewModel().setStatus(LaunchAtLoginViewModel::Status(status));
        QCOMPARE(tab.startupSwitch()->isChecked(), on);
        QCOMPARE(tab.startupSwitch()->isEnabled(), enabled);
        QCOMPARE(tab.statusCaption()->text(), text);
        QCOMPARE(tab.openLoginItemsButton()->isVisible(), button);
    }
};

// The .moc file is included below because the class uses Q_OBJECT inside a .cpp file, and its
// generated code needs to see the class definition.
VEXLO_TEST_CLASS(SettingsWindowTest)
#include "SettingsWindowTest.moc"
