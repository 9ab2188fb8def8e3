/*
 * Builds the permission rows and the reset row of a settings page and keeps them in step with the
 * permissions view model. The constructor lays out both panels and wires the buttons, most of them
 * straight to the view model; its changed signal leads back to refresh(), which derives texts,
 * tones and visibility from the current state. The reset takes another path: confirmReset() asks,
 * raises m_resetRunning, starts the asynchronous reset on AppState and lowers the flag when it
 * ends. The widget keeps references to AppState, the view model and the dialogs, so these must
 * outlive it.
 */
#include "settings/PermissionsResetSections.h"

#include "app/AppState.h"
#include "app/PermissionsViewModel.h"
#include "base/Async.h"
#include "generation/PresetIcons.h"
#include "settings/SettingsDialogs.h"
#include "settings/SettingsStyle.h"

#include <QHBoxLayout>
#include <QPushButton>
#include <QVBoxLayout>

namespace vexlo::settings {

namespace {

// The caption and the button row shown while a permission is missing.
QWidget *helpBlock(const QString &text, const QList<QPushButton *> &buttons, QWidget *parent) {
    auto *block = new QWidget(parent);
    auto *column = new QVBoxLayout(block);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(6);
    column->addWidget(caption(text, block));
    auto *row = new QHBoxLayout;
    // The buttons arrive as children of the panel. Moving them into the block ties them to it, so
    // hiding the block hides them and deleting it deletes them. Their order in the list is their
    // order from left to right.
    for (auto *button : buttons) {
        button->setParent(block);
        row->addWidget(button, 0, Qt::AlignVCenter);
    }
    row->addStretch(1);
    column->addLayout(row);
    return block;
}

// Text and tone change together, so a status cannot keep the colour of the state it has just left.
void setStatus(QLabel *label, const QString &text, Tone tone) {
    label->setText(text);
    setCaptionTone(label, tone);
}

} // namespace

PermissionsResetSections::PermissionsResetSections(AppState &app, SettingsDialogs &dialogs, QWidget *parent)
    : QWidget(parent), m_app(app), m_permissions(app.permissionsViewModel()), m_dialogs(dialogs) {
    setObjectName(QStringLiteral("permissionsReset"));
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(6);
    // The onboarding lambda below captures this reference. It then refers to the view model itself
    // and not to this widget, and the connection ends with the view model, which is its context
    // object.
    auto &permissions = m_permissions;

    column->addWidget(sectionTitle(QStringLiteral("Permissions"), this));
    auto *panel = new SectionPanel(this);
    auto *onboardingRow = new QHBoxLayout;
    onboardingRow->addWidget(caption(QStringLiteral("Re-open onboarding to re-check setup and prompts."), panel), 1);
    onboardingRow->addSpacing(8);
    auto *onboarding = smallButton(QStringLiteral("Open Onboarding"), QStringLiteral("openOnboarding"),
                                   QStringLiteral("Re-open the first-run permissions walkthrough"), panel);
    onboardingRow->addWidget(onboarding, 0, Qt::AlignVCenter);
    panel->body()->addLayout(onboardingRow);

    // The label starts empty. The refresh() at the end of the constructor gives it its first text,
    // so no default state is written here.
    m_screenStatus = plainLabel(QString(), panel);
    m_screenStatus->setObjectName(QStringLiteral("screenRecordingStatus"));
    panel->addRow(QStringLiteral("Screen Recording"), m_screenStatus);
    m_grantScreen = smallButton(QStringLiteral("Grant Access"), QStringLiteral("grantScreenRecording"),
                                QStringLiteral("Trigger the Screen Recording permission prompt"), panel);
    setProminent(m_grantScreen, true);
    m_relaunch = smallButton(QStringLiteral("Relaunch Vexlo"), QStringLiteral("relaunchVexlo"),
                             QStringLiteral("Relaunch Vexlo so the new permission takes effect"), panel);
    setProminent(m_relaunch, true);
    m_relaunch->setIcon(symbol(QStringLiteral("arrow.clockwise"), m_relaunch));
    auto *screenSettings = smallButton(QStringLiteral("How Capture Works"), QStringLiteral("screenRecordingSettings"),
                                       QStringLiteral("Explain what screen capture needs on this desktop"), panel);
    auto *screenRecheck = smallButton(QStringLiteral("Re-check"), QStringLiteral("recheckScreenRecording"),
                                      QStringLiteral("Re-read the current permission state"), panel);
    // The relaunch and grant buttons sit side by side in the row, but refresh() shows exactly one
    // of them, so the block always offers three buttons.
    m_screenHelp = helpBlock(QStringLiteral("Required for capture. After granting, relaunch Vexlo."),
                             {m_relaunch, m_grantScreen, screenSettings, screenRecheck}, panel);
    m_screenHelp->setObjectName(QStringLiteral("screenRecordingHelp"));
    panel->body()->addWidget(m_screenHelp);

    panel->body()->addSpacing(6);
    m_accessibilityStatus = plainLabel(QString(), panel);
    m_accessibilityStatus->setObjectName(QStringLiteral("accessibilityStatus"));
    panel->addRow(QStringLiteral("Accessibility"), m_accessibilityStatus);
    // The accessibility buttons stay local variables because nothing changes them one by one
    // later; refresh() shows or hides their block as a whole.
    auto *grantAccessibility = smallButton(QStringLiteral("Grant Access"), QStringLiteral("grantAccessibility"),
                                           QStringLiteral("Trigger the Accessibility permission prompt"), panel);
    auto *accessibilitySettings =
        smallButton(QStringLiteral("How Pasting Works"), QStringLiteral("accessibilitySettings"),
                    QStringLiteral("Explain what automatic pasting needs on this desktop"), panel);
    auto *reveal = smallButton(QStringLiteral("Reveal in file manager"), QStringLiteral("revealVexlo"),
                               QStringLiteral("Show Vexlo's program file in the file manager"), panel);
    auto *accessibilityRecheck = smallButton(QStringLiteral("Re-check"), QStringLiteral("recheckAccessibility"),
                                             QStringLiteral("Re-read the current permission state"), panel);
    m_accessibilityHelp = helpBlock(
        QStringLiteral("Required for automatic Paste (Ctrl+V, Ctrl+Shift+V in terminals, Shift+Insert in xterm). If "
                       "unavailable, Vexlo falls back to Copy."),
        {grantAccessibility, accessibilitySettings, reveal, accessibilityRecheck}, panel);
    m_accessibilityHelp->setObjectName(QStringLiteral("accessibilityHelp"));
    panel->body()->addWidget(m_accessibilityHelp);
    column->addWidget(panel);

    column->addSpacing(6);
    column->addWidget(sectionTitle(QStringLiteral("Reset"), this));
    auto *reset = new SectionPanel(this);
    reset->body()->addWidget(caption(
        QStringLiteral("Resetting clears Vexlo's settings, the stored API key, presets, personalization, onboarding "
                       "state and downloaded local models. Permissions granted to Vexlo stay; remove them by hand in "
                       "the system settings."),
        reset));
    m_reset = smallButton(QStringLiteral("Reset App Data"), QStringLiteral("resetAppData"),
                          QStringLiteral("Reset Vexlo-owned data so onboarding can be tested again"), reset);
    // Destructive: red text on the style's own button, readable on its face;
    // the disabled group keeps the style's own dimmed text.
    followScheme(m_reset, QStringLiteral("destructive"), [button = m_reset] {
        // Starts from the button's own palette, so the roles not set here keep their values.
        QPalette destructive = button->palette();
        // The base colours come from schemePalette() and not from the copy above, whose ButtonText
        // already holds the earlier red once this has run before.
        const QPalette scheme = schemePalette(button);
        const QColor red = readableOn(statusColor(StatusColor::red, scheme), scheme.color(QPalette::Button));
        destructive.setColor(QPalette::Active, QPalette::ButtonText, red);
        destructive.setColor(QPalette::Inactive, QPalette::ButtonText, red);
        button->setPalette(destructive);
    });
    // Drawn with the ButtonText role, the same role that receives the red above, so icon and text
    // are coloured from one source.
    m_reset->setIcon(PresetIcons::symbolIcon(QStringLiteral("trash"), m_reset, QPalette::ButtonText));
    reset->body()->addWidget(m_reset, 0, Qt::AlignLeft);
    column->addWidget(reset);

    connect(onboarding, &QPushButton::clicked, &permissions, [&permissions] { permissions.showOnboarding(true); });
    connect(m_grantScreen, &QPushButton::clicked, &permissions, &PermissionsViewModel::requestScreenRecording);
    connect(m_relaunch, &QPushButton::clicked, &permissions, &PermissionsViewModel::relaunchApp);
    connect(screenSettings, &QPushButton::clicked, &permissions, &PermissionsViewModel::openScreenRecordingSettings);
    connect(screenRecheck, &QPushButton::clicked, &permissions, &PermissionsViewModel::refreshScreenRecordingState);
    connect(grantAccessibility, &QPushButton::clicked, &permissions, &PermissionsViewModel::requestAccessibility);
    connect(accessibilitySettings, &QPushButton::clicked, &permissions,
            &PermissionsViewModel::openAccessibilitySettings);
    connect(reveal, &QPushButton::clicked, &permissions, &PermissionsViewModel::revealAppInFinder);
    connect(accessibilityRecheck, &QPushButton::clicked, &permissions,
            &PermissionsViewModel::refreshAccessibilityState);
    connect(m_reset, &QPushButton::clicked, this, &PermissionsResetSections::confirmReset);
    // The button handlers above do not update the rows themselves. A new state becomes visible
    // when the view model emits changed, whether a button here or something else caused it.
    connect(&permissions, &PermissionsViewModel::changed, this, &PermissionsResetSections::refresh);
    // Must come after the widgets exist, since refresh() uses the member pointers without checking
    // them for null.
    refresh();
}

// Recomputes both rows and the reset button from scratch, without relying on what was shown
// before, so it can be called at any time after construction and as often as needed.
void PermissionsResetSections::refresh() {
    const bool relaunch = m_permissions.screenCaptureNeedsRelaunch();
    const bool screenGranted = m_permissions.capturePermissionState() == CapturePermissionState::granted;
    // A pending relaunch is tested first and wins over a granted state. With both true the row
    // reads "Needs Relaunch" and its help stays open; without that order it would read "Granted"
    // while a relaunch is still due.
    if (relaunch) {
        setStatus(m_screenStatus, QStringLiteral("Needs Relaunch"), Tone::info);
    } else if (screenGranted) {
        setStatus(m_screenStatus, QStringLiteral("Granted"), Tone::secondary);
    } else {
        setStatus(m_screenStatus, QStringLiteral("Not Granted"), Tone::warning);
    }
    // The help goes away in one case only: granted with no relaunch pending.
    m_screenHelp->setVisible(relaunch || !screenGranted);
    m_relaunch->setVisible(relaunch);
    m_grantScreen->setVisible(!relaunch);

    // Accessibility has two outcomes here; whatever state is not granted is shown as "Not
    // Granted", with the help block open.
    const bool accessibilityGranted =
        m_permissions.accessibilityPermissionState() == AccessibilityPermissionState::granted;
    setStatus(m_accessibilityStatus, accessibilityGranted ? QStringLiteral("Granted") : QStringLiteral("Not Granted"),
              accessibilityGranted ? Tone::secondary : Tone::warning);
    m_accessibilityHelp->setVisible(!accessibilityGranted);
    // confirmReset() calls refresh() on both changes of the flag, which is how the button is
    // greyed out during the reset and comes back afterwards.
    m_reset->setEnabled(!m_resetRunning);
}

// Runs at most one reset at a time. The disabled button already blocks clicks, but this method is
// public and can be called directly, so the flag is tested here too.
void PermissionsResetSections::confirmReset() {
    if (m_resetRunning)
        return;
    const int answer = m_dialogs.ask(
        window(), QStringLiteral("Reset all Vexlo app data?"),
        QStringLiteral("This clears Vexlo-owned settings, secrets, onboarding state, and downloaded local models. It "
                       "cannot revoke Screen Recording or Accessibility permissions."),
        {{QStringLiteral("Reset App Data"), SettingsDialogs::Role::destructive},
         {QStringLiteral("Cancel"), SettingsDialogs::Role::cancel}});
    // Zero stands for the first entry of the list above, the destructive one. Putting the entries
    // in another order would turn Cancel into the confirmation.
    if (answer != 0)
        return;
    // Set before the task is started, so the button is disabled from the moment the reset begins.
    m_resetRunning = true;
    refresh();
    // The reset may take longer than this widget lives. The coroutine therefore holds guarded
    // pointers, which become null on destruction, and not this or m_app.
    QPointer<PermissionsResetSections> self(this);
    QPointer<AppState> app(&m_app);
    spawn([self, app](CancelTokenPtr) -> QCoro::Task<> {
        if (app) {
            auto task = app->resetAllAppData();
            co_await std::move(task);
        }
        // If the widget was closed in the meantime the reset has still run to its end, and only
        // the update of the button is skipped. If AppState was gone, nothing was reset but the
        // flag is lowered all the same.
        if (self) {
            self->m_resetRunning = false;
            self->refresh();
        }
    });
}

} // namespace vexlo::settings
