#pragma once

// The questions the Settings window asks and the answers it reports: a
// confirmation with named buttons, a result alert, and the open and save file
// panels. The window asks through this interface; the application uses the
// native dialogs (NativeSettingsDialogs), tests answer from a script.

#include <QList>
#include <QString>

#include <memory>
#include <optional>

class QFileDialog;
class QMessageBox;
class QWidget;

namespace vexlo::settings {

class SettingsDialogs {
public:
    enum class Role { normal, destructive, cancel };
    struct Button {
        QString title;
        Role role = Role::normal;
    };

    virtual ~SettingsDialogs() = default;
    // Asks and returns the index of the chosen button; closing the dialog
    // without a choice gives the cancel button (or -1 when there is none).
    virtual int ask(QWidget *parent, const QString &title, const QString &message, const QList<Button> &buttons) = 0;
    // Shows a result with a single "OK"; a failure with the error symbol.
    virtual void inform(QWidget *parent, const QString &title, const QString &message, bool failure = false) = 0;
    // The chosen JSON file; none when the user cancelled.
    virtual std::optional<QString> openJsonFile(QWidget *parent, const QString &title, const QString &message) = 0;
    // The chosen destination; none when the user cancelled.
    virtual std::optional<QString> saveJsonFile(QWidget *parent, const QString &title, const QString &message,
                                                const QString &proposedName) = 0;
};

// What a message box is for: a question (a warning when one of its buttons
// destroys something), a result, or a failure.
enum class MessageKind { question, result, failure };

// The message box NativeSettingsDialogs shows, not yet running: the title in
// bold, the message below it, the buttons in their roles (the cancel one also
// the default and the escape button). Each button carries its index in
// `buttons` as the property "buttonIndex".
std::unique_ptr<QMessageBox> makeMessageBox(QWidget *parent, const QString &title, const QString &message,
                                            const QList<SettingsDialogs::Button> &buttons, MessageKind kind);

// A file dialog for JSON files that shows `message` above its file list (the
// dialog is Qt's own, so the message is always there to read).
std::unique_ptr<QFileDialog> makeJsonFileDialog(QWidget *parent, const QString &title, const QString &message);

// Message boxes and file dialogs, modal on their parent.
class NativeSettingsDialogs final : public SettingsDialogs {
public:
    int ask(QWidget *parent, const QString &title, const QString &message, const QList<Button> &buttons) override;
    void inform(QWidget *parent, const QString &title, const QString &message, bool failure = false) override;
    std::optional<QString> openJsonFile(QWidget *parent, const QString &title, const QString &message) override;
    std::optional<QString> saveJsonFile(QWidget *parent, const QString &title, const QString &message,
                                        const QString &proposedName) override;
};

} // namespace vexlo::settings
