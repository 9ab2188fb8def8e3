/*
 * Derives the tray menu from the application state in two stages: trayMenuEntries() produces a
 * plain list, and rebuild() turns that list into QMenu actions. A chosen action comes back to
 * trigger() with its caption, which is the only thing that identifies the command. The tray icon
 * is rendered separately from an SVG resource in a colour given by the caller.
 */
#include "app/TrayMenu.h"

#include "app/AppState.h"
#include "app/PermissionsViewModel.h"
#include "capture/CaptureCoordinator.h"

#include <QFile>
#include <QMenu>
#include <QPainter>
#include <QPointer>
#include <QSvgRenderer>

// The symbol lives in this folder's resource file, inside a static library.
static void initTrayResources() { Q_INIT_RESOURCE(tray); }

namespace vexlo {

// With setup complete the list has five entries. With a relaunch pending during setup it has nine:
// status, Continue Setup, Relaunch Vexlo and a separator come before those five. A pending
// relaunch hides Fix Accessibility even if that permission is missing too.
QList<TrayMenuEntry> trayMenuEntries(const AppState &app, bool canCheckForUpdates) {
    using Kind = TrayMenuEntry::Kind;
    QList<TrayMenuEntry> entries;
    const auto &permissions = app.permissionsViewModel();
    if (!permissions.allRequiredStepsComplete()) {
        entries.append({Kind::status,
                        QStringLiteral("Setup: ") + (permissions.screenCaptureNeedsRelaunch()
                                                          ? QStringLiteral("Needs relaunch")
                                                          : QStringLiteral("Setup required")),
                        false});
        entries.append({Kind::action, QStringLiteral("Continue Setup"), true});
        if (permissions.screenCaptureNeedsRelaunch())
            entries.append({Kind::action, QStringLiteral("Relaunch Vexlo"), true});
        else if (permissions.accessibilityPermissionState() == AccessibilityPermissionState::missing)
            entries.append({Kind::action, QStringLiteral("Fix Accessibility"), true});
        entries.append({Kind::separator, {}, true});
    }
    entries.append({Kind::action, QStringLiteral("Capture"), true});
    entries.append({Kind::action, QStringLiteral("Settings"), true});
    entries.append({Kind::separator, {}, true});
    entries.append({Kind::action, QStringLiteral("Check for Updates..."), canCheckForUpdates});
    entries.append({Kind::action, QStringLiteral("Quit"), true});
    return entries;
}

QIcon trayIcon(const QColor &color) {
    initTrayResources();
    QFile file(QStringLiteral(":/vexlo/tray/vexlo-tray-symbolic.svg"));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QByteArray svg = file.readAll();
    // The colour is written into the SVG source before parsing. White, for example, turns each
    // "currentColor" into "#ffffff"; name() leaves out the alpha channel.
    svg.replace("currentColor", color.name().toLatin1());
    QSvgRenderer renderer(svg);
    QIcon icon;
    // Each size is rendered from the vector source, so a panel can pick a close match instead of
    // scaling one bitmap.
    for (const int size : {16, 22, 24, 32, 48, 64}) {
        QPixmap pixmap(size, size);
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        painter.setRenderHint(QPainter::Antialiasing);
        renderer.render(&painter, QRectF(0, 0, size, size));
        // Painting has to end before the pixmap is handed to the icon.
        painter.end();
        icon.addPixmap(pixmap);
    }
    return icon;
}

TrayMenu::TrayMenu(AppState &app, QObject *parent) : QObject(parent), m_app(app), m_menu(std::make_unique<QMenu>()) {
    connect(m_menu.get(), &QMenu::aboutToShow, this, &TrayMenu::rebuild);
    // Fills the menu once now, so it has entries before aboutToShow first fires.
    rebuild();
}

TrayMenu::~TrayMenu() = default;

void TrayMenu::rebuild() {
    // clear() also deletes the actions the menu owns, and their connections go with them.
    m_menu->clear();
    // Calling an empty std::function throws, so an unset check counts as false.
    const bool canCheck = canCheckForUpdates && canCheckForUpdates();
    for (const auto &entry : trayMenuEntries(m_app, canCheck)) {
        switch (entry.kind) {
        case TrayMenuEntry::Kind::separator:
            m_menu->addSeparator();
            break;
        case TrayMenuEntry::Kind::status: {
            QAction *status = m_menu->addAction(entry.text);
            status->setEnabled(false);
            QFont font = status->font();
            // pointSizeF() is -1 for a font sized in pixels, and such a font keeps its size. A 10
            // point font becomes 9 points.
            if (font.pointSizeF() > 0)
                font.setPointSizeF(font.pointSizeF() * 0.9);
            status->setFont(font);
            break;
        }
        case TrayMenuEntry::Kind::action: {
            QAction *action = m_menu->addAction(entry.text);
            action->setEnabled(entry.enabled);
            const QString text = entry.text;
            QPointer<TrayMenu> self(this);
            connect(action, &QAction::triggered, this, [self, text] {
                if (self)
                    self->trigger(text);
            });
            break;
        }
        }
    }
}

// The captions compared here must match those in trayMenuEntries() exactly. If one is changed in
// only one place, its entry still shows but choosing it does nothing.
void TrayMenu::trigger(const QString &text) {
    auto &permissions = m_app.permissionsViewModel();
    if (text == QLatin1String("Continue Setup"))
        permissions.showOnboarding(true);
    else if (text == QLatin1String("Relaunch Vexlo"))
        permissions.relaunchApp();
    else if (text == QLatin1String("Fix Accessibility"))
        permissions.openAccessibilitySettings();
    else if (text == QLatin1String("Capture"))
        m_app.captureCoordinator().beginCapture();
    else if (text == QLatin1String("Settings"))
        m_app.showSettingsWindow();
    else if (text == QLatin1String("Check for Updates...")) {
        if (checkForUpdates)
            checkForUpdates();
    } else if (text == QLatin1String("Quit"))
        emit quitRequested();
}

} // namespace vexlo
