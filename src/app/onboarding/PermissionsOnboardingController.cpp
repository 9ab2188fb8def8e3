/*
 * Keeps at most one current window in a guarded pointer and separates two ways of closing it: the
 * owner's, which cuts the connection first and stays silent, and the user's, which is handled one
 * event loop turn later and then reported.
 */
#include "app/onboarding/PermissionsOnboardingController.h"

#include "app/AppServices.h"
#include "app/AppState.h"
#include "app/onboarding/PermissionsOnboardingView.h"
#include "app/onboarding/SetupWindow.h"
#include "base/Async.h"

namespace vexlo {

PermissionsOnboardingController::PermissionsOnboardingController(AppState &app, LocalModelSelection &selection,
                                                                 QObject *parent)
    : QObject(parent), m_app(app), m_selection(selection) {}

PermissionsOnboardingController::~PermissionsOnboardingController() {
    if (m_window) {
        m_window->disconnect(this);
        m_window->closeQuietly();
        delete m_window.data();
    }
}

QWidget *PermissionsOnboardingController::window() const { return m_window.data(); }

void PermissionsOnboardingController::show() {
    if (m_window) {
        m_window->present();
        return;
    }
    auto *view = new PermissionsOnboardingView(m_app, m_selection, m_app.services().modelDownloader());
    auto *window = new SetupWindow(QStringLiteral("Welcome to Vexlo"), PermissionsOnboardingView::pageSize, view);
    window->setObjectName(QStringLiteral("onboardingWindow"));
    QPointer<PermissionsOnboardingController> self(this);
    QPointer<SetupWindow> closed(window);
    // Posting lets the window finish emitting its signal before anything here releases it. Both
    // pointers are guarded because controller or window may be gone by then.
    connect(window, &SetupWindow::closedByUser, this, [self, closed] {
        postToEventLoop([self, closed] {
            if (self)
                self->handleWindowClosed(closed.data());
        });
    });
    m_window = window;
    window->present();
}

void PermissionsOnboardingController::close() {
    if (!m_window)
        return;
    QPointer<SetupWindow> window = m_window;
    // Cleared before closing, so `hasWindow()` is already false while the window closes.
    m_window = nullptr;
    window->disconnect(this);
    window->closeQuietly();
    window->deleteLater();
}

void PermissionsOnboardingController::handleWindowClosed(SetupWindow *closed) {
    // If show() brought the window back before this posted call ran, it is visible again and is
    // kept; a null `closed` fails the comparison and is not dereferenced.
    if (m_window && m_window.data() == closed && !closed->isVisible()) {
        m_window = nullptr;
        closed->deleteLater();
    }
    if (onWindowClosed)
        onWindowClosed();
}

} // namespace vexlo
