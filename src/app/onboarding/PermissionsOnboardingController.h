#pragma once

// Owns the onboarding window, "Welcome to Vexlo" (620 × 560, closable, not
// resizable): builds it around a fresh onboarding page on the first show,
// brings it forward on later ones, closes it for its owner (close(), which
// does not call onWindowClosed) and tells its owner once when the user closed
// it (onWindowClosed, run a turn after the close). The permissions model
// decides when the window shows and closes; the application connects them.
// GUI thread only.

#include <QObject>
#include <QPointer>

#include "app/onboarding/SetupWindow.h"

#include <functional>

namespace vexlo {

class AppState;
class LocalModelDownloader;
class LocalModelSelection;


class PermissionsOnboardingController : public QObject {
    Q_OBJECT
public:
    PermissionsOnboardingController(AppState &app, LocalModelSelection &selection, QObject *parent = nullptr);
    ~PermissionsOnboardingController() override;

    void show();
    void close();
    bool hasWindow() const { return m_window != nullptr; }
    QWidget *window() const;

    std::function<void()> onWindowClosed;

private:
    void handleWindowClosed(SetupWindow *closed);

    AppState &m_app;
    LocalModelSelection &m_selection;
    QPointer<SetupWindow> m_window;
};

} // namespace vexlo
