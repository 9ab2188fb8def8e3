#include "settings/SettingsDialogs.h"

#include <QDir>
#include <QFileDialog>
#include <QGridLayout>
#include <QLabel>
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

std::unique_ptr<QFileDialog> makeJsonFileDialog(QWidget *parent, const QString &title, const QString &message) {
    auto dialog = std::make_unique<QFileDialog>(parent, title);
    dialog->setOption(QFileDialog::DontUseNativeDialog);
    dialog->setNameFilter(QObject::tr("JSON files (*.json)"));
    dialog->setDirectory(QDir::homePath());
    auto *note = new QLabel(message, dialog.get());
    note->setObjectName(QStringLiteral("fileDialogMessage"));
    note->setTextFormat(Qt::PlainText);
    note->setWordWrap(true);
    if (auto *grid = qobject_cast<QGridLayout *>(dialog->layout())) {
        // Above everything else: the grid's rows move down by one.
        QList<std::tuple<QLayoutItem *, int, int, int, int>> items;
        while (grid->count() > 0) {
            int row, column, rows, columns;
            grid->getItemPosition(0, &row, &column, &rows, &columns);
            items.append({grid->takeAt(0), row, column, rows, columns});
        }
        grid->addWidget(note, 0, 0, 1, -1);
        for (const auto &[item, row, column, rows, columns] : items)
            grid->addItem(item, row + 1, column, rows, columns);
    } else {
        dialog->setLabelText(QFileDialog::LookIn, message);
    }
    return dialog;
}

std::optional<QString> NativeSettingsDialogs::openJsonFile(QWidget *parent, const QString &title,
                                                           const QString &message) {
    auto made = makeJsonFileDialog(parent, title, message);
    QFileDialog &dialog = *made;
    dialog.setLabelText(QFileDialog::FileName, QObject::tr("File:"));
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setFileMode(QFileDialog::ExistingFile);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return std::nullopt;
    return dialog.selectedFiles().constFirst();
}

std::optional<QString> NativeSettingsDialogs::saveJsonFile(QWidget *parent, const QString &title,
                                                           const QString &message, const QString &proposedName) {
    auto made = makeJsonFileDialog(parent, title, message);
    QFileDialog &dialog = *made;
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
    dialog.setDefaultSuffix(QStringLiteral("json"));
    dialog.selectFile(proposedName);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return std::nullopt;
    return dialog.selectedFiles().constFirst();
}

} // namespace vexlo::settings
