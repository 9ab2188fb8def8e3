/*
 * Builds the message boxes and JSON file dialogs of the Settings window and runs them. The two
 * make functions return a dialog that is not yet shown and that the caller owns; the
 * NativeSettingsDialogs methods add what differs, call the blocking exec() and turn the result
 * into an index or a path. ask() finds the chosen button by the "buttonIndex" property that
 * makeMessageBox() sets, so both must keep to that name.
 */
#include "settings/SettingsDialogs.h"

#include <algorithm>

#include <QDir>
#include <QFileDialog>
#include <QGridLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>

namespace vexlo::settings {

std::unique_ptr<QMessageBox> makeMessageBox(QWidget *parent, const QString &title, const QString &message,
                                            const QList<SettingsDialogs::Button> &buttons, MessageKind kind) {
    auto box = std::make_unique<QMessageBox>(parent);
    // Keeps markup characters in the main text as typed; by default Qt guesses the format from the
    // content.
    box->setTextFormat(Qt::PlainText);
    // A result matches neither branch and gets no icon.
    if (kind == MessageKind::failure)
        box->setIcon(QMessageBox::Critical);
    if (kind == MessageKind::question) {
        // A question that can destroy something warns; others just ask.
        const bool destructive = std::any_of(buttons.begin(), buttons.end(), [](const SettingsDialogs::Button &b) {
            return b.role == SettingsDialogs::Role::destructive;
        });
        box->setIcon(destructive ? QMessageBox::Warning : QMessageBox::Question);
    }
    box->setWindowTitle(title);
    box->setText(title);
    box->setInformativeText(message);
    box->setWindowModality(Qt::WindowModal);
    for (int i = 0; i < buttons.size(); ++i) {
        QMessageBox::ButtonRole role = QMessageBox::AcceptRole;
        if (buttons[i].role == SettingsDialogs::Role::destructive)
            role = QMessageBox::DestructiveRole;
        else if (buttons[i].role == SettingsDialogs::Role::cancel)
            role = QMessageBox::RejectRole;
        QPushButton *button = box->addButton(buttons[i].title, role);
        // Qt arranges the buttons by role in the platform's order, so the place on screen says
        // nothing about the index; the property does.
        button->setProperty("buttonIndex", i);
        if (buttons[i].role == SettingsDialogs::Role::cancel) {
            // Escape and closing the window count as this button, and Return presses it by
            // default. With several cancel buttons the last one would win here, while the fallback
            // in ask() takes the first.
            box->setEscapeButton(button);
            box->setDefaultButton(button);
        }
    }
    // The title in bold over the message, and room for the message to read
    // in a few long lines rather than a narrow column.
    if (auto *titleLabel = box->findChild<QLabel *>(QStringLiteral("qt_msgbox_label"))) {
        QFont bold = titleLabel->font();
        bold.setWeight(QFont::DemiBold);
        titleLabel->setFont(bold);
    }
    // An empty row 380 pixels wide across all columns holds the box at that width or more. The
    // layout owns the spacer.
    if (auto *grid = qobject_cast<QGridLayout *>(box->layout()))
        grid->addItem(new QSpacerItem(380, 0, QSizePolicy::Minimum, QSizePolicy::Fixed), grid->rowCount(), 0, 1,
                      grid->columnCount());
    return box;
}

int NativeSettingsDialogs::ask(QWidget *parent, const QString &title, const QString &message,
                               const QList<Button> &buttons) {
    auto box = makeMessageBox(parent, title, message, buttons, MessageKind::question);
    box->exec();
    // Escape normally arrives here as the cancel button. The search below covers an exec() that
    // ends without a recorded button: for Delete and Cancel it gives 1.
    if (QAbstractButton *clicked = box->clickedButton(); clicked && clicked->property("buttonIndex").isValid())
        return clicked->property("buttonIndex").toInt();
    for (int i = 0; i < buttons.size(); ++i)
        if (buttons[i].role == Role::cancel)
            return i;
    return -1;
}

// The temporary box lives until the end of the whole expression, so it is destroyed after exec()
// returns.
void NativeSettingsDialogs::inform(QWidget *parent, const QString &title, const QString &message, bool failure) {
    makeMessageBox(parent, title, message, {{QStringLiteral("OK"), Role::normal}},
                   failure ? MessageKind::failure : MessageKind::result)
        ->exec();
}

std::unique_ptr<QFileDialog> makeJsonFileDialog(QWidget *parent, const QString &title, const QString &message) {
    auto dialog = std::make_unique<QFileDialog>(parent, title);
    // A native dialog would have no widget layout for the note to go into.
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
        // takeAt(0) moves the remaining items up, so index 0 is read each time, and the position
        // before the item leaves the grid. Until they are added back, the items belong to no
        // layout.
        while (grid->count() > 0) {
            int row, column, rows, columns;
            grid->getItemPosition(0, &row, &column, &rows, &columns);
            items.append({grid->takeAt(0), row, column, rows, columns});
        }
        // A column span of -1 reaches to the grid's right edge. An item from row 2 comes back in
        // row 3.
        grid->addWidget(note, 0, 0, 1, -1);
        for (const auto &[item, row, column, rows, columns] : items)
            grid->addItem(item, row + 1, column, rows, columns);
    } else {
        // Without a grid, the message takes the place of the "Look in" label.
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
    // Accepts one file that exists, so the first selected path is the whole answer.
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
    // A name typed without an extension gets this one: "backup" becomes "backup.json".
    dialog.setDefaultSuffix(QStringLiteral("json"));
    dialog.selectFile(proposedName);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return std::nullopt;
    return dialog.selectedFiles().constFirst();
}

} // namespace vexlo::settings
