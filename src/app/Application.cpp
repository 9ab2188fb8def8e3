#include "app/Application.h"

#include "app/AppServices.h"
#include "app/AppState.h"
#include "app/PermissionsViewModel.h"
#include "app/ShellWindows.h"
#include "app/SignalQuitter.h"
#include "app/TrayMenu.h"
#include "base/Logging.h"
#include "base/Preferences.h"
#include "companion/CursorCompanionOverlayController.h"
#include "companion/CursorCompanionWindow.h"
#include "localmodels/ModelManaging.h"

#include <QApplication>
#include <QIcon>
#include <QCloseEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>
#include <QPushButton>

VEXLO_LOGGING_CATEGORY(lcApp, "app")

namespace vexlo {

namespace {

// The window shown when the desktop has no tray: it carries the tray's menu
// and is the only way back to the application, so closing it quits.
class FallbackWindow : public QWidget {
protected:
    void closeEvent(QCloseEvent *event) override {
        QWidget::closeEvent(event);
        QApplication::quit();
    }
};

} // namespace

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
    std::shared_ptr<AppServices> services = AppServices::forApplication();
    // Local models run on this computer's own engine.
    services->localModels = makeLocalModelRuntime({preferences.get(), services->clock,
                                                   services->platform->memoryPressure.get(),
                                                   services->platform->sleep.get(), nullptr, nullptr});
    // The companion beside the pointer; it activates with the time of the
    // user's latest input (the hot key, the drag over the screen, a key in the
    // picker), so the window manager lets it take the keyboard.
    auto *userTime = new companion::LatestUserTime(&app);
    QObject::connect(services->platform->hotKeys.get(), &platform::HotKeyService::activated, userTime,
                     [userTime](quint32, quint32 timestamp) { userTime->note(timestamp); });
    services->companionFactory = [userTime = QPointer(userTime)] {
        return companion::makeCursorCompanion([userTime] { return userTime ? userTime->time() : 0u; });
    };
    AppState appState(*preferences, {}, services);
    QObject::connect(&appState.permissionsViewModel(), &PermissionsViewModel::quitRequested, &app,
                     &QApplication::quit);
    preferences->sync();

    const QIcon icon(QStringLiteral(":/vexlo/vexlo-tray.svg"));
    QApplication::setWindowIcon(icon);

    // The tray icon and its menu, the onboarding and the local model setup.
    ShellWindows shell(appState);
    QObject::connect(&shell, &ShellWindows::quitRequested, &app, &QApplication::quit);
    shell.start();

    std::unique_ptr<QWidget> fallbackWindow;
    if (!shell.hasTray()) {
        // Without a tray the application must still be reachable: show a small
        // window carrying the same menu.
        qCInfo(lcApp) << "No system tray available; showing the application window instead.";
        auto *window = new FallbackWindow;
        window->setWindowTitle(QStringLiteral("Vexlo"));
        auto *column = new QVBoxLayout(window);
        column->setContentsMargins(16, 14, 16, 14);
        column->setSpacing(12);
        auto *note = new QLabel(QStringLiteral("Vexlo is running. No system tray was found on this desktop."), window);
        note->setTextFormat(Qt::PlainText);
        column->addWidget(note);
        auto *buttons = new QHBoxLayout;
        // The tray's own menu (Capture, Settings, setup, updates, Quit).
        auto *menuButton = new QPushButton(QStringLiteral("Menu"), window);
        menuButton->setMenu(shell.trayMenu().menu());
        buttons->addWidget(menuButton);
        buttons->addStretch(1);
        auto *quitButton = new QPushButton(QStringLiteral("Quit Vexlo"), window);
        QObject::connect(quitButton, &QPushButton::clicked, &app, &QApplication::quit);
        buttons->addWidget(quitButton);
        column->addLayout(buttons);
        fallbackWindow.reset(window);
        fallbackWindow->show();
    }

    QObject::connect(&app, &QApplication::aboutToQuit, [&] { preferences->sync(); });
    const int code = app.exec();
    preferences->sync();
    return code;
}

} // namespace vexlo
