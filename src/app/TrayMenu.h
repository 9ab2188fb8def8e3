#pragma once

// The tray icon's menu, the application's permanent entry point. It is
// rebuilt from AppState every time it is about to open:
//
//   while setup is incomplete: "Setup: Needs relaunch" or "Setup: Setup
//   required" (a status line), "Continue Setup", then "Relaunch Vexlo" when a
//   relaunch is pending, else "Fix Accessibility" when pasting is not
//   allowed, and a separator;
//   "Capture", "Settings", a separator, "Check for Updates..." (disabled while
//   updates cannot be checked), "Quit".
//
// The icon is a single-colour symbol drawn in the desktop palette's text
// colour, so it reads on light and dark panels alike.

#include <QIcon>
#include <QList>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>

class QMenu;

namespace vexlo {

class AppState;

struct TrayMenuEntry {
    enum class Kind { status, action, separator };
    Kind kind = Kind::action;
    QString text;
    bool enabled = true;

    friend bool operator==(const TrayMenuEntry &, const TrayMenuEntry &) = default;
};

// The menu for the current state, top to bottom.
QList<TrayMenuEntry> trayMenuEntries(const AppState &app, bool canCheckForUpdates);

// The tray symbol drawn in `color`.
QIcon trayIcon(const QColor &color);

class TrayMenu : public QObject {
    Q_OBJECT
public:
    explicit TrayMenu(AppState &app, QObject *parent = nullptr);
    ~TrayMenu() override;

    QMenu *menu() const { return m_menu.get(); }
    void rebuild();

    // The update check; none means updates cannot be checked.
    std::function<bool()> canCheckForUpdates;
    std::function<void()> checkForUpdates;

signals:
    void quitRequested();

private:
    void trigger(const QString &text);

    AppState &m_app;
    std::unique_ptr<QMenu> m_menu;
};

} // namespace vexlo
