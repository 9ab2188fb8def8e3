#pragma once

// The last two sections of the Advanced tab. "Permissions": the row that
// reopens onboarding, then Screen Recording and Accessibility, each with its
// status and, while it is missing, a short help line and the ways to fix it
// (for Screen Recording a pending relaunch replaces "Grant Access" with
// "Relaunch Vexlo"). "Reset": what the reset clears and "Reset App Data",
// which asks first (through SettingsDialogs) and then runs AppState's reset of
// all application data. Every button calls the permissions view model or
// AppState; the rows follow the view model's notices.

#include <QWidget>

class QLabel;
class QPushButton;

namespace vexlo {

class AppState;
class PermissionsViewModel;

namespace settings {

class SettingsDialogs;

class PermissionsResetSections : public QWidget {
    Q_OBJECT
public:
    PermissionsResetSections(AppState &app, SettingsDialogs &dialogs, QWidget *parent = nullptr);

    QLabel *screenRecordingStatus() const { return m_screenStatus; }
    QWidget *screenRecordingHelp() const { return m_screenHelp; }
    QPushButton *grantScreenRecording() const { return m_grantScreen; }
    QPushButton *relaunchButton() const { return m_relaunch; }
    QLabel *accessibilityStatus() const { return m_accessibilityStatus; }
    QWidget *accessibilityHelp() const { return m_accessibilityHelp; }
    QPushButton *resetButton() const { return m_reset; }
    // True while the reset of all application data runs.
    bool isResetRunning() const { return m_resetRunning; }

    // Asks for confirmation; resets only when the user confirms.
    void confirmReset();
    void refresh();

private:
    AppState &m_app;
    PermissionsViewModel &m_permissions;
    SettingsDialogs &m_dialogs;
    QLabel *m_screenStatus = nullptr;
    QWidget *m_screenHelp = nullptr;
    QPushButton *m_grantScreen = nullptr;
    QPushButton *m_relaunch = nullptr;
    QLabel *m_accessibilityStatus = nullptr;
    QWidget *m_accessibilityHelp = nullptr;
    QPushButton *m_reset = nullptr;
    bool m_resetRunning = false;
};

} // namespace settings
} // namespace vexlo
