#include "settings/SettingsDialogs.h"

#include <QDir>
#include <QFileDialog>
#include <QMessageBox>
#include <QPushButton>

namespace vexlo::settings {

int NativeSettingsDialogs::ask(QWidget *parent, const QString &title, const QString &message,
                               const QList<Button> &buttons) {
    QMessageBox box(parent);
    box.setTextFormat(Qt::PlainText);
    box.setIcon(QMessageBox::Question);
    box.setWindowTitle(title);
    box.setText(title);
    box.setInformativeText(message);
    box.setWindowModality(Qt::WindowModal);
    QList<QAbstractButton *> made;
    int cancelIndex = -1;
    for (int i = 0; i < buttons.size(); ++i) {
        QMessageBox::ButtonRole role = QMessageBox::AcceptRole;
        if (buttons[i].role == Role::destructive)
            role = QMessageBox::DestructiveRole;
        else if (buttons[i].role == Role::cancel) {
            role = QMessageBox::RejectRole;
            cancelIndex = i;
        }
        QPushButton *button = box.addButton(buttons[i].title, role);
        made.append(button);
        if (buttons[i].role == Role::cancel) {
            box.setEscapeButton(button);
            box.setDefaultButton(button);
        }
    }
    box.exec();
    const int chosen = int(made.indexOf(box.clickedButton()));
    return chosen >= 0 ? chosen : cancelIndex;
}

void NativeSettingsDialogs::inform(QWidget *parent, const QString &title, const QString &message) {
    QMessageBox box(parent);
    box.setTextFormat(Qt::PlainText);
    box.setWindowTitle(title);
    box.setText(title);
    box.setInformativeText(message);
    box.setStandardButtons(QMessageBox::Ok);
    box.setWindowModality(Qt::WindowModal);
    box.exec();
}

std::optional<QString> NativeSettingsDialogs::openJsonFile(QWidget *parent, const QString &title,
                                                           const QString &message) {
    QFileDialog dialog(parent, title);
    dialog.setLabelText(QFileDialog::FileName, QObject::tr("File:"));
    dialog.setToolTip(message);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setFileMode(QFileDialog::ExistingFile);
    dialog.setNameFilter(QObject::tr("JSON files (*.json)"));
    dialog.setDirectory(QDir::homePath());
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return std::nullopt;
    return dialog.selectedFiles().constFirst();
}

std::optional<QString> NativeSettingsDialogs::saveJsonFile(QWidget *parent, const QString &title,
                                                           const QString &message, const QString &proposedName) {
    QFileDialog dialog(parent, title);
    dialog.setToolTip(message);
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
    dialog.setNameFilter(QObject::tr("JSON files (*.json)"));
    dialog.setDefaultSuffix(QStringLiteral("json"));
    dialog.setDirectory(QDir::homePath());
    dialog.selectFile(proposedName);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return std::nullopt;
    return dialog.selectedFiles().constFirst();
}

} // namespace vexlo::settings
