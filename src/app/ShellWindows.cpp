/*
 * Builds the tray menu, the onboarding window and the Settings controller around one shared
 * LocalModelSelection and wires them to the permissions model and the updater. The constructor
 * makes these connections, but no tray icon exists until start() runs. From then on an
 * application-wide event filter redraws the icon when the palette changes.
 */
#include "app/ShellWindows.h"

#include "app/AppState.h"
#include "app/AppUpdater.h"
#include "app/LocalModelSelection.h"
#include "app/PermissionsViewModel.h"
#include "app/TrayMenu.h"
#include "app/onboarding/PermissionsOnboardingController.h"
#include "settings/SettingsDialogs.h"
#include "settings/SettingsView.h"

#include <QApplication>
#include <QCursor>
#include <QMenu>
#include <QMessageBox>
#include <QPalette>
#include <QPointer>
#include <QSystemTrayIcon>

namespace vexlo {

// m_selection has to exist before m_onboarding, which is handed a reference to it, so the
// declaration order of these members matters.
ShellWindows::ShellWindows(AppState &app, QObject *parent)
    : QObject(parent), m_app(app), m_selection(std::make_unique<LocalModelSelection>(app)),
      m_onboarding(std::make_unique<PermissionsOnboardingController>(app, *m_selection)),
      m_trayMenu(std::make_unique<TrayMenu>(app)) {
    auto &permissions = m_app.permissionsViewModel();
    QPointer<PermissionsViewModel> model(&permissions);
    connect(&permissions, &PermissionsViewModel::onboardingRequested, this, [this] { m_onboarding->show(); });
    connect(&permissions, &PermissionsViewModel::onboardingDismissed, this, [this] { m_onboarding->close(); });
    // The callback holds a QPointer, so a window closed after the permissions model is gone does
    // nothing.
    m_onboarding->onWindowClosed = [model] {
        if (model)
            model->deferOnboarding();
    };
    // The Settings window answers the root state's requests itself.
    m_settings = std::make_unique<settings::SettingsWindowController>(app, nullptr, nullptr, m_selection.get());
    connect(&permissions, &PermissionsViewModel::permissionHelpRequested, this, [](const QString &text) {
        auto *box = new QMessageBox(QMessageBox::Information, QStringLiteral("Vexlo"), text);
        box->setTextFormat(Qt::PlainText);
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->setModal(false);
        box->show();
    });
    connect(m_trayMenu.get(), &TrayMenu::quitRequested, this, &ShellWindows::quitRequested);
    // TrayMenu has already filled itself once with no update check set, so its update entry starts
    // disabled and is evaluated again at the next opening.
    m_trayMenu->canCheckForUpdates = [] { return AppUpdater::shared().canCheckForUpdates(); };
    m_trayMenu->checkForUpdates = [] { AppUpdater::shared().checkForUpdates(); };
    connect(&AppUpdater::shared(), &AppUpdater::checkFinished, this, [](const QString &message) {
        auto *box = new QMessageBox(QMessageBox::Information, QStringLiteral("Vexlo"), message);
        box->setTextFormat(Qt::PlainText);
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->setModal(false);
        box->show();
    });
}

ShellWindows::~ShellWindows() = default;

bool ShellWindows::hasTray() const { return m_tray && m_tray->isVisible(); }

void ShellWindows::start() {
    m_selection->start();
    // Without a tray, m_tray stays null and hasTray() returns false, but the model selection has
    // already been started.
    if (!QSystemTrayIcon::isSystemTrayAvailable())
        return;
    m_tray = std::make_unique<QSystemTrayIcon>(
        trayIcon(QApplication::palette().color(QPalette::WindowText)));
    m_tray->setToolTip(QStringLiteral("Vexlo"));
    // setContextMenu() does not take ownership. m_tray is declared after m_trayMenu, so it is
    // destroyed before the menu it points to.
    m_tray->setContextMenu(m_trayMenu->menu());
    // A left click opens the same menu.
    connect(m_tray.get(), &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::Trigger)
            m_trayMenu->menu()->popup(QCursor::pos());
    });
    qApp->installEventFilter(this);
    m_tray->show();
}

// A filter on qApp also sees events meant for other objects, hence the test on watched.
bool ShellWindows::eventFilter(QObject *watched, QEvent *event) {
    // The symbol follows the desktop's colours when they change.
    if (watched == qApp && event->type() == QEvent::ApplicationPaletteChange && m_tray)
        m_tray->setIcon(trayIcon(QApplication::palette().color(QPalette::WindowText)));
    return QObject::eventFilter(watched, event);
}

} // namespace vexlo
