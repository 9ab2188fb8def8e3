#include "app/Application.h"

#include "app/AppServices.h"
#include "app/AppState.h"
#include "app/PermissionsViewModel.h"
#include "app/SignalQuitter.h"
#include "base/Logging.h"
#include "base/Preferences.h"

#include <QAction>
#include <QApplication>
#include <QIcon>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QSystemTrayIcon>

VEXLO_LOGGING_CATEGORY(lcApp, "app")

namespace vexlo {

int runApplication(int argc, char **argv) {
    QApplication app(argc, argv);
    QApplication::setOrganizationName(QStringLiteral("ardelsun"));
    QApplication::setOrganizationDomain(QStringLiteral("ardelsun.com"));
    QApplication::setApplicationName(QStringLiteral("vexlo"));
    QApplication::setApplicationDisplayName(QStringLiteral("Vexlo"));
    QApplication::setApplicationVersion(QStringLiteral(VEXLO_VERSION));
    QApplication::setQuitOnLastWindowClosed(false);

    auto preferences = Preferences::openStandard();

    SignalQuitter quitter;
    QObject::connect(&quitter, &SignalQuitter::quitRequested, &app, [](int number) {
        qCInfo(lcApp) << "Quitting on signal" << number;
        QApplication::quit();
    });

    // The root state, for the life of the application: the stores (a first
    // start writes the built-in presets at once), the view models and the
    // coordinators of the capture flow.
    AppState appState(*preferences, {}, AppServices::forApplication());
    QObject::connect(&appState.permissionsViewModel(), &PermissionsViewModel::quitRequested, &app,
                     &QApplication::quit);
    preferences->sync();

    const QIcon icon(QStringLiteral(":/vexlo/vexlo-tray.svg"));
    QApplication::setWindowIcon(icon);

    QMenu menu;
    QAction *quitAction = menu.addAction(QStringLiteral("Quit Vexlo"));
    quitAction->setShortcut(QKeySequence(QStringLiteral("Ctrl+Q")));
    QObject::connect(quitAction, &QAction::triggered, &app, &QApplication::quit);

    QSystemTrayIcon tray(icon);
    tray.setToolTip(QStringLiteral("Vexlo"));
    tray.setContextMenu(&menu);

    std::unique_ptr<QWidget> fallbackWindow;
    if (QSystemTrayIcon::isSystemTrayAvailable()) {
        tray.show();
    } else {
        // Without a tray the application must still be reachable: show a small
        // window carrying the same menu.
        qCInfo(lcApp) << "No system tray available; showing the application window instead.";
        auto *box = new QMessageBox(QMessageBox::NoIcon, QStringLiteral("Vexlo"),
                                    QStringLiteral("Vexlo is running. No system tray was found on this desktop."));
        box->setStandardButtons(QMessageBox::NoButton);
        QPushButton *quitButton = box->addButton(QStringLiteral("Quit Vexlo"), QMessageBox::DestructiveRole);
        QObject::connect(quitButton, &QPushButton::clicked, &app, &QApplication::quit);
        box->setModal(false);
        // This window is the only way back to the application: closing it quits.
        QObject::connect(box, &QDialog::finished, &app, &QApplication::quit);
        fallbackWindow.reset(box);
        fallbackWindow->show();
    }

    QObject::connect(&app, &QApplication::aboutToQuit, [&] { preferences->sync(); });
    const int code = app.exec();
    preferences->sync();
    return code;
}

} // namespace vexlo
