/*
 * Mirrors the desktop's autostart state for the interface and passes the user's switch on to the
 * autostart service. The status is always taken from a fresh read of the service, while an error
 * message stays until the next setEnabled call.
 */
#include "app/LaunchAtLoginViewModel.h"

#include "app/AppServices.h"
#include "app/AppState.h"
#include "base/Async.h"

#include <QGuiApplication>
#include <QPointer>

namespace vexlo {

LaunchAtLoginViewModel::LaunchAtLoginViewModel(AppState &app, QObject *parent) : QObject(parent), m_app(app) {
    refreshStatus();
}

void LaunchAtLoginViewModel::setStatus(Status status) {
    m_status = status;
    emit changed();
}

void LaunchAtLoginViewModel::refreshStatus() {
    using S = platform::AutostartService::Status;
    switch (m_app.platform().autostart->status()) {
    case S::enabled:
        setStatus(Status::enabled);
        return;
    case S::notRegistered:
        setStatus(Status::disabled);
        return;
    case S::notFound:
        setStatus(Status::unavailable);
        return;
    }
    setStatus(Status::unknown);
}

void LaunchAtLoginViewModel::setEnabled(bool enabled) {
    // The old error goes before the new attempt, so listeners don't see it beside the new result.
    m_errorMessage.reset();
    emit changed();
    try {
        m_app.platform().autostart->setEnabled(enabled);
    } catch (const Error &error) {
        m_errorMessage = (enabled ? QStringLiteral("Couldn't enable startup: ")
                                  : QStringLiteral("Couldn't disable startup: ")) +
                         error.description();
        emit changed();
    }
    // Runs after a failure too, so the status shows what the service reports and not what was
    // requested.
    refreshStatus();
}

void LaunchAtLoginViewModel::observeAppActivation() {
    if (!qGuiApp)
        return;
    // Drops the earlier connection, so a second call does not double the refreshes.
    QObject::disconnect(m_activation);
    QPointer<LaunchAtLoginViewModel> self(this);
    m_activation = connect(qGuiApp, &QGuiApplication::applicationStateChanged, this, [self](Qt::ApplicationState state) {
        if (state != Qt::ApplicationActive)
            return;
        postToEventLoop([self] {
            if (self)
                self->refreshStatus();
        });
    });
}

} // namespace vexlo
