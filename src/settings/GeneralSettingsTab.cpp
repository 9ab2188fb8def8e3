/*
 * Lays out three titled panels, of which only the startup one reacts to the user. A click on the
 * switch goes to the view model as a request, and the code here does not assume that it worked.
 * When the view model signals a change, refresh reads its status and error and sets the switch,
 * the status text and its tone, the folder button and the error line from them.
 */
#include "settings/GeneralSettingsTab.h"

#include "app/LaunchAtLoginViewModel.h"
#include "settings/SettingsStyle.h"

#include <QCheckBox>
#include <QDesktopServices>
#include <QDir>
#include <QPushButton>
#include <QStandardPaths>
#include <QUrl>
#include <QVBoxLayout>

namespace vexlo::settings {

GeneralSettingsTab::GeneralSettingsTab(LaunchAtLoginViewModel &launchAtLogin, QWidget *parent)
    : QWidget(parent), m_launchAtLogin(launchAtLogin) {
    setObjectName(QStringLiteral("generalTab"));
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(20, 16, 20, 16);
    column->setSpacing(12);

    column->addWidget(sectionTitle(QStringLiteral("Workflow"), this));
    auto *workflow = new SectionPanel(this);
    workflow->body()->addWidget(
        caption(QStringLiteral("Use one shortcut to capture text, run a preset, and paste or pin the result."), workflow));
    column->addWidget(workflow);

    column->addWidget(sectionTitle(QStringLiteral("Startup"), this));
    auto *startup = new SectionPanel(this);
    m_switch = new SwitchControl(startup);
    m_switch->setAccessibleName(QStringLiteral("Start Vexlo at login"));
    m_switch->setObjectName(QStringLiteral("startAtLogin"));
    m_switch->setToolTip(QStringLiteral("Open Vexlo automatically when you sign in to this computer."));
    startup->addRow(QStringLiteral("Start Vexlo at login"), m_switch);
    // Created empty, like the error caption below; refresh supplies the text, so the wording for
    // each status is in one place.
    m_status = caption(QString(), startup);
    m_status->setObjectName(QStringLiteral("startupStatus"));
    startup->body()->addWidget(m_status);
    m_openLoginItems = smallButton(QStringLiteral("Open Autostart Folder"), QStringLiteral("openLoginItems"),
                                   QStringLiteral("Open the folder of the desktop's startup entries"), startup);
    startup->body()->addWidget(m_openLoginItems, 0, Qt::AlignLeft);
    m_error = caption(QString(), startup);
    m_error->setObjectName(QStringLiteral("startupError"));
    setCaptionTone(m_error, Tone::failure);
    startup->body()->addWidget(m_error);
    column->addWidget(startup);

    column->addWidget(sectionTitle(QStringLiteral("Paste & Clipboard"), this));
    auto *paste = new SectionPanel(this);
    paste->body()->addWidget(caption(QStringLiteral("Copy updates your clipboard. Paste also switches back and sends "
                                                    "Ctrl+V (Ctrl+Shift+V in terminals, Shift+Insert in xterm); "
                                                    "it never sends messages automatically."),
                                     paste));
    column->addWidget(paste);
    column->addStretch(1);

    // Clicked comes only from the user, whereas toggled would also fire for setChecked. After a
    // click the switch shows the wish until refresh sets it to the actual status.
    connect(m_switch, &QCheckBox::clicked, this, [this](bool on) { m_launchAtLogin.setEnabled(on); });
    connect(m_openLoginItems, &QPushButton::clicked, this, [] {
        // Built when clicked, from the user's configuration directory: with the usual ~/.config
        // this is ~/.config/autostart.
        const QString folder =
            QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + QStringLiteral("/autostart");
        QDesktopServices::openUrl(QUrl::fromLocalFile(folder));
    });
    connect(&m_launchAtLogin, &LaunchAtLoginViewModel::changed, this, &GeneralSettingsTab::refresh);
    // The view model may not signal anything for its initial state, so the first display is made
    // here, once all the widgets exist.
    refresh();
}

void GeneralSettingsTab::refresh() {
    using Status = LaunchAtLoginViewModel::Status;
    // Read once, so that the switch, the text and the button describe the same state.
    const Status status = m_launchAtLogin.status();
    {
        // Keeps setChecked from being reported as a change of the switch. The braces end the block
        // right after it.
        const QSignalBlocker blocker(m_switch);
        // Only the enabled status shows as on. While approval is pending, the switch shows off.
        m_switch->setChecked(status == Status::enabled);
    }
    // An unknown status leaves the switch usable, so the user can still ask for a change. It is
    // locked only when approval is pending or there is no startup control.
    m_switch->setEnabled(status != Status::requiresApproval && status != Status::unavailable);
    QString text;
    // Stays as it is for enabled and disabled, the two ordinary states; the other three choose a
    // stronger tone.
    Tone tone = Tone::secondary;
    switch (status) {
    case Status::enabled:
        text = QStringLiteral("Vexlo will open automatically after you sign in.");
        break;
    case Status::disabled:
        text = QStringLiteral("Vexlo only opens when you launch it manually.");
        break;
    case Status::requiresApproval:
        text = QStringLiteral("The system needs approval before Vexlo can start at login.");
        tone = Tone::warning;
        break;
    case Status::unavailable:
        text = QStringLiteral("Startup control is unavailable for this build.");
        tone = Tone::failure;
        break;
    case Status::unknown:
        text = QStringLiteral("Startup status could not be determined.");
        tone = Tone::warning;
        break;
    }
    m_status->setText(text);
    setCaptionTone(m_status, tone);
    // The folder button appears only while approval is pending and takes no room in the layout
    // otherwise.
    m_openLoginItems->setVisible(status == Status::requiresApproval);
    // The error is independent of the status, so both lines can show together. Without an error
    // the text is emptied and the line hidden, which removes an earlier message.
    m_error->setText(m_launchAtLogin.errorMessage().value_or(QString()));
    m_error->setVisible(m_launchAtLogin.errorMessage().has_value());
}

} // namespace vexlo::settings
