#pragma once

// A fixed-size, closable setup window (onboarding, first-launch model
// download). It tells its controller when the user closed it (closedByUser,
// emitted from the close event; the controller handles it a turn later); a
// close made by the program through closeQuietly() emits nothing.

#include <QWidget>

namespace vexlo {

class SetupWindow : public QWidget {
    Q_OBJECT
public:
    SetupWindow(const QString &title, QSize size, QWidget *content);
    void closeQuietly();
    // Shows the window centred on the primary screen (or brings it forward).
    void present();

signals:
    void closedByUser();

protected:
    void closeEvent(QCloseEvent *event) override;

private:
    bool m_quiet = false;
};

} // namespace vexlo
