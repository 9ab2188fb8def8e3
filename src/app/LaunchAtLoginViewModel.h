#pragma once

// Whether the application starts when the user logs in, through the desktop's
// autostart entry (the entry is the only record), and the switch that writes
// or removes it. The status is re-read whenever the application becomes
// active. GUI thread only.

#include <QObject>

#include <optional>

namespace vexlo {

class AppState;

class LaunchAtLoginViewModel : public QObject {
    Q_OBJECT
public:
    enum class Status { enabled, disabled, requiresApproval, unavailable, unknown };

    explicit LaunchAtLoginViewModel(AppState &app, QObject *parent = nullptr);

    Status status() const { return m_status; }
    void setStatus(Status status);
    const std::optional<QString> &errorMessage() const { return m_errorMessage; }

    void refreshStatus();
    void setEnabled(bool enabled);
    void observeAppActivation();

signals:
    void changed();

private:
    AppState &m_app;
    Status m_status = Status::unknown;
    std::optional<QString> m_errorMessage;
    QMetaObject::Connection m_activation;
};

} // namespace vexlo
