#pragma once

// What the user meets of the application outside the capture flow: the tray
// icon and its menu, the onboarding window and the local model selection with
// its first-launch window. It connects them to AppState: the permissions
// model's requests open and close the onboarding window (a close by the user
// defers the onboarding), it owns the Settings window's controller (which
// answers Settings requests), and a permission's help text shows in a message
// box (X11 has no privacy settings to open). GUI thread only.

#include <QObject>

#include <memory>

class QSystemTrayIcon;

namespace vexlo {

class AppState;
class LocalModelSelection;
class PermissionsOnboardingController;
class TrayMenu;
namespace settings {
class SettingsWindowController;
}

class ShellWindows : public QObject {
    Q_OBJECT
public:
    explicit ShellWindows(AppState &app, QObject *parent = nullptr);
    ~ShellWindows() override;

    // Shows the tray icon (when the desktop has a tray) and starts the local
    // model selection's watches.
    void start();
    bool hasTray() const;

    LocalModelSelection &localModelSelection() const { return *m_selection; }
    PermissionsOnboardingController &onboarding() const { return *m_onboarding; }
    TrayMenu &trayMenu() const { return *m_trayMenu; }

signals:
    void quitRequested();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    AppState &m_app;
    std::unique_ptr<LocalModelSelection> m_selection;
    std::unique_ptr<PermissionsOnboardingController> m_onboarding;
    std::unique_ptr<TrayMenu> m_trayMenu;
    std::unique_ptr<settings::SettingsWindowController> m_settings;
    std::unique_ptr<QSystemTrayIcon> m_tray;
};

} // namespace vexlo
