#pragma once

// The General tab: the workflow in one sentence, the "Start Vexlo at login"
// switch with its status caption (through the login-item view model, which
// writes the desktop's autostart entry), and what copy and paste do.

#include <QWidget>

class QCheckBox;
class QLabel;
class QPushButton;

namespace vexlo {

class LaunchAtLoginViewModel;

namespace settings {

class GeneralSettingsTab : public QWidget {
    Q_OBJECT
public:
    explicit GeneralSettingsTab(LaunchAtLoginViewModel &launchAtLogin, QWidget *parent = nullptr);

    QCheckBox *startupSwitch() const { return m_switch; }
    QLabel *statusCaption() const { return m_status; }
    QLabel *errorCaption() const { return m_error; }
    QPushButton *openLoginItemsButton() const { return m_openLoginItems; }

private:
    void refresh();

    LaunchAtLoginViewModel &m_launchAtLogin;
    QCheckBox *m_switch = nullptr;
    QLabel *m_status = nullptr;
    QLabel *m_error = nullptr;
    QPushButton *m_openLoginItems = nullptr;
};

} // namespace settings
} // namespace vexlo
